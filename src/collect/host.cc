/*
 * Gives collectors shell commands through bash and host files whose paths are joined, without an
 * added slash, to the host root.
 */
#include "collect/host.h"

#include "base/files.h"
#include "base/process.h"

Result<std::string> runCommand(std::string_view command) {
  return runProgram({"bash", "-c", std::string(command)});
}

std::string hostPath(const CollectContext& st, std::string_view path) {
  return st.host_root + std::string(path);
}

Result<std::string> readHostFile(const CollectContext& st, std::string_view path) {
  return readWholeFile(hostPath(st, path));
}
