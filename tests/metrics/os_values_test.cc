// Values from /proc that no real kernel writes must not reach undefined casts.
#include <gtest/gtest.h>

#include "metrics/os_system.h"

TEST(OsValuesTest, HugeOrNonFiniteUptimesStayDefined) {
  EXPECT_EQ(parseUptime("1e300 0.00"), "106751991167300d_15h_30m");
  EXPECT_EQ(parseUptime("inf 0.00"), "0d_0h_0m");
  EXPECT_EQ(parseUptime("nan 0.00"), "0d_0h_0m");
  EXPECT_EQ(parseUptime("-1e300 0.00"), "-106751991167300d_-15h_-30m");
  auto epoch = std::chrono::system_clock::from_time_t(1000);
  std::string boot = parseSystemBootTime("1e300 0.00", epoch);
  EXPECT_TRUE(boot.find("|106751991167300d_15h_30m|") != std::string::npos) << boot;
  EXPECT_TRUE(parseSystemBootTime("nan 0.00", epoch).ends_with("|0d_0h_0m|0")) << "nan";
}
