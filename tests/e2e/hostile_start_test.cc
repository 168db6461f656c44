// Whole runs started the way a scheduler or a careless operator might: closed
// or full standard streams, an ignored SIGCHLD, a foreign locale, hanging or
// lying tools, devices and FIFOs in place of files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/psql.h"
#include "test_support.h"

namespace {

struct ShellRun {
  std::string out;
  std::string err;
  // Stays -1 when bash could not be run to its end, which no expected exit status equals.
  int status = -1;
};

// Runs `binary args` from `cwd` through bash, with `redirections` applied to
// the agent itself (e.g. "<&- >&-") and `env` ("NAME=value") added.
ShellRun runWithRedirections(const std::string& binary, const std::string& args,
                             const std::string& cwd, const std::string& redirections,
                             const std::vector<std::string>& env = {}) {
  std::string envs;
  // Only the environment entries, the directory and the binary are quoted. args and redirections
  // reach bash as written, so callers quote what needs it.
  for (const std::string& e : env) envs += shellSingleQuote(e) + " ";
  // exec puts env, and then the binary, in the place of bash, so the exit status and the
  // redirected descriptors are those of the agent itself.
  std::string script = "cd " + shellSingleQuote(cwd) + " && exec env " + envs +
                       shellSingleQuote(binary) + " " + args + " " + redirections;
  ProcessOptions opts;
  opts.stderr_mode = StderrMode::kCapture;
  opts.timeout = std::chrono::seconds(120);
  auto r = spawnAndWait({"bash", "-c", script}, opts);
  ShellRun run;
  if (!r) {
    run.err = r.error().message;
    return run;
  }
  run.out = r->out;
  run.err = r->err;
  run.status = r->exit_status;
  return run;
}

// Payload lines of `name` (e.g. "CPU_CORES|"), durations cut off.
std::vector<std::string> payloadValues(const std::string& out, const std::string& prefix) {
  std::vector<std::string> values;
  for (const std::string& line : splitString(out, "\n")) {
    if (!line.starts_with(prefix)) continue;
    // Durations differ from run to run, so the last field goes: "CPU_CORES|4|0.012" becomes
    // "CPU_CORES|4". Bars inside the value stay.
    values.push_back(line.substr(0, line.rfind('|')));
  }
  return values;
}

// A directory holding the metric list and a psql that always fails (OS mode).
struct OsModeDir {
  explicit OsModeDir(const std::string& metrics) {
    // metrics must end with a newline, or its last entry would run into the closing mark. dir is
    // declared further down but is still constructed before this body runs.
    writeTestFile(dir.file("metrics.cfg"),
                  "[INI-AREA-DE-EXECUCAO]\n[03m]\n" + metrics + "[FIM-AREA-DE-EXECUCAO]\n");
    writeFakeTool(dir.path, "broken-psql", "exit 1");
  }
  std::string args() const { return "-local-only -psql-path " + dir.file("broken-psql"); }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    // The name is relative, so it is found only when the run starts in dir.path, as the callers
    // arrange.
    more.push_back("CONFIG_FILE=metrics.cfg");
    return more;
  }
  TempDir dir;
};

// A copy of the binary in its own directory, with its own settings file.
std::string copyBinary(const TempDir& dir) {
  // Tests that need settings write pg_vardell.conf beside this copy, which leaves the directory of
  // the built binary alone.
  std::string copy = dir.file("pg_vardell");
  std::filesystem::copy_file(binaryPath(), copy);
  chmod(copy.c_str(), 0755);
  return copy;
}

}  // namespace

TEST(HostileStartTest, LostStandardOutputIsAFailure) {
  OsModeDir d("cpu_cores\n");
  // Opening /dev/full succeeds but each write to it fails for lack of space, so the loss shows
  // only once output is written.
  ShellRun full = runWithRedirections(binaryPath(), d.args(), d.dir.path, ">/dev/full", d.env());
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.err.starts_with("pg_vardell: standard output lost: ")) << full.err;
  // One newline means one message, not one for each lost line.
  EXPECT_EQ(std::count(full.err.begin(), full.err.end(), '\n'), 1);
  // Here descriptors 0 and 1 are closed before the start, and writing to a closed descriptor gives
  // EBADF, hence the exact text.
  ShellRun closed = runWithRedirections(binaryPath(), d.args(), d.dir.path, "<&- >&-", d.env());
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "pg_vardell: standard output lost: Bad file descriptor\n");
}

