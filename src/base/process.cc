#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

extern char** environ;

namespace {

// How long a child past its bound gets to pass SIGTERM on before the kill.
constexpr std::chrono::milliseconds kTermGrace{1000};

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds g_default_timeout{60'000};

// Closes a descriptor once; safe to call on -1.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string startFailureText(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return fmt::format("exec: {}: executable file not found in $PATH", quoteText(program));
  }
  return systemError("fork/exec", program, err);
}

// Moves a pipe end off 0-2 (possible when we were started with those closed),
// so wiring it onto a standard descriptor in the child never clashes.
bool moveAboveStandard(int& fd) {
  if (fd > 2) return true;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  close(fd);
  fd = moved;
  return true;
}

bool makePipe(int p[2]) {
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  return moveAboveStandard(p[0]) && moveAboveStandard(p[1]);
}

// Closes every descriptor from 3 up in the child. The C library's closefrom
// action uses close_range and, where the kernel lacks it, walks /proc/self/fd;
// when the action itself is refused, each descriptor open now is closed by name.
int addCloseInherited(posix_spawn_file_actions_t* actions) {
  if (posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0) return 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return errno;
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    int fd = static_cast<int>(parseIntOrZero(e->d_name));
    if (fd < 3 || fd == own) continue;
    if (int rc = posix_spawn_file_actions_addclose(actions, fd); rc != 0) {
      closedir(dir);
      return rc;
    }
  }
  closedir(dir);
  return 0;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Starts argv with stdin on in_r (on /dev/null when -1), stdout on out_w,
// stderr per `mode`, nothing else inherited, default SIGPIPE/SIGCHLD, no
// blocked signal, in a new process group. Returns 0 or the errno of the failure.
int startChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int out_w, int err_w, StderrMode mode, pid_t* pid, int in_r = -1) {
  SpawnSetup s;
  int rc = in_r >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, in_r, 0)
                     : posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_w, 1);
  if (rc == 0) {
    if (mode == StderrMode::kMerge) rc = posix_spawn_file_actions_adddup2(&s.actions, out_w, 2);
    else if (mode == StderrMode::kCapture) rc = posix_spawn_file_actions_adddup2(&s.actions, err_w, 2);
    else rc = posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = addCloseInherited(&s.actions);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                               POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return rc;
  std::vector<char*> cargv, cenv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  return posix_spawnp(pid, cargv[0], &s.actions, &s.attr, cargv.data(), cenv.data());
}

// True once the child has ended (it is left unreaped, so its process group
// id stays ours to signal).
bool childEnded(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;  // nothing left to wait for
  }
  return info.si_pid == pid;
}

// Waits up to `bound` for the child to end, leaving it unreaped.
bool waitForEnd(pid_t pid, std::chrono::milliseconds bound) {
  auto deadline = Clock::now() + bound;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = childEnded(pid);
  while (!ended) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd pfd = {pidfd, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left));
      if (r < 0 && errno != EINTR && errno != EAGAIN) break;
    } else {
      usleep(static_cast<useconds_t>(std::min<long long>(left, 10) * 1000));
    }
    ended = childEnded(pid);
  }
  closeFd(pidfd);
  return ended;
}

// What one read from a child's pipe brings at most.
constexpr size_t kReadChunk = 65536;

std::string nameOf(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

}  // namespace

void appendChildOutput(std::string& sink, std::string_view chunk, size_t cap) {
  size_t need = sink.size() + chunk.size();
  if (need > sink.capacity()) {
    size_t limit = cap + kReadChunk;
    size_t grown = std::max(need, sink.capacity() * 2);
    if (grown > limit / 2) grown = std::max(need, limit);
    sink.reserve(grown);
  }
  sink.append(chunk);
}

std::chrono::milliseconds defaultChildTimeout() { return g_default_timeout; }

