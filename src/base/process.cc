#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace {

// Closes a descriptor once; safe to call on -1.
void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string startFailureText(const std::string& program, int err) {
  if (err == ENOENT && program.find('/') == std::string::npos) {
    return fmt::format("exec: {}: executable file not found in $PATH", quoteText(program));
  }
  std::string reason = strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return fmt::format("fork/exec {}: {}", program, reason);
}

// In the child: wire the pipes, drop every other descriptor and exec. Only
// async-signal-safe calls here.
[[noreturn]] void execChild(char* const* argv, int out_w, int err_w, int status_w,
                            StderrMode mode, bool own_group) {
  if (own_group) setpgid(0, 0);
  int devnull = open("/dev/null", O_RDWR);
  dup2(devnull, 0);
  dup2(out_w, 1);
  if (mode == StderrMode::kMerge) dup2(out_w, 2);
  else if (mode == StderrMode::kCapture) dup2(err_w, 2);
  else dup2(devnull, 2);
  // Keep only the status pipe (close-on-exec) so a failed exec can report errno.
  if (status_w != 3) {
    dup2(status_w, 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    status_w = 3;
  }
  close_range(status_w + 1, ~0U, 0);
  signal(SIGPIPE, SIG_DFL);
  execvp(argv[0], argv);
  int e = errno;
  ssize_t ignored = write(status_w, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

}  // namespace

Result<ProcessOutput> spawnAndWait(const std::vector<std::string>& argv,
                                   const ProcessOptions& options) {
  if (argv.empty()) return fail("exec: no command");
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, status_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int* p : {out_pipe, err_pipe, status_pipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
    return fail(startFailureText(argv[0], e));
  }
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  bool own_group = options.timeout.has_value();
  pid_t pid = fork();
  if (pid == 0) {
    execChild(cargv.data(), out_pipe[1], err_pipe[1], status_pipe[1], options.stderr_mode,
              own_group);
  }
  closeFd(out_pipe[1]);
  closeFd(err_pipe[1]);
  closeFd(status_pipe[1]);
  if (pid < 0) {
    int e = errno;
    closeFd(out_pipe[0]);
    closeFd(err_pipe[0]);
    closeFd(status_pipe[0]);
    return fail(startFailureText(argv[0], e));
  }
  if (own_group) setpgid(pid, pid);  // also set here to close the race with the child

  int exec_errno = 0;
  ssize_t got = read(status_pipe[0], &exec_errno, sizeof exec_errno);
  closeFd(status_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    closeFd(out_pipe[0]);
    closeFd(err_pipe[0]);
    waitpid(pid, nullptr, 0);
    return fail(startFailureText(argv[0], exec_errno));
  }

  ProcessOutput result;
  auto deadline = options.timeout
                      ? std::chrono::steady_clock::now() + *options.timeout
                      : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[2];
    int n = 0;
    int idx[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfd[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    }
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
      if (killed) wait_ms = 1000;  // brief drain after the kill
    }
    int r = poll(pfd, n, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (killed) break;  // something outside the group still holds the pipe
      kill(-pid, SIGKILL);
      killed = true;
      result.timed_out = true;
      continue;
    }
    for (int k = 0; k < n; ++k) {
      if (pfd[k].revents == 0) continue;
      int i = idx[k];
      ssize_t m = read(fds[i], buf, sizeof buf);
      if (m > 0) sinks[i]->append(buf, static_cast<size_t>(m));
      else if (m == 0 || errno != EINTR) closeFd(fds[i]);
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) kill(-pid, SIGKILL);  // leave nothing of the group behind
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    result.term_signal = WTERMSIG(status);
  }
  if (options.stderr_mode != StderrMode::kCapture) result.err.clear();
  return result;
}

std::string exitFailureText(const ProcessOutput& out, const ProcessOptions& options) {
  if (out.timed_out && options.timeout) {
    return fmt::format("timed out after {}s", options.timeout->count() / 1000.0);
  }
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
