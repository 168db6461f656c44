// Digest of a downloaded file and the daily-check rule.

#include <gtest/gtest.h>

#include "control/auto_update.h"
#include "control/self_update.h"
#include "enroll/state_files.h"
#include "test_support.h"

namespace {

TEST(SelfUpdateUnitTest, Sha256OfAFile) {
  TempDir dir;
  // Both digests are the published SHA-256 values for exactly these bytes, so a single added
  // newline would change them.
  writeTestFile(dir.file("abc"), "abc");
  writeTestFile(dir.file("empty"), "");
  EXPECT_EQ(sha256File(dir.file("abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty file is valid input and gives the digest of zero bytes; the missing file below is
  // what gives an error.
  EXPECT_EQ(sha256File(dir.file("empty")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256File(dir.file("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open " + dir.file("missing") + ": no such file or directory");
}

TEST(SelfUpdateUnitTest, CheckIsDueAfterTwentyFourHours) {
  using namespace std::chrono;
  sys_seconds now = sys_days(year(2026) / December / 14) + hours(9);
  EXPECT_TRUE(updateCheckDue(zeroTime(), now));
  // The Unix epoch counts as a stamp long past, so it is due just like zeroTime().
  EXPECT_TRUE(updateCheckDue(sys_seconds(seconds(0)), now));
  // The limit is inclusive: 24 h is due, 23 h 59 min is not.
  EXPECT_TRUE(updateCheckDue(now - hours(24), now));
  EXPECT_FALSE(updateCheckDue(now - hours(23) - minutes(59), now));
  EXPECT_FALSE(updateCheckDue(now, now));
  EXPECT_FALSE(updateCheckDue(now + hours(48), now));  // a stamp in the future
}

}  // namespace
