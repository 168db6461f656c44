// Shell-tool collectors for CPU, memory, processes, sockets, services and
// certificates, driven by fake tools placed first on PATH.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "collect/engine.h"
#include "metrics/os_cpu.h"
#include "metrics/os_memory.h"
#include "metrics/os_network.h"
#include "metrics/os_process.h"
#include "metrics/os_system.h"
#include "test_support.h"

namespace {

// Builds a fresh AgentState per call, so nothing carries over between collectors. A failed result
// is reported without stopping the test, and its "<error>" line makes the caller's comparison fail
// too.
Lines valueOf(Collector collector) {
  AgentState st;
  Result<Lines> r = collector(st);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or(Lines{"<error>"});
}

// A fake tool printing `text` verbatim.
void writePrintingTool(const std::string& dir, const std::string& name, const std::string& text) {
  // The quoted 'EOF' keeps the shell from expanding $ or backticks in the text. The text must end
  // in a newline, or the closing EOF would be glued to its last line. /bin/cat is named in full
  // because some tests leave nothing but the fake tools on PATH.
  writeFakeTool(dir, name, "/bin/cat <<'EOF'\n" + text + "EOF");
}

// Links to the named real programs, so that a PATH of this directory alone
// lacks every other tool.
void linkTools(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string target = std::string("/usr/bin/") + name;
    if (access(target.c_str(), X_OK) != 0) target = std::string("/bin/") + name;
    ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
}

TEST(OsCpuTools, CpuUsageFromOldAndNewTopLayouts) {
  // The expected value is the user share (us) alone: 2.3 where us, sy and wa add up to 3.5. Output
  // without a CPU line reads as 0 and is no error.
  struct Case {
    const char* top;
    const char* expected;
  };
  const Case cases[] = {
      {"top - 10:00:01 up 1 day,  1:01,  2 users,  load average: 0.15, 0.10, 0.05\n"
       "Tasks: 120 total,   1 running, 119 sleeping,   0 stopped,   0 zombie\n"
       "Cpu(s):  2.3%us,  1.0%sy,  0.0%ni, 96.5%id,  0.2%wa,  0.0%hi,  0.0%si,  0.0%st\n",
       "2.3"},
      {"top - 10:00:01 up 4 min,  0 user,  load average: 0.12, 0.09, 0.03\n"
       "%Cpu(s):  7.1 us,  1.0 sy,  0.0 ni, 91.9 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
       "MiB Mem :  24105.1 total,  23624.7 free,    366.9 used,    364.7 buff/cache\n",
       "7.1"},
      // A fully busy CPU: the value is glued to the label.
      {"%Cpu(s):100.0 us,  0.0 sy,  0.0 ni,  0.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n",
       "100.0"},
      {"Cpu(s):100.0%us,  0.0%sy,  0.0%ni,  0.0%id,  0.0%wa,  0.0%hi,  0.0%si,  0.0%st\n",
       "100.0"},
      {"top - 10:00:01 up 4 min\nTasks: 1 total\n", "0"},
  };
  for (const Case& c : cases) {
    TempDir tools;
    writePrintingTool(tools.path, "top", c.top);
    ScopedPathPrefix path(tools.path);
    EXPECT_EQ(valueOf(collectCPUUsage), Lines{c.expected});
  }
}

TEST(OsCpuTools, LoadAverageMemoryAndCores) {
  TempDir tools;
  writePrintingTool(tools.path, "uptime",
                    " 10:00:01 up 1 day,  1:01,  2 users,  load average: 0.15, 0.10, 0.05\n");
  writePrintingTool(tools.path, "free",
                    "               total        used        free      shared  buff/cache   available\n"
                    "Mem:            7948        2514         500          24        4933        5324\n"
                    "Swap:           2047         512        1535\n");
  writePrintingTool(tools.path, "nproc", "4\n");
  ScopedPathPrefix path(tools.path);
  EXPECT_EQ(valueOf(collectLoadAverage), Lines{"0.15|0.10|0.05"});
  // 2514 used of 7948 total is 31.63 percent. The figure comes from the used column; working from
  // available would give (7948 - 5324) / 7948, or 33.01.
  EXPECT_EQ(valueOf(collectMemoryUsage), Lines{"7948|2514|31.63"});
  EXPECT_EQ(valueOf(collectCPUCores), Lines{"4"});

  EXPECT_EQ(parseLoadAverage(" 10:00 up 3 min, 1 user\n"), "0|0|0");
  EXPECT_EQ(parseMemoryUsage("Mem: 0 0\n"), "0|0|0");
}

TEST(OsCpuTools, FailingToolsAreErrorsForUsageLoadMemoryCores) {
  TempDir tools;
  for (const char* name : {"top", "uptime", "free", "nproc", "ps"}) {
    writeFakeTool(tools.path, name, "exit 3");
  }
  ScopedPathPrefix path(tools.path);
  AgentState st;
  for (Collector c : {collectCPUUsage, collectLoadAverage, collectMemoryUsage, collectCPUCores,
                      collectProcessCount}) {
    Result<Lines> r = c(st);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("exit status 3"), std::string::npos) << r.error().message;
  }
  // top_processes answers a failing ps with an empty list, not an error.
  EXPECT_EQ(valueOf(collectTopProcesses), Lines{});
}

