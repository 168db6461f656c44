#pragma once
// The machine as the code sees it: the two clocks, sleeping, local-time text
// and the host name. Everything that waits or reads the time goes through an
// Env, so tests can run retries, jitter and deadlines on a virtual clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class Env {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Env() = default;

  virtual MonoTime monoNow() = 0;
  virtual WallTime wallNow() = 0;
  virtual void sleepFor(std::chrono::milliseconds pause) = 0;
  // The operating system's host name; "" when it cannot be read. The real
  // machine reads it once per process, that is once per run.
  virtual std::string hostName() = 0;
  // `hostname -f`, trimmed; nothing when the command fails.
  virtual std::optional<std::string> fullHostName() = 0;
};

// The real machine.
Env& systemEnv();

// A clock that moves only when told to, or when code sleeps on it: a sleep
// returns at once, advancing both clocks by the pause, and is recorded.
class VirtualEnv : public Env {
 public:
  MonoTime monoNow() override { return mono_; }
  WallTime wallNow() override { return wall_; }
  void sleepFor(std::chrono::milliseconds pause) override;
  std::string hostName() override { return host_name; }
  std::optional<std::string> fullHostName() override { return full_host_name; }

  void advance(std::chrono::milliseconds by);

  std::string host_name = "virtual-host";
  std::optional<std::string> full_host_name = "virtual-host.example";
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  MonoTime mono_{std::chrono::hours(1)};
  WallTime wall_{std::chrono::seconds(1765700000)};
};

// Seconds elapsed on `env`'s monotonic clock since `start`.
double secondsSince(Env& env, Env::MonoTime start);

// `when` as local time in strftime `format` (at most 63 bytes of text).
std::string localTimeText(Env::WallTime when, const char* format);

// `when` as UTC in strftime `format` (at most 63 bytes of text).
std::string utcTimeText(Env::WallTime when, const char* format);
