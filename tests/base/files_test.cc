/*
 * Runs the file helpers on real files in a temporary directory: capped reads, creation that never
 * overwrites, and lock files. Each is also pointed at names that hold something unexpected, such
 * as a fifo, a symlink or a directory. Expected failures are compared as whole messages, so the
 * wording and the path in them are part of what is tested.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "test_support.h"

TEST(FilesTest, RegularFileReadRefusesDevicesFifosAndHugeFiles) {
  TempDir dir;
  writeTestFile(dir.file("small"), "a = b\n");
  // Nobody ever writes to this fifo, so a plain blocking open for reading would hang the test
  // instead of failing it.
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
  // The result has two layers: an error if the call failed, otherwise true when the file was
  // created and false when the name was already taken.
  auto created = createFileExclusive(dir.file("new"), "content\n", 0644);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(readTestFile(dir.file("new")), "content\n");
  struct stat sb;
  ASSERT_EQ(stat(dir.file("new").c_str(), &sb), 0);
  // umask returns the mask it replaces, which is the one the file was created under.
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

TEST(FilesTest, LockFileIsHeldByOneAtATimeAndReleasedWithItsHolder) {
  using std::chrono::milliseconds;
  TempDir dir;
  std::string path = dir.file("state.lock");
  {
    auto first = lockFile(path, milliseconds(0));
    ASSERT_TRUE(first) << first.error().message;
    struct stat sb;
    ASSERT_EQ(lstat(path.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // A second open of the file, as another run makes, does not get it.
    auto second = lockFile(path, milliseconds(30));
    // The lock is refused even inside one process, so it belongs to the open file; classic
    // per-process fcntl locks would have let this second call through.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "lock " + path + ": still held by another process after 0.03s");
  }
  // The first lock ended with the block above, so a single try without waiting is enough.
  EXPECT_TRUE(lockFile(path, milliseconds(0)));
  EXPECT_TRUE(pathExists(path)) << "the lock file is kept";

  // A holder that ends, however it ends, lets a waiter in.
  int held[2];
  // The child reports through this pipe once it has tried the lock, so the parent does not test
  // too early.
  ASSERT_EQ(pipe(held), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(held[0]);
    auto mine = lockFile(path, milliseconds(0));
    (void)!write(held[1], mine ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  // With the parent's copy of the write end closed, the read below ends with 0 bytes if the child
  // dies before reporting, instead of blocking.
  close(held[1]);
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  close(held[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(lockFile(path, milliseconds(0)));
  // SIGKILL leaves the child no chance to clean up, so the release has to come from the kernel.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(lockFile(path, std::chrono::seconds(60)));
}

TEST(FilesTest, LockFileRefusesPlantedNames) {
  TempDir dir;
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("planted.lock").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.lock").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.file("planted.lock"),
       "open " + dir.file("planted.lock") + ": too many levels of symbolic links"},
      {dir.file("fifo.lock"), "lock " + dir.file("fifo.lock") + ": not a regular file"},
      {dir.path, "open " + dir.path + ": is a directory"},
  };
  // The symlink and the directory already fail at the open, while the fifo is opened and then
  // refused for its type; the prefixes "open" and "lock" show which step said no.
  for (const Case& c : cases) {
    auto r = lockFile(c.path, std::chrono::milliseconds(0));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_FALSE(pathExists(dir.file("target"))) << "the link was followed";
}