TEST(OsMemoryTools, SwapActivityTakesTheOneSecondSample) {
  TempDir tools;
  ScopedPathPrefix path(tools.path);
  writePrintingTool(
      tools.path, "vmstat",
      "procs -----------memory---------- ---swap-- -----io---- -system-- ------cpu-----\n"
      " r  b   swpd   free   buff  cache   si   so    bi    bo   in   cs us sy id wa st\n"
      " 1  0  10240 512000 204800 3145728    1    2  1997   476  243  493  4  2 93  1  0\n"
      " 2  0  10240 511000 204800 3145728   12   34     0     8  109  147  0  0 100  0  0\n");
  // Columns si and so of the second data row are taken. The first row, 1 and 2 here, holds
  // averages since boot, which vmstat prints before its samples.
  EXPECT_EQ(valueOf(collectSwapActivity), Lines{"in=12|out=34"});
  // With a single data row there is no sample after the boot averages, so the answer is ERROR and
  // not in=0|out=0.
  writePrintingTool(tools.path, "vmstat", "procs\n r b\n 1 0 0 0 0 0 0 0\n");
  EXPECT_EQ(valueOf(collectSwapActivity), Lines{"ERROR"});
  writeFakeTool(tools.path, "vmstat", "exit 1");
  EXPECT_EQ(valueOf(collectSwapActivity), Lines{"ERROR"});
}

TEST(OsSystemTools, DirtyPagesNumaAndFailedServices) {
  TempDir tools;
  ScopedPathPrefix path(tools.path);
  // Two lines are traps: dirty_background_bytes resembles a wanted key, and the last
  // vm.dirty_ratio has no value and must not replace the 40 read before it.
  writePrintingTool(tools.path, "sysctl",
                    "vm.dirty_background_bytes = 0\nvm.dirty_background_ratio = 5\n"
                    "vm.dirty_expire_centisecs = 1500\nvm.dirty_ratio = 40\nvm.dirty_ratio\n");
  writePrintingTool(tools.path, "numactl", "available: 2 nodes (0-1)\nnode 0 cpus: 0 1\n");
  writePrintingTool(tools.path, "systemctl",
                    "  postgresql@15-main.service loaded failed failed PostgreSQL Cluster 15-main\n"
                    "  backup.service             loaded failed failed Nightly backup\n");
  EXPECT_EQ(valueOf(collectDirtyPagesConfig),
            Lines{"dirty_ratio=40|dirty_background_ratio=5|dirty_expire_centisecs=1500"});
  EXPECT_EQ(valueOf(collectNUMAStats), Lines{"2_nodes|numa_enabled"});
  EXPECT_EQ(valueOf(collectFailedServices), Lines{"2_failed|ALERT"});

  // A failing sysctl gives way to the defaults 20, 10 and 3000, a failing numactl to a pointer to
  // numastat. systemctl succeeds without output instead, which means zero failed services.
  for (const char* name : {"sysctl", "numactl"}) writeFakeTool(tools.path, name, "exit 1");
  writeFakeTool(tools.path, "systemctl", "exit 0");
  EXPECT_EQ(valueOf(collectDirtyPagesConfig),
            Lines{"dirty_ratio=20|dirty_background_ratio=10|dirty_expire_centisecs=3000"});
  EXPECT_EQ(valueOf(collectNUMAStats), Lines{"Per-node=numastat"});
  EXPECT_EQ(valueOf(collectFailedServices), Lines{"0_failed|OK"});
  EXPECT_EQ(parseNumaStats("available: x nodes\n"), "0_nodes|numa_enabled");
}

