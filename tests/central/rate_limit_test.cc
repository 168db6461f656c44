#include "central/http/rate_limit.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(RateLimit, LimitPerKeyOverASlidingWindow) {
  RateLimiter limiter(3, 60s);
  auto t0 = RateLimiter::Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("10.0.0.1", t0 + i * 1s));
  EXPECT_FALSE(limiter.admit("10.0.0.1", t0 + 5s));
  // Another key has its own budget.
  EXPECT_TRUE(limiter.admit("10.0.0.2", t0 + 5s));
  // Half a window later, half of the old window still counts: 1.5 + 1 > 3 is
  // false only once the old events have mostly passed.
  EXPECT_FALSE(limiter.admit("10.0.0.1", t0 + 61s));
  EXPECT_TRUE(limiter.admit("10.0.0.1", t0 + 100s));
  // Long idle: a fresh budget.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("10.0.0.1", t0 + 1000s));
  EXPECT_FALSE(limiter.admit("10.0.0.1", t0 + 1000s));
  limiter.reset("10.0.0.1");
  EXPECT_TRUE(limiter.admit("10.0.0.1", t0 + 1000s));
}

TEST(RateLimit, MemoryIsBoundedByForgettingTheLeastRecentKey) {
  RateLimiter limiter(1, 60s, 2);
  auto t = RateLimiter::Clock::time_point{} + 10s;
  EXPECT_TRUE(limiter.admit("a", t));
  EXPECT_TRUE(limiter.admit("b", t));
  limiter.record("a", t);  // "a" most recent: "b" is forgotten next
  EXPECT_TRUE(limiter.admit("c", t));
  EXPECT_EQ(limiter.count("b", t), 0);
  EXPECT_EQ(limiter.count("a", t), 2);
}
