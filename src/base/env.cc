/*
 * Supplies time, sleeping and host names behind the Env interface, from the real system or from a
 * virtual clock. systemEnv hands out one shared SystemEnv, while VirtualEnv moves its own clocks
 * without waiting. The text helpers take a wall time, and secondsSince uses the monotonic clock,
 * so changes to the system time do not distort durations.
 */
#include "base/env.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <thread>

#include "base/process.h"
#include "base/text.h"

namespace {

class SystemEnv : public Env {
 public:
  MonoTime monoNow() override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  void sleepFor(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
  std::string hostName() override {
    // Asked once per process; a failure is remembered too, as an empty name.
    static const std::string name = [] {
      char buf[HOST_NAME_MAX + 1] = {0};
      // The last byte stays outside the call, so a truncated name is still terminated.
      if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
      return std::string(buf);
    }();
    return name;
  }
  std::optional<std::string> fullHostName() override {
    Result<std::string> out = runProgram({"hostname", "-f"});
    if (!out) return std::nullopt;
    return trimSpace(*out);
  }
};

std::string timeText(Env::WallTime when, const char* format, bool local) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  char buf[64];
  // strftime returns 0 when the text does not fit in the buffer, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

Env& systemEnv() {
  static SystemEnv env;
  return env;
}

// Returns at once: the pause is recorded for tests to inspect, and both clocks advance by the same
// amount.
void VirtualEnv::sleepFor(std::chrono::milliseconds pause) {
  sleeps.push_back(pause);
  advance(pause);
}

void VirtualEnv::advance(std::chrono::milliseconds by) {
  mono_ += by;
  wall_ += by;
}

double secondsSince(Env& env, Env::MonoTime start) {
  return std::chrono::duration<double>(env.monoNow() - start).count();
}

std::string localTimeText(Env::WallTime when, const char* format) { return timeText(when, format, true); }

std::string utcTimeText(Env::WallTime when, const char* format) { return timeText(when, format, false); }