// Eight processes under one header, sorted by CPU but not by memory: process 1600 uses 0.3 percent
// and still comes last. The first process spans two literals but is one output line.
const char* kPsAux =
    "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n"
    "postgres    1300 45.0  6.5 230000 520000 ?       R+   10:00   0:42 postgres: main: app db "
    "127.0.0.1(5432)   SELECT count(*) FROM very_long_table_name\n"
    "postgres    1201  5.5  2.0 220000 160000 ?       Ss   Mar01   1:23 postgres: main: checkpointer\n"
    "root           1  0.3  0.1 167000 11000 ?        Ss   Mar01   0:05 /sbin/init splash\n"
    "root           2  0.0  0.0      0     0 ?        S    Mar01   0:00 [kthreadd]\n"
    "root           3  0.0  0.0      0     0 ?        I<   Mar01   0:00 [rcu_gp]\n"
    "root        1400  0.0  0.0      0     0 ?        D    10:00   0:00 [kworker/u4:2+flush-8:0]\n"
    "root        1500  0.0  0.0      0     0 ?        Z    10:00   0:00 [sh] <defunct>\n"
    "root        1600  0.0  0.3   5000  1000 pts/0    T    10:00   0:00 vim notes.txt\n";

TEST(OsProcessTools, ProcessCountsStatesAndZombies) {
  TempDir tools;
  writePrintingTool(tools.path, "ps", kPsAux);
  ScopedPathPrefix path(tools.path);
  EXPECT_EQ(valueOf(collectProcessCount), Lines{"8"});
  // R+ counts as R, Ss as S, I< as I; the header word STAT is not counted.
  EXPECT_EQ(valueOf(collectProcessStates), Lines{"1|3|1|1|1|1"});
  EXPECT_EQ(valueOf(collectZombieProcesses), Lines{"1_zombies"});
  EXPECT_EQ(valueOf(collectTopProcessesCPU),
            (Lines{"top1|postgres:|45.0", "top2|postgres:|5.5", "top3|/sbin/init|0.3",
                   "top4|[kthreadd]|0.0", "top5|[rcu_gp]|0.0"}));
  // The first five rows are taken in the order ps printed them; sorting again would put process
  // 1600 with 0.3 above /sbin/init with 0.1. The name is the first word of the command, hence the
  // colon in postgres:.
  EXPECT_EQ(valueOf(collectTopProcessesMem),
            (Lines{"top1|postgres:|6.5", "top2|postgres:|2.0", "top3|/sbin/init|0.1",
                   "top4|[kthreadd]|0.0", "top5|[rcu_gp]|0.0"}));
}

TEST(OsProcessTools, TopProcessesCutLongCommandsAndJoinArguments) {
  TempDir tools;
  // Only the call whose second argument asks for CPU order succeeds; the memory call exits 1. The
  // eight lines expected below are thus all CPU lines: a failing half adds nothing and does not
  // spoil the other.
  writeFakeTool(tools.path, "ps",
                "case \"$2\" in\n--sort=-pcpu) cat <<'EOF'\n" + std::string(kPsAux) +
                    "EOF\n;;\n*) exit 1;;\nesac");
  ScopedPathPrefix path(tools.path);
  Lines got = valueOf(collectTopProcesses);
  ASSERT_EQ(got.size(), 8u);
  // Runs of spaces between arguments shrink to one before the command is cut at 50 bytes, which
  // here falls inside count(*).
  EXPECT_EQ(got[0], "CPU|1300|postgres|45.0|6.5|postgres: main: app db 127.0.0.1(5432) SELECT coun");
  EXPECT_EQ(got[2], "CPU|1|root|0.3|0.1|/sbin/init splash");
  EXPECT_EQ(got[7], "CPU|1600|root|0.0|0.3|vim notes.txt");
}

