#include "collect/host.h"

#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/process.h"

Result<std::string> runCommand(std::string_view command) {
  return runProgram({"bash", "-c", std::string(command)});
}

std::string getHostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  return buf;
}

std::string hostPath(const AgentState& st, std::string_view path) {
  return st.host_root + std::string(path);
}

Result<std::string> readHostFile(const AgentState& st, std::string_view path) {
  return readWholeFile(hostPath(st, path));
}
