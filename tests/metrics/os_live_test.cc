// Every operating-system collector on the real host: it runs, and its value
// has the shape its metric promises.

#include <gtest/gtest.h>

#include <regex>

#include "metrics/dispatch.h"
#include "test_support.h"

namespace {

struct Shape {
  const char* metric;
  const char* line;  // every line must match this whole pattern
};

// In these patterns \| is the separator in the value and a bare | divides alternatives. The
// alternatives carry the fallback texts that a healthy host may give: swap_usage accepts no_swap
// as well as 2048|512|25.0, for instance. A fallback that is not listed fails, as ERROR does for
// uptime. Patterns such as the one for process_count demand a first digit from 1 to 9, because a
// running host has at least one process.
const Shape kShapes[] = {
    {"uptime", R"(\d+d_\d+h_\d+m)"},
    {"system_boot_time", R"(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\|\d+d_\d+h_\d+m\|\d+)"},
    {"kernel_version", R"([^\s|]+)"},
    {"os_info", R"([^|]*\|[^|]*\|[^|]*\|[^|]*\|[^|]*)"},
    {"scheduler_stats", R"(scheduler_stats_(not_)?available)"},
    {"thp_status", R"(.+)"},
    {"fd_usage", R"(postgres_fds=\d+\|system_fds=\d+/\d+)"},
    {"cpu_temperature", R"(-?\d+\.\dC|no_sensor)"},
    {"cpu_steal_time", R"(\d+\.\d\d)"},
    {"context_switches", R"(\d+_switches)"},
    {"interrupts_rate", R"(\d+_total)"},
    {"cpu_frequency", R"(freq=[^|]+\|governor=.+)"},
    {"system_load", R"([\d.]+\|[\d.]+\|[\d.]+\|\d+/\d+)"},
    {"memory_buffers", R"(\d+\|\d+\|\d+\.\d)"},
    {"swap_usage", R"(no_swap|\d+\|\d+\|\d+\.\d)"},
    {"page_cache_stats", R"(Cached:\d+\|SwapCached:\d+\|Dirty:\d+\|Writeback:\d+\|AnonPages:\d+)"},
    {"memory_pressure", R"((some|full)avg10=[\d.]*=avg60=[\d.]*(\|(some|full)avg10=[\d.]*=avg60=[\d.]*)*)"},
    {"network_bandwidth", R"(no_interfaces|\S+\|-?\d+\.\d\d\|-?\d+\.\d\d\|-?\d+\|-?\d+)"},
    {"network_stats", R"(\S+\|rx=\d+\|tx=\d+)"},
    {"network_errors", R"(no_interfaces|\S+\|\d+\|\d+)"},
    {"network_drops", R"(no_drops|\S+\|rx_drops=\d+\|tx_drops=\d+)"},
    {"network_retransmits", R"(\d+)"},
    {"disk_io_per_device", R"(no_devices|\S+\|\d+\|\d+\|\d+\|\d+)"},
    {"disk_space", R"([^|]+(\|[^|]+){5})"},
    {"disk_space_detail", R"([^|]+(\|[^|]+){5})"},
    {"disk_inode", R"([^|]+(\|[^|]+){5})"},
    {"tmpfs_usage", R"(NO_TMPFS|[^|]*(\|[^|]*){5})"},
    {"tmpfs_specific", R"(NO_SPECIFIC_TMPFS|[^|]*(\|[^|]*){5})"},
    {"filesystem_status", R"(\d+_ro\|\d+\|CRITICAL|all_rw\|0\|OK|all_rw\|\d+\|WARNING)"},
    {"iostat", R"(iostat not available|Device\|r/s\|rkB/s\|rrqm/s\|iostat not available|\S+(\|\S+){7})"},
    {"disk_queue_size", R"(no_queue_data|iostat_not_available|\S+\|avgqu-sz=\S*)"},
    {"disk_await", R"(no_devices|\S+\|\d+\.\d\d\|\d+\.\d\d)"},
    {"cpu_usage", R"(\d+(\.\d+)?)"},
    {"load_average", R"([\d.]+\|[\d.]+\|[\d.]+)"},
    {"memory_usage", R"(\d+\|\d+\|\d+\.\d\d)"},
    {"cpu_cores", R"([1-9]\d*)"},
    {"swap_activity", R"(in=\d+\|out=\d+)"},
    {"dirty_pages_config", R"(dirty_ratio=\d+\|dirty_background_ratio=\d+\|dirty_expire_centisecs=\d+)"},
    {"numa_stats", R"(\d+_nodes\|numa_enabled|Per-node=numastat)"},
    {"process_count", R"([1-9]\d*)"},
    {"top_processes", R"((CPU|MEM)\|\d+\|[^|]+\|[\d.]+\|[\d.]+\|.*)"},
    {"top_processes_cpu", R"(top[1-5]\|.*\|[\d.]+)"},
    {"top_processes_mem", R"(top[1-5]\|.*\|[\d.]+)"},
    {"process_states", R"(\d+\|\d+\|\d+\|\d+\|\d+\|\d+)"},
    {"zombie_processes", R"(\d+_zombies)"},
    {"tcp_states", R"(no_tcp_connections|[A-Z0-9-]+\|\d+)"},
    {"port_status", R"(\d+)"},
    {"network_connections", R"(\d+)"},
    {"listening_ports", R"(\d+_listening)"},
    {"failed_services", R"(\d+_failed\|(OK|ALERT))"},
    {"ssl_certs_expiry", R"(no_certificates_found|[^|]+\|(EXPIRED|CRITICAL|WARNING|OK)\|-?\d+_days)"},
};

// Values differ from host to host, so only their form is checked, and it depends on what the
// machine offers: tools such as iostat may be absent, and the patterns allow for that.
TEST(OsLiveHost, EveryCollectorGivesAValueOfItsShape) {
  for (const Shape& s : kShapes) {
    Collector collector = findCollector(s.metric);
    ASSERT_NE(collector, nullptr) << s.metric << " is not in the dispatch table";
    // Each collector gets its own state, so nothing that one of them leaves there can reach the
    // next.
    AgentState st;
    Result<Lines> r = collector(st);
    // An assertion ends the whole test, so the metrics after a failing one are not tried in that
    // run. A wrong shape below is only an expectation and lets the loop go on.
    ASSERT_TRUE(r.has_value()) << s.metric << ": " << r.error().message;
    // Without this, a collector that gives no lines would pass, as the loop below would have
    // nothing to compare.
    ASSERT_FALSE(r->empty()) << s.metric;
    const std::regex pattern(s.line);
    for (const std::string& line : *r) {
      // regex_match needs the whole line to fit, so the patterns carry no anchors and extra text
      // at either end is a failure.
      EXPECT_TRUE(std::regex_match(line, pattern)) << s.metric << " gave: " << line;
      // Checked apart from the pattern because a class such as [^|] also matches a line break.
      EXPECT_EQ(line.find('\n'), std::string::npos) << s.metric;
    }
  }
}

TEST(OsLiveHost, DfListingsStartWithTheirHeader) {
  AgentState st;
  // df heads its last column with two words, "Mounted on"; listings keep six fields, so just
  // "Mounted" remains.
  EXPECT_EQ(findCollector("disk_space")(st).value().front(), "Filesystem|Size|Used|Avail|Use%|Mounted");
  EXPECT_EQ(findCollector("disk_inode")(st).value().front(),
            "Filesystem|Inodes|IUsed|IFree|IUse%|Mounted");
}

}  // namespace
