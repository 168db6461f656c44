/*
 * Gives tests a controlled world to run in: scratch directories, environment variables that are
 * put back, and a child process whose output is captured. TempDir and ScopedEnv undo their effect
 * in their destructors, so a test that leaves early still cleans up. ScopedPathPrefix builds on
 * ScopedEnv, and runBinary() on TempDir and readTestFile(). The environment is shared by the whole
 * process, so nested ScopedEnv objects for one variable must end in reverse order.
 */
#include "test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp() replaces the X's in place, so path is taken from tmpl only after the call.
  std::string tmpl = (fs::temp_directory_path() / "vardell-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove_all(path, ec);
}

void writeTestFile(const std::string& path, const std::string& content, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block closes the stream, so the content is flushed before the mode changes.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
  }
  // Sets the exact mode whatever the umask, also on a file that already existed.
  chmod(path.c_str(), mode);
}

std::string readTestFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFakeTool(const std::string& dir, const std::string& name, const std::string& body) {
  writeTestFile(dir + "/" + name, "#!/bin/sh\n" + body + "\n", 0755);
}

ScopedEnv::ScopedEnv(const std::string& n, const std::string* value) : name(n) {
  // The old value is copied before setenv() can invalidate the pointer; had tells an unset
  // variable from an empty one.
  if (const char* v = getenv(n.c_str())) {
    had = true;
    old = v;
  }
  if (value) setenv(n.c_str(), value->c_str(), 1);
  else unsetenv(n.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had) setenv(name.c_str(), old.c_str(), 1);
  else unsetenv(name.c_str());
}

static std::string prefixedPath(const std::string& dir) {
  const char* p = getenv("PATH");
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

// prefixedPath() reads PATH before env changes it.
ScopedPathPrefix::ScopedPathPrefix(const std::string& dir) : env("PATH", prefixedPath(dir)) {}

// Output goes to files, not pipes, so a child that writes a lot cannot block while the parent
// waits.
BinaryRun runBinary(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env) {
  TempDir io;
  std::string out_path = io.file("out"), err_path = io.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    // Looked up after env and chdir() took effect: an env entry for VARDELL_TEST_BINARY selects
    // the program, and a relative path resolves from cwd.
    std::string bin = binaryPath();
    argv.push_back(bin.data());
    // argv points into copy, which must not change before execv().
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // _exit() skips destructors, so the child does not delete the parent's io directory.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  BinaryRun r;
  r.out = readTestFile(out_path);
  r.err = readTestFile(err_path);
  // An exit code of 3 gives 3; death by a signal gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Both can be moved by the environment, for runs from a copied tree.
std::string binaryPath() {
  const char* v = getenv("VARDELL_TEST_BINARY");
  return v && *v ? v : VARDELL_BINARY;
}

std::string builtSourceDir() { return VARDELL_SOURCE_DIR; }

std::string builtBinaryPath() { return VARDELL_BINARY; }

std::string fixturePath(const std::string& rel) {
  const char* v = getenv("VARDELL_TEST_SOURCE_DIR");
  return std::string(v && *v ? v : VARDELL_SOURCE_DIR) + "/tests/fixtures/" + rel;
}

bool postgresAvailableForTests() {
  const char* v = getenv("VARDELL_TEST_PG");
  return v && std::string(v) == "1";
}

bool runningAsRoot() { return getuid() == 0; }

std::vector<std::string> allMatches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    // With "=(.)", the text "a=1 b=2" yields "1" and "2"; a group that took no part yields "".
    out.push_back((*it)[1].str());
  }
  return out;
}

bool ensureLocale(const std::string& name) {
  // locale complains on stderr about a locale that is not installed.
  auto usable = [&] {
    // The redirection order sends only stderr into the pipe; grep succeeds when there is a
    // complaint, hence != 0 for usable.
    return std::system(("LC_ALL=" + name + " locale 2>&1 >/dev/null | grep -q .").c_str()) != 0;
  };
  if (usable()) return true;
  size_t dot = name.find('.');
  if (!runningAsRoot() || dot == std::string::npos) return false;
  // "pt_BR.UTF-8" becomes -i pt_BR -f UTF-8.
  std::string cmd = "localedef -i " + name.substr(0, dot) + " -f " + name.substr(dot + 1) + " " +
                    name + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  return usable();
}
