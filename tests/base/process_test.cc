#include "base/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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

namespace {

struct ChildCase {
  const char* name;
  const char* script;
  int timeout_ms;
  const char* failure;  // exitFailureText, "" for success
  const char* out;
};

}  // namespace

// Every child ends by its bound, whatever it does with its pipes or signals.
TEST(ProcessTest, EveryChildEndsWithTheExpectedStatus) {
  const ChildCase cases[] = {
      {"exits 0", "echo ok", 5000, "", "ok\n"},
      {"exits 1", "echo partial; exit 1", 5000, "exit status 1", "partial\n"},
      {"killed by a signal", "kill -TERM $$", 5000, "signal: Terminated", ""},
      {"closes its pipes, then sleeps", "exec >&- 2>&-; sleep 5", 300, "timed out after 0.3s", ""},
      {"ignores SIGTERM", "trap '' TERM; echo started; sleep 5", 300, "timed out after 0.3s",
       "started\n"},
      {"leaves a grandchild holding stdout", "sleep 5 & echo parent", 300,
       "timed out after 0.3s", "parent\n"},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.timeout = std::chrono::milliseconds(c.timeout_ms);
    auto start = std::chrono::steady_clock::now();
    auto r = spawnAndWait({"sh", "-c", c.script}, opts);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(exitFailureText(*r, opts), c.failure);
    EXPECT_EQ(r->out, c.out);
    // Well inside the 5 s the children would otherwise take.
    EXPECT_LT(took, std::chrono::seconds(4));
  }
}

TEST(ProcessTest, LargeOutputOnBothStreamsAtOnce) {
  ProcessOptions opts;
  opts.stderr_mode = StderrMode::kCapture;
  auto r = spawnAndWait({"sh", "-c",
                         "head -c 10000000 /dev/zero >&2 & head -c 10000000 /dev/zero; wait"},
                        opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(exitFailureText(*r, opts), "");
  EXPECT_EQ(r->out.size(), 10000000u);
  EXPECT_EQ(r->err.size(), 10000000u);
}

TEST(ProcessTest, OutputPastTheCapFailsTheCall) {
  auto r = runProgram({"head", "-c", "70000000", "/dev/zero"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "output exceeds 67108864 bytes");
}

// A child that never stops printing costs about one cap of memory: the sink
// never grows by doubling past it (a near-cap copy would hold twice that).
TEST(ProcessTest, OutputSinkGrowsToTheCapAndNoFurther) {
  std::string chunk(65536, 'x');
  std::string sink;
  while (sink.size() <= kMaxChildOutput) appendChildOutput(sink, chunk, kMaxChildOutput);
  EXPECT_LE(sink.capacity(), kMaxChildOutput + chunk.size());
  std::string small;
  appendChildOutput(small, "abc", kMaxChildOutput);
  appendChildOutput(small, "def", kMaxChildOutput);
  EXPECT_EQ(small, "abcdef");
}

TEST(ProcessTest, FailingChildIsNeverSuccessWithSigchldIgnored) {
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  auto r = runProgram({"sh", "-c", "exit 1"});
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "wait sh: no child processes");
}

TEST(ProcessTest, ChildGetsAStandardOutputWhenOursAreClosed) {
  int saved_in = dup(0), saved_out = dup(1);
  close(0);
  close(1);
  auto r = runProgram({"sh", "-c", "echo visible"});
  dup2(saved_in, 0);
  dup2(saved_out, 1);
  close(saved_in);
  close(saved_out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "visible\n");
}

TEST(ProcessTest, ChildEnvironmentIsCUtf8) {
  ScopedEnv lc_all("LC_ALL", "pt_BR.UTF-8");
  ScopedEnv lang("LANG", "pt_BR.UTF-8");
  ScopedEnv language("LANGUAGE", "pt_BR:pt");
  ProcessOptions opts;
  opts.extra_env = {"PGOPTIONS=-c x=1"};
  auto r = runProgram({"sh", "-c", "echo \"$LC_ALL|$LANG|${LANGUAGE-unset}|$PGOPTIONS\""}, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "C.UTF-8|C.UTF-8|unset|-c x=1\n");
}

// Under a comma-decimal locale in our environment, tools still print C numbers.
TEST(ProcessTest, ToolsPrintCNumbersUnderABrazilianLocale) {
  if (!ensureLocale("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 cannot be generated here";
  ScopedEnv lc_all("LC_ALL", "pt_BR.UTF-8");
  auto in_locale = runProgram({"env", "LC_ALL=pt_BR.UTF-8", "bash", "-c", "printf '%.1f' 5"});
  ASSERT_TRUE(in_locale);
  ASSERT_EQ(*in_locale, "5,0");  // the locale is real
  auto r = runProgram({"bash", "-c", "printf '%.1f' 5"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "5.0");
}

// su runs its command in a session of its own, which a process-group kill does
// not reach; it passes SIGTERM on, so a child past its bound is asked first.
TEST(ProcessTest, CommandInItsOwnSessionEndsWithTheTimedOutChild) {
  TempDir dir;
  std::string pid_file = dir.file("pid");
  std::string script =
      "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 30' & child=$!; "
      "trap 'kill -TERM $child; wait $child; exit 143' TERM; wait $child";
  ProcessOptions opts;
  opts.timeout = std::chrono::milliseconds(500);
  auto r = spawnAndWait({"sh", "-c", script}, opts);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(exitFailureText(*r, opts), "timed out after 0.5s");
  std::string pid_text = readTestFile(pid_file);
  ASSERT_FALSE(pid_text.empty());
  pid_t pid = static_cast<pid_t>(std::stoi(pid_text));
  // The session's command is gone (or only waiting to be reaped by init).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = readTestFile("/proc/" + std::to_string(pid) + "/stat");
    gone = stat.empty() || stat.find(") Z ") != std::string::npos;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "pid " << pid << " still running";
  if (!gone) kill(pid, SIGKILL);
}
