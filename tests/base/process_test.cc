#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

TEST(ProcessTest, CapturesStdoutAndReportsExitStatus) {
  auto ok = runProgram({"sh", "-c", "printf 'hi\\n'; echo err >&2"});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "hi\n");

  auto failed = runProgram({"sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "exit status 3");
}

TEST(ProcessTest, StderrModes) {
  ProcessOptions merge;
  merge.stderr_mode = StderrMode::kMerge;
  auto merged = spawnAndWait({"sh", "-c", "echo out; echo err >&2"}, merge);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "out\nerr\n");

  ProcessOptions capture;
  capture.stderr_mode = StderrMode::kCapture;
  auto apart = spawnAndWait({"sh", "-c", "echo out; echo err >&2"}, capture);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->out, "out\n");
  EXPECT_EQ(apart->err, "err\n");
}

TEST(ProcessTest, MissingProgramIsAStartFailure) {
  auto r = runProgram({"no-such-program-vardell"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "exec: \"no-such-program-vardell\": executable file not found in $PATH");
}

TEST(ProcessTest, ChildSeesOnlyTheStandardDescriptors) {
  TempDir dir;
  writeTestFile(dir.file("held"), "x");
  FILE* held = fopen(dir.file("held").c_str(), "r");  // an fd without close-on-exec
  ASSERT_NE(held, nullptr);
  auto r = runProgram({"sh", "-c", "ls /proc/self/fd"});
  fclose(held);
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens to read the directory.
  EXPECT_EQ(*r, "0\n1\n2\n3\n");
}

TEST(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  ProcessOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  // The grandchild keeps stdout open; killing only the shell would hang.
  auto r = spawnAndWait({"sh", "-c", "sleep 30 & sleep 30"}, opts);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(exitFailureText(*r, opts), "timed out after 0.3s");
}