TEST(HostileStartTest, ClosedStandardDescriptorsChangeNoValue) {
  OsModeDir d("cpu_cores\nkernel_version\nthp_status\n");
  ShellRun normal =
      runWithRedirections(binaryPath(), d.args(), d.dir.path, "</dev/null 2>/dev/null", d.env());
  // A new descriptor takes the lowest free number, so with 0 and 2 closed a file or pipe opened by
  // the run could land on them and be mixed up with a standard stream. Equal values in both runs
  // show that this does not happen.
  ShellRun closed = runWithRedirections(binaryPath(), d.args(), d.dir.path, "<&- 2>&-", d.env());
  EXPECT_EQ(normal.status, 0) << normal.err;
  EXPECT_EQ(closed.status, 0) << closed.err;
  for (const char* prefix : {"CPU_CORES|", "KERNEL_VERSION|", "THP_STATUS|"}) {
    std::vector<std::string> want = payloadValues(normal.out, prefix);
    ASSERT_EQ(want.size(), 1u) << prefix << normal.out;
    EXPECT_EQ(payloadValues(closed.out, prefix), want);
  }
}

TEST(HostileStartTest, InheritedIgnoredSigchldStillSeesAFailingPsql) {
  OsModeDir d("cpu_cores\n");
  // An ignored SIGCHLD is inherited through exec. The kernel then reaps children by itself and
  // waitpid fails with ECHILD, so a psql that exits with 1 could pass for a working one. In the
  // inner bash, sh becomes $0 and the binary with its arguments becomes "$@".
  ShellRun r = runWithRedirections("bash", "-c " + shellSingleQuote("trap '' CHLD; exec \"$@\"") +
                                               " sh " + shellSingleQuote(binaryPath()) + " " +
                                               d.args(),
                                   d.dir.path, "", d.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("PostgreSQL: psql client not found - OS only mode"), std::string::npos)
      << r.out;
}

