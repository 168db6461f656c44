#pragma once
// Shared test helpers: temporary directories, fixture files, fake tools on
// PATH and running the built binary as a process.

#include <map>
#include <string>
#include <vector>

// A temporary directory removed (recursively) when the object dies.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  // Path of `rel` inside the directory.
  std::string file(const std::string& rel) const { return path + "/" + rel; }
};

// Writes `content` to `path`, creating parent directories.
void writeTestFile(const std::string& path, const std::string& content, int mode = 0644);

// Reads a whole file ("" when missing).
std::string readTestFile(const std::string& path);

// Writes an executable shell script `name` into `dir` with `body` after the
// "#!/bin/sh" line.
void writeFakeTool(const std::string& dir, const std::string& name, const std::string& body);

// Sets an environment variable for the life of the object, restoring it after.
struct ScopedEnv {
  ScopedEnv(const std::string& name, const std::string* value);  // nullptr unsets
  ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv(name, &value) {}
  ~ScopedEnv();
  std::string name;
  bool had = false;
  std::string old;
};

// Puts `dir` first on PATH for the life of the object.
struct ScopedPathPrefix {
  explicit ScopedPathPrefix(const std::string& dir);
  ScopedEnv env;
};

struct BinaryRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the built pg_vardell with `args` in `cwd`. `env` entries override the
// inherited environment; an entry with an empty value unsets that variable.
BinaryRun runBinary(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env = {});

// Path of the built binary and of the source tree's test fixtures.
std::string binaryPath();
std::string fixturePath(const std::string& rel);

// The checkout and the pg_vardell the tests were built with, whatever the
// environment says. Only test_support.cc sees these paths at compile time,
// so every other test source compiles the same in any checkout.
std::string builtSourceDir();
std::string builtBinaryPath();

// True when the test command started a PostgreSQL cluster for this run.
bool postgresAvailableForTests();

// Real uid is 0.
bool runningAsRoot();

// The first group of every match of `pattern` in `text`, in order.
std::vector<std::string> allMatches(const std::string& text, const std::string& pattern);

// True when `name` (e.g. "pt_BR.UTF-8") is usable, generating it with
// localedef when we run as root and Debian's locale sources are installed.
bool ensureLocale(const std::string& name);
