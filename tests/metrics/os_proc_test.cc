// Kernel-file collectors against captured host trees: a VM with every file,
// a container with most of them missing, and an empty root.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "collect/engine.h"
#include "metrics/os_cpu.h"
#include "metrics/os_disk.h"
#include "metrics/os_memory.h"
#include "metrics/os_network.h"
#include "metrics/os_system.h"
#include "test_support.h"

namespace {

// Collectors look up their /proc and /sys files below host_root, which is how a captured tree
// stands in for the machine.
AgentState stateAt(const std::string& root) {
  AgentState st;
  st.host_root = root;
  return st;
}

std::string vmRoot() { return fixturePath("host/vm"); }
std::string containerRoot() { return fixturePath("host/container"); }

// The lines of a collector that must succeed.
Lines valueOf(Collector collector, const std::string& root) {
  AgentState st = stateAt(root);
  Result<Lines> r = collector(st);
  // The error is read only when there is one; on success the message is empty.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // On failure the caller still gets a list to compare, and its text equals none of the expected
  // values, so the comparison fails as well and names the metric.
  return r.value_or(Lines{"<error>"});
}

struct Case {
  const char* metric;
  Collector collector;
  // Expected lines for the two trees. An empty list means success with no lines, as
  // disk_io_per_device gives for the container, and is not the same as a text such as no_devices.
  Lines vm;
  Lines container;
};

TEST(OsProcCollectors, ValuesFromVmAndContainerTrees) {
  // Each collector runs on both trees. In swap_usage for the VM, 2048|512|25.0 ends in the used
  // share, 512 / 2048 = 25.0 percent, and a host without swap gives no_swap instead of a division
  // by zero. Missing files lead to different results by metric: a neutral value such as 0|0|0|0/0,
  // a text such as no_sensor, or ERROR.
  const Case cases[] = {
      {"uptime", collectUptime, {"1d_1h_1m"}, {"0d_0h_5m"}},
      {"kernel_version", collectKernelVersion, {"6.1.0-18-amd64"}, {"5.15.0-1051-azure"}},
      {"scheduler_stats", collectSchedulerStats, {"scheduler_stats_available"},
       {"scheduler_stats_not_available"}},
      {"thp_status", collectTHPStatus, {"always [madvise] never"}, {"thp_status_unknown"}},
      {"cpu_temperature", collectCPUTemperature, {"45.0C"}, {"no_sensor"}},
      {"cpu_steal_time", collectCPUStealTime, {"0.91"}, {"0.00"}},
      {"context_switches", collectContextSwitches, {"2515877_switches"}, {"ERROR"}},
      {"interrupts_rate", collectInterruptsRate, {"1190331_total"}, {"5000_total"}},
      {"cpu_frequency", collectCPUFrequency, {"freq=2199.998MHz|governor=powersave"},
       {"freq=unknownMHz|governor=unknown"}},
      {"system_load", collectSystemLoad, {"0.15|0.10|0.05|1/523"}, {"0|0|0|0/0"}},
      {"memory_buffers", collectMemoryBuffers, {"200|3072|5.2"}, {"0|512|1.0"}},
      {"swap_usage", collectSwapUsage, {"2048|512|25.0"}, {"no_swap"}},
      {"page_cache_stats", collectPageCacheStats,
       {"Cached:3145728|SwapCached:1024|Dirty:1532|Writeback:0|AnonPages:1048576"},
       {"Cached:524288|SwapCached:0|Dirty:0|Writeback:0|AnonPages:0"}},
      {"memory_pressure", collectMemoryPressure,
       {"someavg10=0.12=avg60=0.05|fullavg10=0.00=avg60=0.01"},
       {"someavg10=0.00=avg60=0.00|fullavg10=0.00=avg60=0.00"}},
      {"network_stats", collectNetworkStats,
       {"lo|rx=982345|tx=982345", "eth0|rx=123456789|tx=98765432", "enp0s3|rx=5555555|tx=3333333",
        "ens5|rx=1000000|tx=200000"},
       {"lo|rx=100|tx=100", "enp0s3|rx=2000|tx=1000"}},
      {"network_errors", collectNetworkErrors, {"eth0|98765|87654", "ens5|900|150"},
       {"no_interfaces"}},
      {"network_drops", collectNetworkDrops,
       {"eth0|rx_drops=7|tx_drops=0", "enp0s3|rx_drops=3|tx_drops=1"}, {"no_drops"}},
      {"network_retransmits", collectNetworkRetransmits, {"321"}, {"ERROR"}},
      {"disk_io_per_device", collectDiskIOPerDevice,
       {"sda|11234|987654|5678|765432", "sda1|11000|980000|5600|760000",
        "dm-0|10900|975000|6500|760000"},
       {}},
      {"disk_await (from /sys)", collectDiskAwaitFromSys, {"nvme0n1|0.00|0.00", "sda|0.38|1.54"},
       {"no_devices"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueOf(c.collector, vmRoot()), c.vm) << c.metric << " on vm";
    EXPECT_EQ(valueOf(c.collector, containerRoot()), c.container) << c.metric << " on container";
  }
}

TEST(OsProcCollectors, UnreadableFilesGiveFallbackTexts) {
  TempDir empty;
  // On an empty root these collectors still succeed, and the value itself tells that nothing could
  // be read. The forms differ on purpose of the test: boot time and disk I/O give no lines, while
  // cpu_frequency gives freq=unknown here but freq=unknownMHz for the container tree above.
  const std::pair<Collector, Lines> cases[] = {
      {collectUptime, {"ERROR"}},
      {collectSystemBootTime, {}},
      {collectKernelVersion, {"ERROR"}},
      {collectCPUStealTime, {"ERROR"}},
      {collectCPUFrequency, {"freq=unknown|governor=unknown"}},
      {collectMemoryBuffers, {"ERROR"}},
      {collectSwapUsage, {"ERROR"}},
      {collectNetworkBandwidth, {"ERROR"}},
      {collectNetworkStats, {"ERROR"}},
      {collectNetworkErrors, {"ERROR"}},
      {collectNetworkDrops, {"ERROR"}},
      {collectFDUsage, {"postgres_fds=0|system_fds=0/0"}},
      {collectDiskIOPerDevice, {}},
      {collectDiskAwaitFromSys, {"no_devices"}},
  };
  for (const auto& [collector, expected] : cases) {
    EXPECT_EQ(valueOf(collector, empty.path), expected);
  }
}

TEST(OsProcCollectors, SystemLoadAndPageCacheReturnTheirReadError) {
  TempDir empty;
  AgentState st = stateAt(empty.path);
  // Unlike the collectors in the table above, these two pass the failed read on as an error, so
  // their callers must handle a Result without a value.
  EXPECT_FALSE(collectSystemLoad(st).has_value());
  EXPECT_FALSE(collectPageCacheStats(st).has_value());
}

// Local wall-clock text of `t`, as the boot time is written.
std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  // The text is 19 characters plus the terminator, for example 2024-03-01_12:00:00, so 32 bytes
  // suffice.
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H:%M:%S", &tm);
  return buf;
}

TEST(OsProcCollectors, BootTimeIsNowMinusWholeUptimeSeconds) {
  // The collector reads the clock itself at some moment between these two readings, so its stamp
  // is bounded by them.
  std::time_t before = std::time(nullptr);
  Lines got = valueOf(collectSystemBootTime, vmRoot());
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(got.size(), 1u);
  // 90061 seconds are 86400 + 3600 + 60 + 1, hence 1d_1h_1m. The stamp lies 90061 whole seconds
  // back, while the last field reads 90062, so one cannot be computed from the other.
  std::string tail = "|1d_1h_1m|90062";
  // The clock may tick between the reads; either second is right.
  EXPECT_TRUE(got[0] == localStamp(before - 90061) + tail || got[0] == localStamp(after - 90061) + tail)
      << got[0];

  // The parser takes the current time as an argument, so these checks need no allowance for a
  // ticking clock.
  auto at = std::chrono::system_clock::from_time_t(before);
  EXPECT_EQ(parseSystemBootTime("", at), "unknown");
  // A first word that is not a number counts as zero seconds of uptime, so the boot time equals
  // the time passed in. Only empty text gives unknown.
  EXPECT_EQ(parseSystemBootTime("abc 1", at), localStamp(before) + "|0d_0h_0m|0");
}

TEST(OsProcCollectors, OsInfoWithAndWithoutOsRelease) {
  TempDir tools;
  // The machine name comes from running uname, not from the tree, so it is faked to give the same
  // answer on every test host.
  writeFakeTool(tools.path, "uname", "echo aarch64");
  ScopedPathPrefix path(tools.path);
  EXPECT_EQ(valueOf(collectOSInfo, vmRoot()),
            Lines{"db-host-01|Debian GNU/Linux 12 (bookworm)|12|Linux version 6.1.0-18-amd64|aarch64"});
  // The second and third fields stay empty but keep their bars, so readers can rely on five
  // fields.
  EXPECT_EQ(valueOf(collectOSInfo, containerRoot()),
            Lines{"app-7f9c|||Linux version 5.15.0-1051-azure|aarch64"});
  TempDir empty;
  EXPECT_EQ(valueOf(collectOSInfo, empty.path), Lines{"||||aarch64"});
  // Of two VERSION_ID lines the last one wins and its quotes are removed. A missing name, like an
  // empty machine, leaves an empty field, which is why the result ends in a bar.
  EXPECT_EQ(formatOSInfo("h", "VERSION_ID=11\nVERSION_ID=\"12\"\n", "Linux 6", ""), "h||12|Linux 6|");
}

TEST(OsProcCollectors, FdUsageCountsTheWriterDescriptors) {
  TempDir root;
  // The first and third numbers of file-nr become 2144/9223372036854775807. The maximum is the
  // largest signed 64-bit value and must come through digit for digit.
  writeTestFile(root.file("proc/sys/fs/file-nr"), "2144\t0\t9223372036854775807\n");
  for (const char* fd : {"0", "1", "2"}) writeTestFile(root.file(std::string("proc/4242/fd/") + fd), "");
  TempDir tools;
  // Two process ids are printed, but the tree has an fd directory for 4242 only; its three entries
  // give postgres_fds=3.
  writeFakeTool(tools.path, "pgrep", "echo 4242; echo 4243");
  ScopedPathPrefix path(tools.path);
  EXPECT_EQ(valueOf(collectFDUsage, root.path),
            Lines{"postgres_fds=3|system_fds=2144/9223372036854775807"});

  // pgrep exits 1 when nothing matches. That must give a count of 0 and leave the system-wide part
  // intact, not fail the collector.
  writeFakeTool(tools.path, "pgrep", "exit 1");
  EXPECT_EQ(valueOf(collectFDUsage, root.path),
            Lines{"postgres_fds=0|system_fds=2144/9223372036854775807"});
}

TEST(OsProcCollectors, CpuTemperatureFallsThroughSensorsInOrder) {
  TempDir root;
  // Sensors are added from the least to the most preferred, so each new file must take over from
  // the one before. Readings are thousandths of a degree: 51234 gives 51.2C.
  writeTestFile(root.file("sys/devices/platform/coretemp.0/hwmon/hwmon3/temp1_input"), "51234\n");
  EXPECT_EQ(valueOf(collectCPUTemperature, root.path), Lines{"51.2C"});
  // A file that exists wins even if its text is no number: the value becomes 0.0C and does not
  // fall back to the 51.2C of coretemp.
  writeTestFile(root.file("sys/class/hwmon/hwmon0/temp1_input"), "n/a\n");
  EXPECT_EQ(valueOf(collectCPUTemperature, root.path), Lines{"0.0C"});
  // The thermal zone comes before both hwmon paths. The sign is kept, and a missing line end does
  // no harm.
  writeTestFile(root.file("sys/class/thermal/thermal_zone0/temp"), "-5000");
  EXPECT_EQ(valueOf(collectCPUTemperature, root.path), Lines{"-5.0C"});
}

TEST(OsProcCollectors, CpuFrequencyWithoutGovernorFile) {
  TempDir root;
  // A readable cpuinfo without a governor file loses only the governor; the clock is still
  // reported.
  writeTestFile(root.file("proc/cpuinfo"), "processor\t: 0\ncpu MHz\t\t: 3400.000\n");
  EXPECT_EQ(valueOf(collectCPUFrequency, root.path), Lines{"freq=3400.000MHz|governor=unknown"});
}

TEST(OsProcParsers, MemoryPressureWithOnlyASomeLine) {
  // A missing full line is left out, not filled with zeros.
  EXPECT_EQ(parseMemoryPressure("some avg10=1.50 avg60=0.75 avg300=0.10 total=99\n"),
            "someavg10=1.50=avg60=0.75");
  // A line with enough words but other keys keeps the labels with empty values. The line below,
  // which has no second value at all, is not used, and the zero pair for both some and full comes
  // out instead.
  EXPECT_EQ(parseMemoryPressure("some total=1 other=2\n"), "someavg10==avg60=");
  EXPECT_EQ(parseMemoryPressure("some avg10=1.00\n"),
            "someavg10=0.00=avg60=0.00|fullavg10=0.00=avg60=0.00");
}

// The two header lines of /proc/net/dev. They contain bars but no interface, and must not be taken
// for one.
const char* kDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

TEST(OsProcParsers, NetworkBandwidthOverOneSecond) {
  // eth0 gains 1250000 received bytes by the second sample, times 8 is 10000000 bits, so 10.00 in
  // megabits per second. Sent bytes grow by 125000, which is 1.00. Packets grow by 1000 and 60. lo
  // and enp0s3 are in both samples and grow too, yet get no line.
  std::string first = std::string(kDevHeader) +
                      "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
                      "  eth0: 1000000 500 0 0 0 0 0 0 2000000 700 0 0 0 0 0 0\n"
                      "enp0s3: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
                      " bond0: 5 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
  std::string second = std::string(kDevHeader) +
                       "    lo: 900 9 0 0 0 0 0 0 900 9 0 0 0 0 0 0\n"
                       "wlan0: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
                       "  eth0: 2250000 1500 0 0 0 0 0 0 2125000 760 0 0 0 0 0 0\n"
                       "enp0s3: 9000 90 0 0 0 0 0 0 9000 90 0 0 0 0 0 0\n";
  // wlan0 came up between the samples, bond0 went away: neither is reported.
  EXPECT_EQ(parseNetworkBandwidth(first, second), (Lines{"eth0|10.00|1.00|1000|60"}));
  // With no interface left in the second sample there is nothing to subtract, so the fallback text
  // is given.
  EXPECT_EQ(parseNetworkBandwidth(first, kDevHeader), Lines{"no_interfaces"});
}

TEST(OsProcCollectors, NetworkBandwidthOnAnUnchangingFile) {
  // Both samples read the same fixture, so the differences are zero, but the interfaces are still
  // listed. The container has only lo and enp0s3, neither of which is reported here.
  EXPECT_EQ(valueOf(collectNetworkBandwidth, vmRoot()),
            (Lines{"eth0|0.00|0.00|0|0", "ens5|0.00|0.00|0|0"}));
  EXPECT_EQ(valueOf(collectNetworkBandwidth, containerRoot()), Lines{"no_interfaces"});
}

TEST(OsProcParsers, UptimeSplitsIntoDaysHoursMinutes) {
  EXPECT_EQ(parseUptime("90061.7 1.0"), "1d_1h_1m");
  // 1050000 seconds less 12 days (1036800) leave 13200, which is 3 hours (10800) and 40 minutes
  // (2400). The fraction is ignored.
  EXPECT_EQ(parseUptime("1050000.99"), "12d_3h_40m");
  // A word that is no number reads as zero, whereas blank text, with no word to read, is an ERROR.
  EXPECT_EQ(parseUptime("garbage"), "0d_0h_0m");
  EXPECT_EQ(parseUptime("  \n"), "ERROR");
}

TEST(OsProcParsers, KernelVersionNeedsTheLinuxVersionWords) {
  EXPECT_EQ(parseKernelVersion("Linux version 6.1.0-18-amd64 (x)"), "6.1.0-18-amd64");
  EXPECT_EQ(parseKernelVersion("FreeBSD 14.0"), "ERROR");
}

TEST(OsProcParsers, RetransmitsNeedTheTcpHeaderPair) {
  // The value is found by the position of RetransSegs in the header line, then read from the same
  // position in the next Tcp line. A value that is no number gives 0.
  EXPECT_EQ(parseNetworkRetransmits("Tcp: A RetransSegs\nTcp: 1 x\n"), "0");
  // The 5 stands in the right column but on a Udp line, so it must not be used.
  EXPECT_EQ(parseNetworkRetransmits("Tcp: RetransSegs\nUdp: 5\n"), "0");
  EXPECT_EQ(parseNetworkRetransmits("Tcp: A RetransSegs\nTcp: 1 17\n"), "17");
}

}  // namespace