// True when `s` is well-formed UTF-8 (no stray continuation or cut sequence).
bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 shifted right by 5 is 6, so two bytes. A continuation
    // byte such as 0xB1 matches none of the patterns and gets 0, which the next line rejects.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

TEST(OsProcessTools, TopProcessesNeverSplitsACharacterAtTheCut) {
  // 49 ASCII bytes, then "ñ" (2 bytes) whose first byte is the 50th.
  const std::string command = "/usr/bin/python3 /srv/app/manage.py import --ab=x" +
                              std::string("\xc3\xb1") + "o --year=2024";
  ASSERT_EQ(command.substr(0, 49).size(), 49u);
  TempDir tools;
  writePrintingTool(tools.path, "ps",
                    "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
                    "app 4242 12.0 1.5 9000 8000 ? R 10:00 0:07 " + command + "\n");
  ScopedPathPrefix path(tools.path);
  Lines got = valueOf(collectTopProcesses);
  ASSERT_EQ(got.size(), 2u);
  // The cut steps back to the last whole character: 49 bytes, no half "ñ".
  EXPECT_EQ(got[0], "CPU|4242|app|12.0|1.5|/usr/bin/python3 /srv/app/manage.py import --ab=x");
  EXPECT_EQ(got[1], "MEM|4242|app|12.0|1.5|/usr/bin/python3 /srv/app/manage.py import --ab=x");
  std::string payload;
  writeValueBlock(payload, "TOP_PROCESSES", got, 0.01);
  EXPECT_TRUE(isValidUtf8(payload)) << payload;
}

TEST(OsProcessTools, TopProcessesListsCpuThenMemory) {
  std::string listing = "USER PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n";
  for (int i = 0; i < 12; ++i) {
    listing += fmt::format("u {} 1.0 2.0 1 1 ? S 10:00 0:00 cmd{}\n", 100 + i, i);
  }
  listing += "short line\n";
  EXPECT_EQ(parseTopProcesses(listing, "MEM").size(), 10u);
  EXPECT_EQ(parseTopProcesses(listing, "MEM")[9], "MEM|109|u|1.0|2.0|cmd9");

  TempDir tools;
  // Each sort order gets its own process, so a swapped label or a wrong order of the two lists
  // would show. The HEADER line must be dropped in both.
  writeFakeTool(tools.path, "ps",
                "case \"$2\" in\n--sort=-pcpu) echo HEADER; echo 'a 1 9.0 0.1 1 1 ? R 1 1 busy';;\n"
                "--sort=-pmem) echo HEADER; echo 'b 2 0.0 50.0 1 1 ? S 1 1 big';;\nesac");
  ScopedPathPrefix path(tools.path);
  EXPECT_EQ(valueOf(collectTopProcesses), (Lines{"CPU|1|a|9.0|0.1|busy", "MEM|2|b|0.0|50.0|big"}));
}

// Counts too large to add saturate instead of wrapping to a negative total.
TEST(OsProcessTools, HugeStateCountsSaturate) {
  // S and Ss fall into the same state, so 5 is added to the largest signed 64-bit value and the
  // sum stays there. Output order is fixed: R comes first although its line is last.
  EXPECT_EQ(parseProcessStates("9223372036854775807 S\n      5 Ss\n      2 R\n"),
            "2|9223372036854775807|0|0|0|0");
}