TEST(HostileStartTest, ForeignLocaleChangesNoValue) {
  // The locale has to exist, or the C library would stay in its default one and the test would
  // prove nothing.
  if (!ensureLocale("pt_BR.UTF-8")) GTEST_SKIP() << "pt_BR.UTF-8 cannot be generated here";
  OsModeDir d("cpu_usage\niostat\ndisk_space\n");
  ShellRun r = runWithRedirections(binaryPath(), d.args(), d.dir.path, "",
                                   d.env({"LC_ALL=pt_BR.UTF-8", "LANG=pt_BR.UTF-8"}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> cpu = payloadValues(r.out, "CPU_USAGE|");
  ASSERT_EQ(cpu.size(), 1u) << r.out;
  // Brazilian Portuguese writes decimals with a comma, so the pattern insists on a point. The
  // heading of df is checked below because it would be translated.
  EXPECT_TRUE(std::regex_match(cpu[0], std::regex("CPU_USAGE\\|[0-9]+\\.[0-9]"))) << cpu[0];
  std::vector<std::string> disk = payloadValues(r.out, "DISK_SPACE|");
  ASSERT_FALSE(disk.empty()) << r.out;
  EXPECT_EQ(disk[0], "DISK_SPACE|Filesystem|Size|Used|Avail|Use%");
  for (const std::string& line : payloadValues(r.out, "IOSTAT|")) {
    EXPECT_EQ(line.find(','), std::string::npos) << line;
  }
}

TEST(HostileStartTest, ToolsCannotForgeLinesOrHangTheRun) {
  OsModeDir d("cpu_cores\ndisk_space\nkernel_version\n");
  // The second printed line imitates a payload line. It must end up inside the CPU_CORES value,
  // its newline turned into a space, and not as a metric of its own.
  writeFakeTool(d.dir.path, "nproc", "printf '2\\nCPU_USAGE|99\\n'");
  // With exec the sleeper replaces the script's shell. It outlasts the one-second tool limit by
  // far, so the metric is reported as ERROR.
  writeFakeTool(d.dir.path, "df", "exec sleep 60");
  std::string copy = copyBinary(d.dir);
  writeTestFile(d.dir.file("pg_vardell.conf"), "tool_timeout_s = 1\n");
  std::string path = d.dir.path + ":" + getenv("PATH");
  ShellRun r = runWithRedirections(copy, d.args(), d.dir.path, "", d.env({"PATH=" + path}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(payloadValues(r.out, "CPU_CORES|"), std::vector<std::string>{"CPU_CORES|2 CPU_USAGE|99"});
  EXPECT_TRUE(payloadValues(r.out, "CPU_USAGE|").empty()) << r.out;
  EXPECT_EQ(payloadValues(r.out, "DISK_SPACE|"), std::vector<std::string>{"DISK_SPACE|ERROR"});
  // The metric listed after the hanging one is still collected.
  EXPECT_EQ(payloadValues(r.out, "KERNEL_VERSION|").size(), 1u);
}

TEST(HostileStartTest, DevicesAndFifosAsConfigurationOrSettingsFile) {
  OsModeDir d("cpu_cores\n");
  ASSERT_EQ(mkfifo(d.dir.file("fifo").c_str(), 0600), 0);
  // Reading /dev/zero never ends, and opening a FIFO for reading blocks until a writer comes, so
  // both must be turned down by file type. A bad metric list ends the run with 1, while bad
  // settings further down give a warning and status 0.
  for (std::string config : {std::string("/dev/zero"), d.dir.file("fifo")}) {
    ShellRun r = runWithRedirections(binaryPath(), d.args(), d.dir.path, "</dev/null",
                                     {"CONFIG_FILE=" + config});
    EXPECT_EQ(r.status, 1) << config;
    EXPECT_NE(r.out.find("[ERROR] Config: Failed to read metrics from config: failed to read "
                         "config file: read " + config + ": not a regular file\n"),
              std::string::npos)
        << r.out;
  }
  std::string copy = copyBinary(d.dir);
  std::string settings = d.dir.file("pg_vardell.conf");
  for (std::string target : {std::string("/dev/zero"), d.dir.file("fifo")}) {
    // The link of the previous pass must go first, since create_symlink throws when the name
    // exists. On the first pass there is nothing to remove, which is no error.
    std::filesystem::remove(settings);
    std::filesystem::create_symlink(target, settings);
    ShellRun r = runWithRedirections(copy, d.args(), d.dir.path, "</dev/null", d.env());
    EXPECT_EQ(r.status, 0) << target;
    EXPECT_NE(r.out.find("[WARN] Settings: failed to read settings file: read " + settings +
                         ": not a regular file\n"),
              std::string::npos)
        << r.out;
  }
}

// With a crypto library whose default implementations must be FIPS ones (and
// none loaded), the header still carries the host's MD5 label.
TEST(HostileStartTest, HostLabelSurvivesAFipsOnlyDefault) {
  OsModeDir d("cpu_cores\n");
  // These properties make OpenSSL look for FIPS implementations by default. As no such provider is
  // loaded, an ordinary request for MD5 finds none.
  writeTestFile(d.dir.file("openssl.cnf"),
                "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp_properties\n"
                "[evp_properties]\ndefault_properties = fips=yes\n");
  ShellRun r = runWithRedirections(binaryPath(), d.args(), d.dir.path, "</dev/null",
                                   d.env({"OPENSSL_CONF=" + d.dir.file("openssl.cnf")}));
  EXPECT_EQ(r.status, 0) << r.err;
  auto fqdn = runProgram({"hostname", "-f"});
  ASSERT_TRUE(fqdn);
  // The label is the first 12 of the 32 hex digits. The name is trimmed because the newline
  // printed by hostname would change the digest.
  std::string label = md5Hex(trimSpace(*fqdn)).value().substr(0, 12);
  EXPECT_NE(r.out.find("313249" + label + "SN\n"), std::string::npos) << r.out;
}
