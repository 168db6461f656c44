#pragma once
// Child processes: started from an argument vector (searched on PATH), their
// output captured, always waited for, no descriptor of ours leaked into them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

enum class StderrMode {
  kDiscard,  // child's stderr goes to /dev/null
  kCapture,  // kept apart in ProcessOutput::err
  kMerge,    // interleaved into ProcessOutput::out
};

struct ProcessOptions {
  StderrMode stderr_mode = StderrMode::kDiscard;
  // When set, the child runs in its own process group and the whole group is
  // killed once this much time has passed.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int exit_status = 0;     // exit code; -1 when ended by a signal
  int term_signal = 0;     // signal number when ended by a signal
  bool timed_out = false;  // killed because the timeout expired
};

// Runs argv and waits for it. Fails only when the program cannot be started
// ("exec: \"x\": executable file not found in $PATH").
[[nodiscard]] Result<ProcessOutput> spawnAndWait(const std::vector<std::string>& argv,
                                                 const ProcessOptions& options = {});

// The failure text of a finished child that did not exit 0: "exit status N",
// "signal: killed", or "timed out after Ns". Empty when it succeeded.
std::string exitFailureText(const ProcessOutput& out, const ProcessOptions& options = {});

// Runs argv; returns its stdout when it exits 0, else the start failure or
// the exit failure text as the error (stdout dropped).
[[nodiscard]] Result<std::string> runProgram(const std::vector<std::string>& argv,
                                             const ProcessOptions& options = {});
