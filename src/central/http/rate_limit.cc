/*
 * Estimates a sliding window from two adjoining fixed windows per key. admit, record and count
 * hold mu_ while touch marks the key as newest and rolls its windows forward. entries_ and lru_
 * must hold the same keys, as each entry keeps its place in the list.
 */
#include "central/http/rate_limit.h"

RateLimiter::RateLimiter(size_t limit, std::chrono::seconds window, size_t max_keys)
    : limit_(limit), window_(window), max_keys_(max_keys == 0 ? 1 : max_keys) {}

RateLimiter::Entry& RateLimiter::touch(std::string_view key, Clock::time_point now) {
  std::string k(key);
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    if (entries_.size() >= max_keys_) {
      // The map entry goes first, because its key is read from the list node that pop_back
      // destroys. max_keys_ is at least 1, so the list is not empty here.
      entries_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(k);
    it = entries_.emplace(k, Entry{now, 0, 0, lru_.begin()}).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.age);
  }
  Entry& e = it->second;
  // Roll the fixed windows forward to the one holding `now`.
  if (now - e.start >= window_) {
    auto passed = (now - e.start) / window_;
    e.previous = passed == 1 ? e.current : 0;
    e.current = 0;
    e.start += passed * window_;
  }
  return e;
}

double RateLimiter::estimate(const Entry& e, Clock::time_point now) const {
  double into = std::chrono::duration<double>(now - e.start) / std::chrono::duration<double>(window_);
  if (into < 0) into = 0;
  return e.previous * (1.0 - into) + e.current;
}

bool RateLimiter::admit(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Entry& e = touch(key, now);
  // With limit 10, previous 8, current 3 and a quarter of the window gone, 8 * 0.75 + 3 + 1 = 10
  // is admitted, and another at that moment is refused. The 1e-9 absorbs rounding.
  if (estimate(e, now) + 1 > static_cast<double>(limit_) + 1e-9) return false;
  e.current += 1;
  return true;
}

void RateLimiter::record(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  touch(key, now).current += 1;
}

double RateLimiter::count(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return 0;
  return estimate(touch(key, now), now);
}

void RateLimiter::reset(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return;
  lru_.erase(it->second.age);
  entries_.erase(it);
}
