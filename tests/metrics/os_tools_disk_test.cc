// Disk and file-system collectors that run df, mount, dmesg and iostat,
// driven by fake tools placed first on PATH.

#include <gtest/gtest.h>

#include <unistd.h>

#include "collect/engine.h"
#include "metrics/os_disk.h"
#include "test_support.h"

namespace {

// df wraps a long device name onto a line of its own, as old versions do without -P. The quoted
// EOF keeps the shell from expanding anything in the text.
const char* kDfH = R"(cat <<'EOF'
Filesystem                                        Size  Used Avail Use% Mounted on
udev                                              3.9G     0  3.9G   0% /dev
tmpfs                                             796M  1.2M  795M   1% /run
/dev/mapper/very--long--volume--group--name-root
                                                   50G   12G   36G  25% /
tmpfs                                             3.9G     0  3.9G   0% /dev/shm
tmpfs                                             3.9G     0  3.9G   0% /sys/fs/cgroup
/dev/sda1                                         487M  120M  342M  26% /boot
EOF)";

// With -P the long name and its numbers share one line, so this listing can report the root volume
// that the -h listing loses.
const char* kDfHP = R"(cat <<'EOF'
Filesystem                                       Size  Used Avail Capacity Mounted on
udev                                             3.9G     0  3.9G       0% /dev
tmpfs                                            796M  1.2M  795M       1% /run
/dev/mapper/very--long--volume--group--name-root   50G   12G   36G      25% /
/dev/sda1                                        487M  120M  342M      26% /boot
EOF)";

const char* kDfI = R"(cat <<'EOF'
Filesystem      Inodes  IUsed   IFree IUse% Mounted on
udev            998765    456  998309    1% /dev
/dev/sda1       131072    350  130722    1% /boot
EOF)";

// A fake df answering -h, -hP and -i like a host with LVM and udev.
void writeFakeDf(const std::string& dir) {
  // The ;; has to start on a new line: the here-document ends only at a line that holds EOF and
  // nothing else.
  writeFakeTool(dir, "df",
                std::string("case \"$1\" in\n-h)\n") + kDfH + "\n;;\n-hP)\n" + kDfHP +
                    "\n;;\n-i)\n" + kDfI + "\n;;\nesac");
}

Lines valueOf(Collector collector) {
  AgentState st;
  Result<Lines> r = collector(st);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or(Lines{"<error>"});
}

// A directory holding links to the named real programs only, so that every
// other tool is missing from PATH.
void linkTools(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::string target = std::string("/usr/bin/") + name;
    // Some systems keep these programs in /bin only, so that is the second choice.
    if (access(target.c_str(), X_OK) != 0) target = std::string("/bin/") + name;
    // In a helper the assertion ends only this function; the calling test goes on with the links
    // made so far.
    ASSERT_EQ(symlink(target.c_str(), (dir + "/" + name).c_str()), 0) << name;
  }
}

TEST(OsDiskTools, DfListingsKeepSixFieldLinesWithoutUdev) {
  TempDir tools;
  writeFakeDf(tools.path);
  ScopedPathPrefix path(tools.path);
  // The wrapped LVM name yields no line: neither half has six fields.
  EXPECT_EQ(valueOf(collectDiskSpace),
            (Lines{"Filesystem|Size|Used|Avail|Use%|Mounted", "tmpfs|796M|1.2M|795M|1%|/run",
                   "tmpfs|3.9G|0|3.9G|0%|/dev/shm", "tmpfs|3.9G|0|3.9G|0%|/sys/fs/cgroup",
                   "/dev/sda1|487M|120M|342M|26%|/boot"}));
  // This listing drops tmpfs as well as udev, unlike the plain one above.
  EXPECT_EQ(valueOf(collectDiskSpaceDetail),
            (Lines{"Filesystem|Size|Used|Avail|Capacity|Mounted",
                   "/dev/mapper/very--long--volume--group--name-root|50G|12G|36G|25%|/",
                   "/dev/sda1|487M|120M|342M|26%|/boot"}));
  // udev is dropped from the inode listing too.
  EXPECT_EQ(valueOf(collectDiskInode), (Lines{"Filesystem|Inodes|IUsed|IFree|IUse%|Mounted",
                                              "/dev/sda1|131072|350|130722|1%|/boot"}));
  EXPECT_EQ(valueOf(collectTmpfsUsage),
            (Lines{"tmpfs|796M|1.2M|795M|1%|/run", "tmpfs|3.9G|0|3.9G|0%|/dev/shm",
                   "tmpfs|3.9G|0|3.9G|0%|/sys/fs/cgroup"}));
  // Only tmpfs mounts on /run, /dev/shm or /tmp belong here, so /sys/fs/cgroup falls out.
  EXPECT_EQ(valueOf(collectTmpfsSpecific),
            (Lines{"tmpfs|796M|1.2M|795M|1%|/run", "tmpfs|3.9G|0|3.9G|0%|/dev/shm"}));
}

