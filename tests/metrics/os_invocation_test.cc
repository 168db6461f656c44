// What every operating-system collector starts on a production host (empty
// host root): the exact argument vectors of its tools, `bash -c` pipelines
// word for word, `cat` only for the files read that way, nothing for files
// read in-process. Every tool on PATH is a recorder, so nothing real runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/dispatch.h"
#include "test_support.h"

namespace {

using Invocation = std::vector<std::string>;

// bash is recorded too, so a pipeline is logged as one bash start and its inner commands never
// run. That is why pgrep, mount or systemctl need no recorder here.
const char* kRecordedTools[] = {"bash",  "cat",    "uname",   "df", "iostat", "top",     "uptime", "free",
                                "nproc", "vmstat", "sysctl", "numactl", "ps",     "ss", "netstat"};

// Each recorder appends its name and arguments (unit-separated) and a record
// separator to `log`, prints nothing and succeeds.
void writeRecorders(const std::string& dir, const std::string& log) {
  for (const char* name : kRecordedTools) {
    // printf repeats its format for each argument, so `df -h` logs df, 037, -h, 037 and then the
    // closing 036. Stripping the directory from $0 leaves the bare tool name. Control characters
    // serve as separators because pipelines contain blanks, quotes and bars.
    writeFakeTool(dir, name,
                  "printf '%s\\037' \"${0##*/}\" \"$@\" >> '" + log + "'\nprintf '\\036' >> '" + log + "'");
  }
}

// Reverses the recorders' format: 037 closes a word and 036 closes an invocation. An empty
// argument survives as an empty word. Starts come back in the order in which they were logged.
std::vector<Invocation> readInvocations(const std::string& log) {
  std::vector<Invocation> out;
  Invocation current;
  std::string word;
  for (char c : readTestFile(log)) {
    if (c == '\037') {
      current.push_back(word);
      word.clear();
    } else if (c == '\036') {
      out.push_back(current);
      current.clear();
    } else {
      word += c;
    }
  }
  // Text after the last record separator is dropped; a recorder that finished leaves none.
  return out;
}

// The form in which a pipeline reaches the log: three words, with the whole pipeline as the third.
Invocation shell(const char* pipeline) { return {"bash", "-c", pipeline}; }

struct Case {
  const char* metric;
  // Compared with order, so for a collector that starts several tools the sequence counts as well.
  // An empty list means the collector must start nothing.
  std::vector<Invocation> runs;
};

TEST(OsInvocations, ToolsPipelinesAndCatReadsAsRunInProduction) {
  const Case cases[] = {
      // Kernel files read in-process start nothing.
      {"uptime", {}},
      {"system_boot_time", {}},
      {"kernel_version", {}},
      {"os_info", {{"uname", "-m"}}},
      {"scheduler_stats", {{"cat", "/proc/schedstat"}}},
      {"thp_status", {{"cat", "/sys/kernel/mm/transparent_hugepage/enabled"}}},
      // "[w]riter" keeps pgrep from counting the shell that runs the pipeline.
      {"fd_usage",
       {shell("ls /proc/$(pgrep -f 'postgres.*[w]riter' | head -1)/fd 2>/dev/null | wc -l"),
        {"cat", "/proc/sys/fs/file-nr"}}},
      {"cpu_temperature", {}},
      {"cpu_steal_time", {}},
      {"context_switches", {}},
      {"interrupts_rate", {}},
      {"cpu_frequency",
       {{"cat", "/proc/cpuinfo"}, {"cat", "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"}}},
      {"system_load", {{"cat", "/proc/loadavg"}}},
      {"memory_buffers", {}},
      {"swap_usage", {}},
      {"page_cache_stats", {}},
      {"memory_pressure", {{"cat", "/proc/pressure/memory"}}},
      {"network_bandwidth", {}},
      {"network_stats", {{"cat", "/proc/net/dev"}}},
      {"network_errors", {{"cat", "/proc/net/dev"}}},
      {"network_drops", {{"cat", "/proc/net/dev"}}},
      {"network_retransmits", {}},
      {"disk_io_per_device", {}},
      // Shell tools.
      {"disk_space", {{"df", "-h"}}},
      {"disk_space_detail", {{"df", "-hP"}}},
      {"disk_inode", {{"df", "-i"}}},
      {"tmpfs_usage", {shell(R"(df -h | grep tmpfs | awk '{print $1"|"$2"|"$3"|"$4"|"$5"|"$6}')")}},
      {"tmpfs_specific",
       {shell(R"(df -h | grep tmpfs | grep -E '/tmp|/dev/shm|/run' | awk '{print $1"|"$2"|"$3"|"$4"|"$5"|"$6}')")}},
      {"filesystem_status",
       {shell("mount | grep -E 'ro,|,ro' | wc -l"),
        shell(R"(dmesg | grep -i 'filesystem error\|read-only' | grep -v 'Write protecting the kernel read-only data' | tail -5 | wc -l)")}},
      {"iostat", {{"iostat", "-dx", "1", "1"}}},
      {"disk_queue_size",
       {shell(R"(iostat -x 1 2 | awk '/^(Device|sd|nvme|dm-|loop|vd|xvd)/')")}},
      {"disk_await",
       {shell(R"(iostat -dx 1 2 | awk '/^(Device|sd|nvme|dm-|loop|vd|xvd)/')")}},
      {"cpu_usage", {{"top", "-bn1"}}},
      {"load_average", {{"uptime"}}},
      {"memory_usage", {{"free", "-m"}}},
      {"cpu_cores", {{"nproc"}}},
      {"swap_activity", {{"vmstat", "1", "2"}}},
      {"dirty_pages_config", {{"sysctl", "-a"}}},
      {"numa_stats", {{"numactl", "--hardware"}}},
      {"process_count", {{"ps", "aux"}}},
      {"top_processes", {{"ps", "aux", "--sort=-pcpu"}, {"ps", "aux", "--sort=-pmem"}}},
      {"top_processes_cpu", {shell(R"(ps aux --sort=-%cpu | head -6 | tail -5 | awk '{print $11"|"$3}')")}},
      {"top_processes_mem", {shell(R"(ps aux --sort=-%mem | head -6 | tail -5 | awk '{print $11"|"$4}')")}},
      {"process_states", {shell(R"(ps aux | awk '{print $8}' | sort | uniq -c)")}},
      {"zombie_processes", {shell("ps aux | grep '<defunct>' | grep -v grep | wc -l")}},
      {"tcp_states", {{"ss", "-ant"}}},
      {"port_status", {{"netstat", "-tln"}}},
      {"network_connections", {{"netstat", "-an"}}},
      {"listening_ports", {shell("ss -tlpn | grep LISTEN | wc -l")}},
      {"failed_services", {shell("systemctl list-units --failed --no-legend | wc -l")}},
  };
  TempDir tools;
  std::string log = tools.file("invocations.log");
  writeRecorders(tools.path, log);
  // Replaces PATH instead of extending it, so a tool without a recorder is not found rather than
  // run for real. The recorders still work, as they need nothing but shell builtins.
  ScopedEnv path("PATH", tools.path);
  for (const Case& c : cases) {
    // Empties the log before each metric, so that runs of the previous collector are not counted
    // again. It also makes sure the file exists for collectors that start nothing.
    writeTestFile(log, "");
    Collector collector = findCollector(c.metric);
    ASSERT_NE(collector, nullptr) << c.metric;
    // A fresh state leaves host_root at its default, the production case. The collector's result
    // is discarded: the recorders print nothing, so only what was started is of interest.
    AgentState st;
    (void)collector(st);
    EXPECT_EQ(readInvocations(log), c.runs) << c.metric;
  }
}

TEST(OsInvocations, CertificateWalkRunsThroughTheShell) {
  TempDir tools;
  std::string log = tools.file("invocations.log");
  writeRecorders(tools.path, log);
  ScopedEnv path("PATH", tools.path);
  AgentState st;
  // The recorded bash prints nothing, which the collector must turn into its fallback text instead
  // of an empty value.
  EXPECT_EQ(findCollector("ssl_certs_expiry")(st).value_or(Lines{}), Lines{"no_certificates_found"});
  std::vector<Invocation> runs = readInvocations(log);
  // These two sizes are asserted because the lines below index into the run and its words.
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 3u);
  EXPECT_EQ(runs[0][0], "bash");
  EXPECT_EQ(runs[0][1], "-c");
  const std::string walk =
      R"(find /etc /opt /usr/local -type f \( -name "*.pem" -o -name "*.crt" -o -name "*.cer" \) 2>/dev/null | while read cert; do)";
  // rfind with position 0 can match only at the start, so this is a prefix check. Only the head
  // and the tail of the script are pinned; the loop body between them may change without touching
  // this test.
  EXPECT_EQ(runs[0][2].rfind(walk, 0), 0u) << runs[0][2];
  EXPECT_TRUE(runs[0][2].ends_with("done | head -20")) << runs[0][2];
}

}  // namespace