TEST(OsProcessTools, EmptyPsOutputAndMissingShell) {
  TempDir tools;
  writeFakeTool(tools.path, "ps", "exit 0");
  {
    // Here ps works but prints nothing, not even a header, and the process count must be 0 and not
    // -1.
    ScopedPathPrefix path(tools.path);
    EXPECT_EQ(valueOf(collectTopProcessesCPU), Lines{"no_processes"});
    EXPECT_EQ(valueOf(collectProcessStates), Lines{"0|0|0|0|0|0"});
    EXPECT_EQ(valueOf(collectProcessCount), Lines{"0"});
  }
  // The directory holds only ps, so the shell itself cannot be found. The collectors below still
  // return a value, though not the same one: ERROR from five, a text of their own from the last
  // two.
  ScopedEnv path("PATH", tools.path);  // no bash
  EXPECT_EQ(valueOf(collectTopProcessesCPU), Lines{"ERROR"});
  EXPECT_EQ(valueOf(collectTopProcessesMem), Lines{"ERROR"});
  EXPECT_EQ(valueOf(collectProcessStates), Lines{"ERROR"});
  EXPECT_EQ(valueOf(collectZombieProcesses), Lines{"ERROR"});
  EXPECT_EQ(valueOf(collectListeningPorts), Lines{"ERROR"});
  EXPECT_EQ(valueOf(collectFailedServices), Lines{"no_systemd"});
  EXPECT_EQ(valueOf(collectSSLCertsExpiry), Lines{"no_certificates_found"});
}

// The blank line at the end must not turn into a state of its own. ss writes ESTAB where netstat
// writes ESTABLISHED, a difference the tests below rely on.
const char* kSsAnt =
    "State      Recv-Q Send-Q Local Address:Port   Peer Address:Port Process\n"
    "LISTEN     0      244        127.0.0.1:5432        0.0.0.0:*\n"
    "ESTAB      0      0          127.0.0.1:5432      127.0.0.1:51234\n"
    "ESTAB      0      0          127.0.0.1:5432      127.0.0.1:51236\n"
    "TIME-WAIT  0      0          127.0.0.1:5432      127.0.0.1:51100\n"
    "\n";

// Chosen to disagree with kSsAnt: two listeners on 5432, one of them IPv6, against one there. The
// established row on port 22 must be left out of the connection count.
const char* kNetstatAn =
    "Active Internet connections (servers and established)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
    "tcp        0      0 0.0.0.0:5432            0.0.0.0:*               LISTEN\n"
    "tcp        0      0 127.0.0.1:5432          127.0.0.1:51234         ESTABLISHED\n"
    "tcp        0      0 127.0.0.1:5432          127.0.0.1:51236         ESTABLISHED\n"
    "tcp        0      0 127.0.0.1:22            127.0.0.1:40000         ESTABLISHED\n"
    "tcp6       0      0 :::5432                 :::*                    LISTEN\n";

TEST(OsNetworkTools, TcpStatesFromSs) {
  TempDir tools;
  ScopedPathPrefix path(tools.path);
  writePrintingTool(tools.path, "ss", kSsAnt);
  // The states come in the order in which the rows first show them, not by count or name.
  EXPECT_EQ(valueOf(collectTCPStates), (Lines{"LISTEN|1", "ESTAB|2", "TIME-WAIT|1"}));
  writePrintingTool(tools.path, "ss", "State Recv-Q Send-Q Local Address:Port Peer Address:Port\n");
  EXPECT_EQ(valueOf(collectTCPStates), Lines{"no_tcp_connections"});
  writeFakeTool(tools.path, "ss", "exit 1");
  EXPECT_EQ(valueOf(collectTCPStates), Lines{"tcp_states_not_available"});
}

TEST(OsNetworkTools, PortStatusAndConnectionsPreferNetstat) {
  TempDir tools;
  writePrintingTool(tools.path, "netstat", kNetstatAn);
  writePrintingTool(tools.path, "ss", kSsAnt);
  ScopedPathPrefix path(tools.path);
  // With both tools present the answer tells which was read: ss would give 1 listener and 0
  // connections.
  EXPECT_EQ(valueOf(collectPortStatus), Lines{"2"});
  EXPECT_EQ(valueOf(collectNetworkConnections), Lines{"2"});
}

