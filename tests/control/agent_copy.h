#pragma once
// A copy of the built agent in its own temporary directory, beside its
// settings file and state files, run as a process. Updates replace this copy,
// never the build tree's binary.

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"
#include "test_support.h"

class AgentCopy {
 public:
  // Copies the built binary to <dir>/pg_vardell and writes `settings` as its
  // pg_vardell.conf.
  explicit AgentCopy(const std::string& settings);

  // A started copy, not yet waited for.
  struct Started {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
  };

  // Starts the copy with `args` in its directory; `env` entries override the
  // inherited environment (an empty value unsets).
  Started start(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) const;
  // Waits for a started copy and collects its output.
  BinaryRun wait(const Started& started) const;
  BinaryRun run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) const {
    return wait(start(args, env));
  }

  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& exe() const { return exe_; }
  const std::string& dir() const { return dir_.path; }

 private:
  TempDir dir_;
  TempDir io_;
  std::string exe_;
  mutable int runs_ = 0;
};

// The output of `sha256sum path`: "<hex>  <path>\n".
inline std::string sha256sumLine(const std::string& path);

// The first field of sha256sumLine.
inline std::string sha256sumHex(const std::string& path);

// Names of the entries in `dir`, sorted.
inline std::vector<std::string> dirEntries(const std::string& dir);

// Definitions live here so the test build needs no extra source file.

inline AgentCopy::AgentCopy(const std::string& settings) : exe_(dir_.file("pg_vardell")) {
  std::filesystem::copy_file(binaryPath(), exe_);
  std::filesystem::permissions(exe_, std::filesystem::perms(0755));
  writeTestFile(dir_.file("pg_vardell.conf"), settings);
}

inline AgentCopy::Started AgentCopy::start(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) const {
  Started s;
  int n = runs_++;
  s.out_path = io_.file("out" + std::to_string(n));
  s.err_path = io_.file("err" + std::to_string(n));
  s.pid = fork();
  if (s.pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(dir_.path.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string bin = exe_;
    argv.push_back(bin.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  if (s.pid < 0) throw std::runtime_error("fork failed");
  return s;
}

inline BinaryRun AgentCopy::wait(const Started& started) const {
  int status = 0;
  waitpid(started.pid, &status, 0);
  BinaryRun r;
  r.out = readTestFile(started.out_path);
  r.err = readTestFile(started.err_path);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string sha256sumLine(const std::string& path) {
  auto out = runProgram({"sha256sum", path});
  if (!out) throw std::runtime_error("sha256sum: " + out.error().message);
  return *out;
}

inline std::string sha256sumHex(const std::string& path) {
  std::string line = sha256sumLine(path);
  return line.substr(0, line.find(' '));
}

inline std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
