/*
 * Brackets a run: prepareProcess repairs the standard descriptors and child signal handling,
 * initStartup fills the shared AgentState, and finishOutput settles the exit status. The flag
 * returned by prepareProcess has to reach finishOutput, which cannot otherwise tell that output
 * went to /dev/null.
 */
#include "agent/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/settings.h"
#include "base/text.h"
#include "agent/console.h"

bool getEnvBool(const char* name, bool fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return toLower(v) == "true" || std::string(v) == "1";
}

bool prepareProcess() {
  bool stdout_closed = false;
  // Ascending order matters: when fd is reached, all lower descriptors are open, so the lowest
  // free one is fd itself.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    if (fd == 1) stdout_closed = true;
    // open() returns the lowest free descriptor: this one.
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  signal(SIGCHLD, SIG_DFL);
  return stdout_closed;
}

int finishOutput(int status, bool stdout_was_closed) {
  int err = 0;
  // Cleared so that an error flag left by an earlier write, with no errno from this flush, is
  // reported as EIO and not as some stale error.
  errno = 0;
  if (fflush(stdout) != 0 || ferror(stdout)) err = errno != 0 ? errno : EIO;
  if (stdout_was_closed) err = EBADF;
  if (err == 0) return status;
  std::string reason = strerror(err);
  fprintf(stderr, "pg_vardell: standard output lost: %s\n", reason.c_str());
  fflush(stderr);
  return status == 0 ? 1 : status;
}

Status initStartup(AgentState& st) {
  const char* config = getenv("CONFIG_FILE");
  st.config_file = (config && *config) ? config : "pg_vardell.onconfig";
  st.local_only = getEnvBool("LOCAL_ONLY", false);
  // Any other non-empty word counts as false: SEND_TO_API=yes turns sending off.
  st.send_to_api = getEnvBool("SEND_TO_API", true);
  if (!isTerminal()) {
    st.color_red = st.color_green = st.color_yellow = st.color_cyan = st.color_reset = "";
  }
  // Test seam: a fixture tree standing in for /proc, /sys and /etc.
  if (const char* root = getenv("PG_VARDELL_TEST_HOST_ROOT"); root && *root) st.host_root = root;
  // The environment values and colours are set before this point, so they hold even when loading
  // fails.
  auto settings = loadSettings(executableDir() + "/" + kSettingsFileName);
  if (!settings) return std::unexpected(settings.error());
  st.settings = std::move(*settings);
  st.regions = buildRegionTable(st.settings);
  setDefaultChildTimeout(
      std::chrono::seconds(st.settings.getPositive("tool_timeout_s", kDefaultToolTimeoutS)));
  return {};
}