TEST(OsDiskTools, FailingDfIsAnErrorOnlyForTheDirectListings) {
  TempDir tools;
  // Writes to standard error and fails, as df does when a network mount has gone stale.
  writeFakeTool(tools.path, "df", "echo 'df: /mnt/nfs: Stale file handle' >&2; exit 1");
  ScopedPathPrefix path(tools.path);
  AgentState st;
  for (Collector c : {collectDiskSpace, collectDiskSpaceDetail, collectDiskInode}) {
    Result<Lines> r = c(st);
    ASSERT_FALSE(r.has_value());
  }
  // The message is built from the command and its exit status; what df wrote to standard error is
  // not part of it.
  EXPECT_EQ(collectDiskSpace(st).error().message, "df -h: exit status 1");
  // In a pipeline the last command decides: awk succeeds with no input.
  EXPECT_EQ(valueOf(collectTmpfsUsage), Lines{"NO_TMPFS"});
  EXPECT_EQ(valueOf(collectTmpfsSpecific), Lines{"NO_SPECIFIC_TMPFS"});
}

// Contains the words read-only and would therefore be counted if it were not filtered out by its
// full phrase.
const char* kBootLine =
    "echo '[    0.912345] Write protecting the kernel read-only data: 26624k'";
// A real remount, which also says read-only and must still be counted when it stands next to the
// boot line.
const char* kRemountLine =
    "echo '[ 8123.456789] EXT4-fs (vda1): Remounting filesystem read-only'";

TEST(OsDiskTools, FilesystemStatusFromMountAndDmesg) {
  struct Case {
    std::string mount;
    std::string dmesg;
    const char* expected;
  };
  // The fields are the read-only mounts, the number of matching kernel messages and the level. A
  // read-only mount makes it CRITICAL, messages alone make it WARNING, and neither gives OK. The
  // match ignores case, so "Remounting Read-Only" counts. A dmesg that prints a line and then
  // exits 1 still counts it, because the pipeline's status is that of its last command. With boot
  // line and remount together the count is 1, not 2.
  const Case cases[] = {
      {"echo '/dev/sda1 on / type ext4 (ro,relatime)'; echo 'proc on /proc type proc (rw,nosuid)'",
       "echo 'EXT4-fs error: filesystem error'; echo 'remounting filesystem read-only'",
       "1_ro|2|CRITICAL"},
      {"echo 'proc on /proc type proc (rw,nosuid)'", "exit 0", "all_rw|0|OK"},
      {"echo 'proc on /proc type proc (rw,nosuid)'", "echo 'Remounting Read-Only'", "all_rw|1|WARNING"},
      {"echo 'proc on /proc type proc (rw,nosuid)'", "echo 'read-only'; exit 1", "all_rw|1|WARNING"},
      // Every boot logs the kernel's own write protection: not a file-system event.
      {"echo 'proc on /proc type proc (rw,nosuid)'", kBootLine, "all_rw|0|OK"},
      {"echo 'proc on /proc type proc (rw,nosuid)'", kRemountLine, "all_rw|1|WARNING"},
      {"echo 'proc on /proc type proc (rw,nosuid)'",
       std::string(kBootLine) + "; " + kRemountLine, "all_rw|1|WARNING"},
  };
  for (const Case& c : cases) {
    // New tools for each case, so no mount or dmesg of an earlier case is left on PATH.
    TempDir tools;
    writeFakeTool(tools.path, "mount", c.mount);
    writeFakeTool(tools.path, "dmesg", c.dmesg);
    ScopedPathPrefix path(tools.path);
    EXPECT_EQ(valueOf(collectFilesystemStatus), Lines{c.expected}) << c.mount;
  }
}

const char* kIostatHeaderOnly = R"(cat <<'EOF'
Linux 6.1.0-18-amd64 (db-host-01) 	03/01/2024 	_x86_64_	(4 CPU)

