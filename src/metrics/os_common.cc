/*
 * Fetches host files by running `cat`, quotes the host root for shell use, and cuts text into
 * lines.
 */
#include "metrics/os_common.h"

#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "collect/psql.h"

Result<std::string> catHostFile(const CollectContext& st, std::string_view path) {
  return runProgram({"cat", hostPath(st, path)});
}

std::vector<std::string> splitLines(std::string_view text) { return splitString(text, "\n"); }

std::string shellHostPrefix(const CollectContext& st) {
  if (st.host_root.empty()) return "";
  return shellSingleQuote(st.host_root);
}

std::vector<std::string> trimmedLines(std::string_view text) {
  std::string t = trimSpace(text);
  // A plain split keeps empty pieces, so blank text needs this return to give no lines.
  if (t.empty()) return {};
  return splitString(t, "\n");
}
