#pragma once
// Child processes: started from an argument vector (searched on PATH) in their
// own process group, with a clean environment, their output captured, always
// reaped, and never alive past their time bound.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

enum class StderrMode {
  kDiscard,  // child's stderr goes to /dev/null
  kCapture,  // kept apart in ProcessOutput::err
  kMerge,    // interleaved into ProcessOutput::out
};

// Output read from one child (stdout and stderr together) before it is killed
// as broken or hostile.
inline constexpr size_t kMaxChildOutput = 64 * 1024 * 1024;

// The bound of a child that names none: the run's tool bound (60 s unless the
// start-up sets it from the settings).
std::chrono::milliseconds defaultChildTimeout();
void setDefaultChildTimeout(std::chrono::milliseconds bound);

struct ProcessOptions {
  StderrMode stderr_mode = StderrMode::kDiscard;
  // Once this much time has passed the child's whole process group is killed
  // and the call fails like a failed child.
  std::chrono::milliseconds timeout = defaultChildTimeout();
  // "NAME=value" entries set in the child on top of the clean environment.
  std::vector<std::string> extra_env;
  // Past this many bytes of output the process group is killed and the call fails.
  size_t max_output = kMaxChildOutput;
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int exit_status = 0;           // exit code; -1 when ended by a signal
  int term_signal = 0;           // signal number when ended by a signal
  bool timed_out = false;        // killed because the time bound expired
  bool output_exceeded = false;  // killed because it wrote more than max_output
};

// The environment every child gets: ours with LC_ALL and LANG set to
// C.UTF-8 (C rules for numbers, dates and messages; UTF-8 names intact),
// LANGUAGE removed, then `extra` ("NAME=value") applied.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra = {});

// Runs argv and waits for it (never past options.timeout). Fails when the
// program cannot be started ("exec: \"x\": executable file not found in
// $PATH") or cannot be waited for.
[[nodiscard]] Result<ProcessOutput> spawnAndWait(const std::vector<std::string>& argv,
                                                 const ProcessOptions& options = {});

// The failure text of a finished child that did not exit 0: "exit status N",
// "signal: killed", "timed out after Ns" or "output exceeds N bytes". Empty
// when it succeeded.
std::string exitFailureText(const ProcessOutput& out, const ProcessOptions& options = {});

// Runs argv; returns its stdout when it exits 0, else the start failure or
// the exit failure text as the error (stdout dropped).
[[nodiscard]] Result<std::string> runProgram(const std::vector<std::string>& argv,
                                             const ProcessOptions& options = {});
