#pragma once
// Child processes: started from an argument vector (searched on PATH) in their
// own process group, with a clean environment, their output captured, always
// reaped, and never alive past their time bound.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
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

// A child kept running to be talked to: what we write is its stdin, its stdout
// is read back, its stderr goes to /dev/null. It runs in its own process group
// with the clean environment; the record ends and reaps it when destroyed.
struct ChildSession {
  int pid = -1;
  int to_child = -1;    // the child's stdin
  int from_child = -1;  // the child's stdout
  ChildSession() = default;
  ChildSession(ChildSession&& other) noexcept;
  ChildSession& operator=(ChildSession&& other) noexcept;
  ChildSession(const ChildSession&) = delete;
  ChildSession& operator=(const ChildSession&) = delete;
  ~ChildSession();
  bool running() const { return pid > 0; }
};

// How one exchange with a session child went.
enum class ChildIo {
  kOk,        // all written, or some output read
  kEnded,     // the child closed its end (it is exiting or gone)
  kTimedOut,  // the deadline passed first
};

// Starts argv as a session child (options.extra_env applies; stderr is
// discarded). Fails like spawnAndWait when it cannot be started.
[[nodiscard]] Result<ChildSession> startChildSession(const std::vector<std::string>& argv,
                                                     const ProcessOptions& options = {});

// Writes all of `input` to the child's stdin before `deadline`.
[[nodiscard]] ChildIo writeToChild(ChildSession& child, std::string_view input,
                                   std::chrono::steady_clock::time_point deadline);

// Appends the child's next output to `buffer`, waiting until `deadline`. The
// caller stops reading once `buffer` passes `cap` bytes.
[[nodiscard]] ChildIo readFromChild(ChildSession& child, std::string& buffer,
                                    std::chrono::steady_clock::time_point deadline,
                                    size_t cap = kMaxChildOutput);

// Appends a chunk of child output to `sink`, which its reader lets grow to
// `cap` bytes plus one read. Small outputs grow as usual; the growth that
// would pass half the cap goes straight to the cap, so a child printing
// without end costs about one cap of memory, not the two near-cap buffers a
// doubling copy holds at once.
void appendChildOutput(std::string& sink, std::string_view chunk, size_t cap);

// Ends the session: closes the child's stdin, gives it `grace` to exit, then
// asks its process group to stop (SIGTERM, which su passes on to its
// command), kills the group and reaps the child. Returns how it ended, with
// exit_status and term_signal filled in. A session that is not running gives
// a default ProcessOutput.
ProcessOutput endChildSession(ChildSession& child, std::chrono::milliseconds grace);