TEST(OsNetworkTools, WithoutNetstatSsIsUsedAndEstabIsNotCounted) {
  TempDir tools;
  writePrintingTool(tools.path, "ss", kSsAnt);
  ScopedEnv path("PATH", tools.path);  // netstat missing
  EXPECT_EQ(valueOf(collectPortStatus), Lines{"1"});
  // The connection count looks for netstat's word ESTABLISHED, so the two ESTAB rows add nothing.
  EXPECT_EQ(valueOf(collectNetworkConnections), Lines{"0"});

  writeFakeTool(tools.path, "ss", "exit 1");
  EXPECT_EQ(valueOf(collectPortStatus), Lines{"0"});
  EXPECT_EQ(valueOf(collectNetworkConnections), Lines{"0"});
}

TEST(OsNetworkTools, ListeningPortsCountsLinesAndMissingSsReadsZero) {
  TempDir tools;
  writePrintingTool(tools.path, "ss",
                    "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
                    "LISTEN 0 244 127.0.0.1:5432 0.0.0.0:* users:((\"postgres\",pid=1201,fd=6))\n"
                    "LISTEN 0 128 127.0.0.1:22 0.0.0.0:*\n"
                    "LISTEN 0 128 [::1]:22 [::]:*\n");
  {
    ScopedPathPrefix path(tools.path);
    EXPECT_EQ(valueOf(collectListeningPorts), Lines{"3_listening"});
  }
  TempDir bare;
  // Enough tools for the collector's shell command to run, but no ss. The count is then zero
  // lines, whereas a PATH without bash gives ERROR in the test above.
  linkTools(bare.path, {"bash", "grep", "wc"});
  ScopedEnv path("PATH", bare.path);
  EXPECT_EQ(valueOf(collectListeningPorts), Lines{"0_listening"});
  EXPECT_EQ(valueOf(collectFailedServices), Lines{"0_failed|OK"});
}

// Expiry text as openssl prints it, `days` days (plus an hour) from now.
std::string expiryIn(double days) {
  // The callers add the hour to absorb the time the test takes: 3 days and 1 hour still count as 3
  // whole days a moment later, where exactly 3 days would fall to 2.
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days * 86400);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

TEST(OsSystemTools, CertificateExpiryClasses) {
  TempDir root;
  // Days are whole and rounded toward zero: minus 25 hours is -1, not -2. The certificate 91 days
  // away is missing from the expected lines, while the one at 90 is still reported.
  const std::pair<const char*, double> certs[] = {
      {"etc/ssl/expired.pem", -1.0 - 1.0 / 24}, {"etc/ssl/soon.crt", 3.0 + 1.0 / 24},
      {"opt/app/month.cer", 20.0 + 1.0 / 24},  {"usr/local/q.pem", 90.0 + 1.0 / 24},
      {"etc/ssl/later.pem", 91.0 + 1.0 / 24},
  };
  for (const auto& [rel, days] : certs) {
    writeTestFile(root.file(rel), "CERTIFICATE\n" + expiryIn(days) + "\n");
  }
  // Two files that must yield no line: one with a fitting extension that openssl refuses, one with
  // certificate text but an extension outside the search.
  writeTestFile(root.file("etc/ssl/private.pem"), "PRIVATE KEY\n");
  writeTestFile(root.file("etc/ssl/notes.txt"), "CERTIFICATE\n" + expiryIn(1) + "\n");
  TempDir tools;
  // openssl x509 -in FILE -noout [-enddate]
  writeFakeTool(tools.path, "openssl",
                "grep -q CERTIFICATE \"$3\" || exit 1\n"
                "[ \"$5\" = -enddate ] && echo \"notAfter=$(sed -n 2p \"$3\")\"\nexit 0");
  ScopedPathPrefix path(tools.path);
  AgentState st;
  // Points the search at the temporary tree; valueOf cannot be used because it builds its own
  // AgentState.
  st.host_root = root.path;
  Lines got = collectSSLCertsExpiry(st).value_or(Lines{});
  // Files are found in no fixed order, so the lines are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"expired.pem|EXPIRED|-1_days", "month.cer|WARNING|20_days",
                        "q.pem|OK|90_days", "soon.crt|CRITICAL|3_days"}));

  TempDir empty;
  st.host_root = empty.path;
  EXPECT_EQ(collectSSLCertsExpiry(st).value_or(Lines{}), Lines{"no_certificates_found"});
}

}  // namespace