void setDefaultChildTimeout(std::chrono::milliseconds bound) { g_default_timeout = bound; }

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> forced = {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"};
  forced.insert(forced.end(), extra.begin(), extra.end());
  std::vector<std::string> dropped = {"LANGUAGE"};
  for (const std::string& f : forced) dropped.push_back(nameOf(f));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::find(dropped.begin(), dropped.end(), nameOf(*e)) == dropped.end()) env.push_back(*e);
  }
  for (const std::string& f : forced) {
    std::erase_if(env, [&](const std::string& e) { return nameOf(e) == nameOf(f); });
    env.push_back(f);
  }
  return env;
}

Result<ProcessOutput> spawnAndWait(const std::vector<std::string>& argv,
                                   const ProcessOptions& options) {
  if (argv.empty()) return fail("exec: no command");
  bool capture_err = options.stderr_mode == StderrMode::kCapture;
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (!makePipe(out_pipe) || (capture_err && !makePipe(err_pipe))) {
    int e = errno;
    for (int* p : {out_pipe, err_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return fail(startFailureText(argv[0], e));
  }
  pid_t pid = -1;
  int rc = startChild(argv, childEnvironment(options.extra_env), out_pipe[1], err_pipe[1],
                      options.stderr_mode, &pid);
  closeFd(out_pipe[1]);
  closeFd(err_pipe[1]);
  if (rc != 0) {
    closeFd(out_pipe[0]);
    closeFd(err_pipe[0]);
    return fail(startFailureText(argv[0], rc));
  }

  ProcessOutput result;
  auto deadline = Clock::now() + options.timeout;
  // Without pidfd (kernels before 5.3) the child's end is checked between
  // short polls instead.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  int watch_errno = 0;  // poll failing for good: the child is ended, not watched blind
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[kReadChunk];
  while (!ended || fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[3];
    int idx[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfd[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    if (!ended && pidfd >= 0) {
      pfd[n] = {pidfd, POLLIN, 0};
      idx[n++] = 2;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    int wait_ms = static_cast<int>(std::min<long long>(left, pidfd >= 0 ? 1'000'000 : 50));
    int r = poll(pfd, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      watch_errno = errno;
      break;
    }
    if (pidfd < 0 && !ended) ended = childEnded(pid);
    for (nfds_t k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      int i = idx[k];
      if (i == 2) {
        ended = true;
        continue;
      }
      ssize_t m = read(fds[i], buf, sizeof buf);
      if (m > 0) {
        appendChildOutput(*sinks[i], {buf, static_cast<size_t>(m)}, options.max_output);
      } else if (m == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fds[i]);
      }
    }
    if (result.out.size() + result.err.size() > options.max_output) {
      result.output_exceeded = true;
      break;
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  closeFd(pidfd);
  if (!ended && (result.timed_out || result.output_exceeded)) {
    // su starts its command in a session of its own, out of reach of the group
    // kill below, but passes SIGTERM on to it: ask first, briefly.
    kill(-pid, SIGTERM);
    waitForEnd(pid, kTermGrace);
  }
  // Nothing of the group outlives the call; the unreaped child keeps the
  // group id from being reused until the wait below.
  kill(-pid, SIGKILL);
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) {
    return fail(systemError("wait", argv[0], errno));
  }
  if (watch_errno != 0) {
    return fail(systemError("wait", argv[0], watch_errno));
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    result.term_signal = WTERMSIG(status);
  }
  if (!capture_err) result.err.clear();
  return result;
}

std::string exitFailureText(const ProcessOutput& out, const ProcessOptions& options) {
  if (out.output_exceeded) return fmt::format("output exceeds {} bytes", options.max_output);
  if (out.timed_out) return fmt::format("timed out after {}s", options.timeout.count() / 1000.0);
  if (out.term_signal != 0) {
    if (out.term_signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", strsignal(out.term_signal));
  }
  if (out.exit_status != 0) return fmt::format("exit status {}", out.exit_status);
  return "";
}

Result<std::string> runProgram(const std::vector<std::string>& argv,
                               const ProcessOptions& options) {
  auto out = spawnAndWait(argv, options);
  if (!out) return std::unexpected(out.error());
  std::string failure = exitFailureText(*out, options);
  if (!failure.empty()) return fail(failure);
  return std::move(out->out);
}

namespace {

int pollMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

}  // namespace

ChildSession::ChildSession(ChildSession&& other) noexcept
    : pid(other.pid), to_child(other.to_child), from_child(other.from_child) {
  other.pid = other.to_child = other.from_child = -1;
}

ChildSession& ChildSession::operator=(ChildSession&& other) noexcept {
  if (this != &other) {
    endChildSession(*this, std::chrono::milliseconds(0));
    pid = other.pid;
    to_child = other.to_child;
    from_child = other.from_child;
    other.pid = other.to_child = other.from_child = -1;
  }
  return *this;
}

ChildSession::~ChildSession() { endChildSession(*this, std::chrono::milliseconds(0)); }

Result<ChildSession> startChildSession(const std::vector<std::string>& argv,
                                       const ProcessOptions& options) {
  if (argv.empty()) return fail("exec: no command");
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  if (!makePipe(in_pipe) || !makePipe(out_pipe)) {
    int e = errno;
    for (int* p : {in_pipe, out_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return fail(startFailureText(argv[0], e));
  }
  pid_t pid = -1;
  int rc = startChild(argv, childEnvironment(options.extra_env), out_pipe[1], -1,
                      StderrMode::kDiscard, &pid, in_pipe[0]);
  closeFd(in_pipe[0]);
  closeFd(out_pipe[1]);
  if (rc != 0) {
    closeFd(in_pipe[1]);
    closeFd(out_pipe[0]);
    return fail(startFailureText(argv[0], rc));
  }
  // Our ends never block: every wait is a poll bounded by the caller's deadline.
  fcntl(in_pipe[1], F_SETFL, fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
  fcntl(out_pipe[0], F_SETFL, fcntl(out_pipe[0], F_GETFL) | O_NONBLOCK);
  ChildSession child;
  child.pid = pid;
  child.to_child = in_pipe[1];
  child.from_child = out_pipe[0];
  return child;
}

ChildIo writeToChild(ChildSession& child, std::string_view input, Clock::time_point deadline) {
  if (child.to_child < 0) return ChildIo::kEnded;
  // A child that has gone makes the write fail with EPIPE; the SIGPIPE that
  // comes with it must not end the agent, so it is blocked here and taken back.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ChildIo outcome = ChildIo::kOk;
  while (!input.empty()) {
    ssize_t n = write(child.to_child, input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int wait_ms = pollMs(deadline);
      if (wait_ms == 0) {
        outcome = ChildIo::kTimedOut;
        break;
      }
      pollfd pfd = {child.to_child, POLLOUT, 0};
      poll(&pfd, 1, wait_ms);
      continue;
    }
    if (n < 0 && errno == EPIPE && !was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    outcome = ChildIo::kEnded;
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return outcome;
}

ChildIo readFromChild(ChildSession& child, std::string& buffer, Clock::time_point deadline,
                      size_t cap) {
  if (child.from_child < 0) return ChildIo::kEnded;
  char buf[kReadChunk];
  while (true) {
    ssize_t m = read(child.from_child, buf, sizeof buf);
    if (m > 0) {
      appendChildOutput(buffer, {buf, static_cast<size_t>(m)}, cap);
      return ChildIo::kOk;
    }
    if (m == 0) return ChildIo::kEnded;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ChildIo::kEnded;
    int wait_ms = pollMs(deadline);
    if (wait_ms == 0) return ChildIo::kTimedOut;
    pollfd pfd = {child.from_child, POLLIN, 0};
    poll(&pfd, 1, wait_ms);
  }
}

ProcessOutput endChildSession(ChildSession& child, std::chrono::milliseconds grace) {
  ProcessOutput result;
  closeFd(child.to_child);
  closeFd(child.from_child);
  if (child.pid <= 0) return result;
  pid_t pid = child.pid;
  child.pid = -1;
  if (!waitForEnd(pid, grace)) {
    // su passes SIGTERM on to its command, which runs in a session of its own
    // that the group kill below would not reach.
    kill(-pid, SIGTERM);
    waitForEnd(pid, std::chrono::seconds(3));
  }
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    result.term_signal = WTERMSIG(status);
  }
  return result;
}