Device            r/s     rkB/s   rrqm/s  %rrqm r_await rareq-sz     w/s     wkB/s   wrqm/s  %wrqm w_await wareq-sz     d/s     dkB/s   drqm/s  %drqm d_await dareq-sz     f/s f_await  aqu-sz  %util

EOF)";

// dm-0 has only three fields, too few for the reported columns, so it must be skipped without
// disturbing the devices around it.
const char* kIostatDevices = R"(cat <<'EOF'
Linux 6.1.0-18-amd64 (db-host-01) 	03/01/2024 	_x86_64_	(4 CPU)

Device            r/s     rkB/s   rrqm/s  %rrqm r_await rareq-sz     w/s     wkB/s   wrqm/s  %wrqm w_await wareq-sz     d/s     dkB/s   drqm/s  %drqm d_await dareq-sz     f/s f_await  aqu-sz  %util
sda             12.50    400.00     1.00   7.41    0.35    32.00    8.25    120.00    10.10  55.04    1.20    14.55    0.00      0.00     0.00   0.00    0.00     0.00    0.50    0.80    0.02   1.10
dm-0             3.00     90.00
nvme0n1          0.10      1.00     0.00   0.00    0.20    10.00    0.00      0.00     0.00   0.00    0.00     0.00    0.00      0.00     0.00   0.00    0.00     0.00    0.00    0.00    0.00   0.00

EOF)";

TEST(OsDiskTools, IostatDeviceLinesAndFallbacks) {
  TempDir tools;
  // The prefix can be set before any tool exists, since PATH is searched anew when a command
  // starts. Rewriting iostat between the checks works for the same reason.
  ScopedPathPrefix path(tools.path);
  writeFakeTool(tools.path, "iostat", kIostatDevices);
  // For sda the first four numbers are the read columns up to %rrqm; then come 120.00 from wkB/s
  // and 55.04 from %wrqm, skipping w/s and wrqm/s.
  EXPECT_EQ(valueOf(collectIOStat), (Lines{"sda|12.50|400.00|1.00|7.41|120.00|55.04|0.00",
                                           "nvme0n1|0.10|1.00|0.00|0.00|0.00|0.00|0.00"}));
  writeFakeTool(tools.path, "iostat", kIostatHeaderOnly);
  // A report without devices gives the first four header names followed by the fallback text,
  // while a failing iostat, below, gives that text alone.
  EXPECT_EQ(valueOf(collectIOStat), Lines{"Device|r/s|rkB/s|rrqm/s|iostat not available"});
  writeFakeTool(tools.path, "iostat", "exit 1");
  EXPECT_EQ(valueOf(collectIOStat), Lines{"iostat not available"});
}

// A fake iostat printing a captured report from the fixtures.
void writeCapturedIostat(const std::string& dir, const std::string& fixture) {
  writeFakeTool(dir, "iostat", "cat '" + fixturePath("iostat/" + fixture) + "'");
}

TEST(OsDiskTools, QueueSizeAndAwaitReadTheirColumnsByName) {
  struct Case {
    const char* fixture;  // what `iostat -x 1 2` (queue) and `-dx 1 2` (await) print
    Lines queue;
    Lines await;
  };
  const Case cases[] = {
      // sysstat 12.6 on a KVM guest (captured): the second vda line, under
      // aqu-sz, r_await and w_await (where $9 is wkB/s, $10 wrqm/s and $11 %wrqm).
      {"sysstat12", {"vda|avgqu-sz=0.27"}, {"vda|1.50|0.30"}},
      // The older layout, whose header says "Device:" and "avgqu-sz", and whose
      // "await" and "r_await" follow it. The first device line (sda of the
      // first report) is dropped; loop devices have a queue but no await line;
      // Xen disks are measured; sr0 matches no device prefix.
      {"sysstat10",
       {"loop0|avgqu-sz=0.00", "xvda|avgqu-sz=0.01", "sda|avgqu-sz=0.12", "loop0|avgqu-sz=0.00",
        "xvda|avgqu-sz=0.09"},
       {"xvda|0.30|0.25", "sda|2.33|1.50", "xvda|6.92|4.00"}},
  };
  for (const Case& c : cases) {
    TempDir tools;
    ScopedPathPrefix path(tools.path);
    // Queue size and await call iostat with different options, so each has its own capture, such
    // as sysstat12-x-1-2.txt and sysstat12-dx-1-2.txt. The second write replaces the fake used for
    // the first.
    writeCapturedIostat(tools.path, std::string(c.fixture) + "-x-1-2.txt");
    EXPECT_EQ(valueOf(collectDiskQueueSize), c.queue) << c.fixture;
    writeCapturedIostat(tools.path, std::string(c.fixture) + "-dx-1-2.txt");
    EXPECT_EQ(valueOf(collectDiskAwait), c.await) << c.fixture;
  }
}

