#include "metrics/os_common.h"

#include <glob.h>

#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "collect/psql.h"

Result<std::string> catHostFile(const AgentState& st, std::string_view path) {
  return runProgram({"cat", hostPath(st, path)});
}

std::vector<std::string> splitLines(std::string_view text) { return splitString(text, "\n"); }

std::string shellHostPrefix(const AgentState& st) {
  if (st.host_root.empty()) return "";
  return shellSingleQuote(st.host_root);
}

std::vector<std::string> trimmedLines(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return {};
  return splitString(t, "\n");
}

std::vector<std::string> globPaths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}
