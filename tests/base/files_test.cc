#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

TEST(FilesTest, RegularFileReadRefusesDevicesFifosAndHugeFiles) {
  TempDir dir;
  writeTestFile(dir.file("small"), "a = b\n");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  writeTestFile(dir.file("big"), std::string(2048, 'x'));

  auto small = readRegularFile(dir.file("small"), 1024);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "a = b\n");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir.file("fifo"), "read " + dir.file("fifo") + ": not a regular file"},
      {dir.path, "read " + dir.path + ": not a regular file"},
      {dir.file("big"), "read " + dir.file("big") + ": file exceeds 1024 bytes"},
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = readRegularFile(c.path, 1024);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(FilesTest, ExclusiveCreationNeverTouchesWhatIsThere) {
  TempDir dir;
  auto created = createFileExclusive(dir.file("new"), "content\n", 0644);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(readTestFile(dir.file("new")), "content\n");
  struct stat sb;
  ASSERT_EQ(stat(dir.file("new").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

  writeTestFile(dir.file("existing"), "mine\n");
  auto again = createFileExclusive(dir.file("existing"), "other\n", 0644);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(readTestFile(dir.file("existing")), "mine\n");

  // A planted symlink to a file that does not exist yet is not followed.
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("planted").c_str()), 0);
  auto planted = createFileExclusive(dir.file("planted"), "x\n", 0644);
  ASSERT_TRUE(planted);
  EXPECT_FALSE(*planted);
  EXPECT_FALSE(pathExists(dir.file("target")));
  // No temporary file is left behind.
  auto left = globPaths(dir.path + "/*.??????");
  EXPECT_TRUE(left.empty());
}