TEST(OsDiskParsers, IostatColumnsFollowEachReportsHeader) {
  // A header without the wanted columns gives no line; a line too short for
  // its column is skipped; "n/a" reads as 0.
  const char* text =
      "Device r/s w/s\n"
      "vda 1.00 2.00\n"
      "vdb 1.00 2.00\n"
      "\n"
      "Device r/s r_await w/s w_await aqu-sz %util\n"
      "vdc 1.00 n/a 2.00 0.50 1.25 3.00\n"
      "vdd 1.00\n"
      "\n"
      "avg-cpu: %user\n"
      " 1.00\n";
  // Columns are looked up anew at each Device line. Under the second header aqu-sz is the sixth
  // word, which is 1.25 for vdc; vdd ends before it.
  EXPECT_EQ(parseDiskQueueSize(text), Lines{"vdc|avgqu-sz=1.25"});
  // The same line gives r_await n/a as 0.00 and w_await as 0.50.
  EXPECT_EQ(parseDiskAwait(text), Lines{"vdc|0.00|0.50"});
  EXPECT_EQ(parseDiskQueueSize(""), Lines{"no_queue_data"});
  // The only device line is also the first one, which is dropped, so nothing remains although the
  // columns are there.
  EXPECT_EQ(parseDiskAwait("Device r_await w_await\nvda 1 2\n"), Lines{"no_devices"});
}

TEST(OsDiskTools, MissingIostatInsidePipelines) {
  TempDir tools;
  // The pipeline's own programs are present and only iostat is missing. The last command then
  // succeeds on empty input, so the two pipeline collectors report no data instead of a failed
  // start.
  linkTools(tools.path, {"bash", "grep", "tail", "awk"});
  ScopedEnv path("PATH", tools.path);
  EXPECT_EQ(valueOf(collectDiskQueueSize), Lines{"no_queue_data"});
  EXPECT_EQ(valueOf(collectDiskAwait), Lines{"no_devices"});
  // Started directly, without a shell, a missing iostat is noticed as such and gives its own text.
  EXPECT_EQ(valueOf(collectIOStat), Lines{"iostat not available"});
}

TEST(OsDiskTools, AwaitFallsBackToSysWhenTheShellCannotRun) {
  TempDir empty_path;
  // With an empty directory as PATH not even bash can be started, so the collectors take their
  // error paths. Compare the test above, where the shell runs and finds no iostat.
  ScopedEnv path("PATH", empty_path.path);
  AgentState st;
  // Needed for the await fallback, which reads the captured /sys files and so gives the same lines
  // as collectDiskAwaitFromSys on this tree.
  st.host_root = fixturePath("host/vm");
  EXPECT_EQ(collectDiskAwait(st).value_or(Lines{}), (Lines{"nvme0n1|0.00|0.00", "sda|0.38|1.54"}));
  EXPECT_EQ(collectDiskQueueSize(st).value_or(Lines{}), Lines{"iostat_not_available"});
  // A shell that cannot start gives ERROR, not NO_TMPFS, which is kept for a pipeline that ran and
  // found nothing.
  EXPECT_EQ(collectTmpfsUsage(st).value_or(Lines{}), Lines{"ERROR"});
  EXPECT_EQ(collectFilesystemStatus(st).value_or(Lines{}), Lines{"ERROR"});
}

TEST(OsDiskParsers, AwaitAndQueueKeepAtMostTenLines) {
  std::string many = "Device r_await w_await aqu-sz\n";
  // Twelve devices, less the dropped first line, leave eleven, one more than the limit; with only
  // eleven devices the cap would not show.
  for (int i = 0; i < 12; ++i) many += "vd" + std::to_string(i) + " 1 2 3\n";
  EXPECT_EQ(parseDiskQueueSize(many).size(), 10u);
  EXPECT_EQ(parseDiskAwait(many).size(), 10u);
  // sda is dropped as the first device line and loop1 as a loop device, so no line is left.
  EXPECT_EQ(parseDiskAwait("Device r_await w_await\nsda 1 2\nloop1 2 3\n"), Lines{"no_devices"});
}

}  // namespace
