#pragma once
// Counts events per key (a source address, an account, a token) over a
// sliding window, in bounded memory, so one source cannot spend what the
// service has for everyone. Times are passed in, so tests need no clock.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `limit` events per key in any `window`. At most `max_keys` keys
  // are remembered; past that the least recently seen is forgotten.
  RateLimiter(size_t limit, std::chrono::seconds window, size_t max_keys = 65536);

  // Records one event for `key` unless the key has reached its limit;
  // false (nothing recorded) when it has.
  bool admit(std::string_view key, Clock::time_point now);
  // Records one event whatever the count (failures that already happened).
  void record(std::string_view key, Clock::time_point now);
  // Events of `key` in the window ending at `now` (an estimate weighted
  // across the two fixed windows it spans).
  double count(std::string_view key, Clock::time_point now);
  // Forgets `key` (a good sign-in clears its failures).
  void reset(std::string_view key);

  size_t limit() const { return limit_; }

 private:
  struct Entry {
    Clock::time_point start;  // of the current fixed window
    double current = 0, previous = 0;
    std::list<std::string>::iterator age;
  };
  Entry& touch(std::string_view key, Clock::time_point now);
  double estimate(const Entry& e, Clock::time_point now) const;

  std::mutex mu_;
  size_t limit_;
  Clock::duration window_;
  size_t max_keys_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> lru_;  // most recently seen first
};
