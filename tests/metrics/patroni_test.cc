/*
 * Checks how the table printed by patronictl becomes one bar-separated line per member: cluster,
 * identifier, member, role, state, timeline, lag, host, pending-restart flag, version and uptime.
 * The parser tests pass text straight to the parsing functions. The status tests put fake
 * patronictl and ps scripts on PATH, so that running the commands, parsing and formatting are
 * exercised together. A failed list replaces the whole result with a fixed line, while a failed
 * version or ps call only turns its own field into unknown or 0.
 */
#include "metrics/patroni.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "test_support.h"

namespace {

std::string fixture(const std::string& name) {
  return readTestFile(fixturePath("patroni/" + name));
}

// The version and uptime are passed in rather than parsed from the table, so the expected lines
// built through this helper end in |3.0.2|42.
Lines parseTable(const std::string& text) {
  PatroniParser parser;
  Lines lines;
  for (const PatroniNode& n : parser.parseListOutput(text, "3.0.2", "42")) {
    lines.push_back(n.String());
  }
  return lines;
}

// An empty want means that the text must yield no members; name only labels a failure.
struct TableCase {
  const char* name;
  std::string text;
  Lines want;
};

// Output captured from a single-node Patroni 3.0.2 cluster (raft DCS).
TEST(PatroniParserTest, RealPatronictlListOutputs) {
  // The stopped member has an empty timeline and the lag "unknown", so neither field can be relied
  // on to be a number. A running leader's blank lag, in contrast, becomes 0.
  const TableCase cases[] = {
      {"leader with empty lag", fixture("list_leader.txt"),
       {"||node1|leader|running|1|0|127.0.0.1:5499|0|3.0.2|42"}},
      {"pending restart column", fixture("list_pending_restart.txt"),
       {"||node1|leader|running|1|0|127.0.0.1:5499|1|3.0.2|42"}},
      {"maintenance mode line", fixture("list_maintenance.txt"),
       {"||node1|leader|running|1|0|127.0.0.1:5499|1|3.0.2|42"}},
      {"stopped member, paused", fixture("list_stopped_paused.txt"),
       {"||node1|replica|stopped||unknown|127.0.0.1:5499|1|3.0.2|42"}},
      // The later "Scheduled restart" column must not hide the pending flag.
      {"pending and scheduled restart", fixture("list_scheduled_restart.txt"),
       {"||node1|leader|running|1|0|127.0.0.1:5499|1|3.0.2|42"}},
  };
  for (const TableCase& c : cases) {
    // Whole lists are compared, so a missing, extra or reordered member fails the case.
    EXPECT_EQ(parseTable(c.text), c.want) << c.name;
  }
}

// These cases fix how columns are found. A header maps them by title, so Type, Status and Timeline
// work in place of Role, State and TL, in another order too. Without a header the order is member,
// host, role, state, timeline, and a row needs at least three columns. Role and state come out in
// lower case, as Running becomes running.
TEST(PatroniParserTest, TableShapes) {
  // A blank or "-" lag gives 0. Without bars, the row "pg1 ... 3" has only five columns, so its
  // lag is 0 as well, while pg2 reads 12. With two Lag columns holding 5 and 7, the result is 7. A
  // star anywhere sets the restart flag unless the header has a restart column; then only that
  // column counts.
  const TableCase cases[] = {
      {"cluster line with identifier, leader lag empty",
       "+ Cluster: main (7301234567890123456) ---+---------+----+-----------+\n"
       "| Member | Host           | Role    | State     | TL | Lag in MB |\n"
       "+--------+----------------+---------+-----------+----+-----------+\n"
       "| pg1    | 127.0.0.1:5432 | Leader  | running   |  3 |           |\n"
       "| pg2    | 127.0.0.1:5433 | Replica | streaming |  3 |         0 |\n"
       "| pg3    | 127.0.0.1:5434 | Replica | streaming |  3 |        - |\n"
       "+--------+----------------+---------+-----------+----+-----------+\n",
       {"main|7301234567890123456|pg1|leader|running|3|0|127.0.0.1:5432|0|3.0.2|42",
        "main|7301234567890123456|pg2|replica|streaming|3|0|127.0.0.1:5433|0|3.0.2|42",
        "main|7301234567890123456|pg3|replica|streaming|3|0|127.0.0.1:5434|0|3.0.2|42"}},
      {"no bar separators",
       "+ Cluster: main (7301234567890123456) +\n"
       "Member  Host            Role     State      TL  Lag in MB\n"
       "pg1     127.0.0.1:5432  Leader   running    3\n"
       "pg2     127.0.0.1:5433  Replica  streaming  3   12\n",
       {"main|7301234567890123456|pg1|leader|running|3|0|127.0.0.1:5432|0|3.0.2|42",
        "main|7301234567890123456|pg2|replica|streaming|3|12|127.0.0.1:5433|0|3.0.2|42"}},
      {"star without a restart column sets the flag",
       "| Member | Host           | Role    | State   | TL | Lag in MB | Tags |\n"
       "| pg1    | 127.0.0.1:5432 | Leader  | running |  3 |           | *    |\n",
       {"||pg1|leader|running|3|0|127.0.0.1:5432|1|3.0.2|42"}},
      {"star outside the restart column does not set it",
       "| Member | Host           | Role    | State   | TL | Lag in MB | Pending restart | Tags |\n"
       "| pg1    | 127.0.0.1:5432 | Leader  | running |  3 |           |                 | *    |\n",
       {"||pg1|leader|running|3|0|127.0.0.1:5432|0|3.0.2|42"}},
      {"two-column row yields nothing, three-column row has no state or timeline",
       "| pg1 | 127.0.0.1:5432 |\n"
       "| pg2 | 127.0.0.1:5433 | Replica |\n",
       {"||pg2|replica|||0|127.0.0.1:5433|0|3.0.2|42"}},
      {"rows before the cluster line have no cluster",
       "| pg0    | 127.0.0.1:5431 | Replica | running |  2 |\n"
       "+ Cluster: beta (7301234567890123999) -----+\n"
       "| pg1    | 127.0.0.1:5432 | Leader  | running |  2 |\n",
       {"||pg0|replica|running|2|0|127.0.0.1:5431|0|3.0.2|42",
        "beta|7301234567890123999|pg1|leader|running|2|0|127.0.0.1:5432|0|3.0.2|42"}},
      {"header with other titles and order",
       "| Member | Type   | Host           | Status  | Timeline | Lag in MB |\n"
       "| pg1    | Leader | 127.0.0.1:5432 | Running | 4        | 7         |\n",
       {"||pg1|leader|running|4|7|127.0.0.1:5432|0|3.0.2|42"}},
      {"two lag columns: the later one is read",
       "| Member | Host           | Role    | State     | TL | Receive LSN | Lag |"
       " Replay LSN | Lag |\n"
       "| pg2    | 127.0.0.1:5433 | Replica | streaming |  3 | 0/3000000   |   5 |"
       " 0/2000000  |   7 |\n",
       {"||pg2|replica|streaming|3|7|127.0.0.1:5433|0|3.0.2|42"}},
      {"nothing but borders and a footer", "+----+\n Maintenance mode: on\n\n", {}},
  };
  for (const TableCase& c : cases) {
    EXPECT_EQ(parseTable(c.text), c.want) << c.name;
  }
}

TEST(PatroniParserTest, ClusterLine) {
  using Pair = std::pair<std::string, std::string>;
  // The name is taken only together with an identifier in parentheses; without one, both parts
  // come back empty, even though "main" is readable.
  EXPECT_EQ(PatroniParser::parseClusterInfo("+ Cluster: main (7301234567890123456) ----+"),
            Pair("main", "7301234567890123456"));
  EXPECT_EQ(PatroniParser::parseClusterInfo("+ Cluster: main ----------+--------+"),
            Pair("", ""));
}

// A matcher that recurses for each character can exhaust the stack on runs this long, so splitting
// and cluster parsing must cope with 30000 blanks in a row.
TEST(PatroniParserTest, HugeBlankRunsParseWithoutCrashing) {
  std::string blanks(30000, ' ');
  // However long it is, a run of blanks counts as one separator and adds no empty columns.
  EXPECT_EQ(splitPatroniColumns("a" + blanks + "b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitPatroniColumns("| a" + blanks + "|" + blanks + "b |"),
            (std::vector<std::string>{"a", "b"}));
  std::string listing = "+ Cluster: main (1) ----+\n| Member | Host | Role | State | TL | Lag in MB |\n"
                        "| n1" + blanks + "| 10.0.0.1 | Leader | running | 1 |  |\n";
  std::vector<PatroniNode> nodes = PatroniParser{}.parseListOutput(listing, "3.0.2", "5");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Node, "n1");
  // The leading "+" is optional, and the blanks around the name are not part of it.
  EXPECT_EQ(PatroniParser::parseClusterInfo("Cluster:" + blanks + "x" + blanks + "(7)"),
            (std::pair<std::string, std::string>("x", "7")));
}

TEST(PatroniParserTest, SplittingKeepsEmptyCellsAndInnerBlanks) {
  // Between bars a cell is trimmed, tabs included, but keeps its inner blanks. The empty cell must
  // stay, or the cells after it would shift to the wrong column; the outer bars add none.
  EXPECT_EQ(splitPatroniColumns("| a b |  | c\t|"),
            (std::vector<std::string>{"a b", "", "c"}));
  EXPECT_EQ(splitPatroniColumns("  n1  10.0.0.1 x   Leader  "),
            (std::vector<std::string>{"n1", "10.0.0.1 x", "Leader"}));
  // Empty parentheses do not count as an identifier, so the search moves on from "a ()" to "b
  // (9)".
  EXPECT_EQ(PatroniParser::parseClusterInfo("Cluster: a () Cluster: b (9)"),
            (std::pair<std::string, std::string>("b", "9")));
}

TEST(PatroniParserTest, VersionAndUptimeOutputs) {
  EXPECT_EQ(parsePatroniVersion(fixture("version.txt")), "3.0.2");
  // The word "version" with no number after it is not enough.
  EXPECT_EQ(parsePatroniVersion("patronictl version\n"), "unknown");
  EXPECT_EQ(parsePatroniVersion(""), "unknown");
  EXPECT_EQ(parsePatroniUptime(fixture("ps.txt")), "506");
  // The 900 seconds belong to bash, so with no patroni process listed the uptime is 0.
  EXPECT_EQ(parsePatroniUptime("    PID ELAPSED COMMAND\n      1     900 bash\n"), "0");
}

// A host with fake patronictl and ps first on PATH.
struct FakePatroniHost {
  // Must be declared before path, whose initializer reads dir.path; members are initialized in
  // declaration order.
  TempDir dir;
  // The directory is put in front of PATH rather than replacing it, because the fake scripts still
  // need the real cat and sleep.
  ScopedPathPrefix path{dir.path};
  void tool(const std::string& name, const std::string& body) {
    writeFakeTool(dir.path, name, body);
  }
  // patronictl printing `list_file` for "-c <config> list" and `version_body` for "version".
  void patronictl(const std::string& list_body, const std::string& version_body) {
    // Both bodies are pasted in as shell code and must exit by themselves to succeed. A body that
    // runs to its end, or a call with other arguments or another config path, reaches exit 9 and
    // counts as a failure.
    tool("patronictl",
         "if [ \"$1\" = version ]; then\n" + version_body +
             "\nfi\n"
             "if [ \"$1\" = -c ] && [ \"$2\" = /opt/kelda/patroni/patroni.yml ] && "
             "[ \"$3\" = list ]; then\n" +
             list_body + "\nfi\nexit 9");
  }
};

TEST(PatroniStatusTest, CollectsMembersWithVersionAndUptime) {
  FakePatroniHost host;
  host.patronictl("cat '" + fixturePath("patroni/list_pending_restart.txt") + "'; exit 0",
                  "echo 'patronictl version 3.0.2'; exit 0");
  // The fake ps fails on any other arguments, which would turn the expected 506 into 0, so the
  // result also checks how ps is called.
  host.tool("ps", "[ \"$1 $2\" = '-eo pid,etimes,comm' ] || exit 1\ncat '" +
                      fixturePath("patroni/ps.txt") + "'");
  AgentState st;
  auto lines = collectPatroniStatus(st);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, Lines({"||node1|leader|running|1|0|127.0.0.1:5499|1|3.0.2|506"}));
}

TEST(PatroniStatusTest, FailingVersionAndNoPatroniProcess) {
  FakePatroniHost host;
  // The version text is valid but the exit status is 1, and the status wins: the line says
  // unknown.
  host.patronictl("cat '" + fixturePath("patroni/list_leader.txt") + "'; exit 0",
                  "echo 'patronictl version 3.0.2'; exit 1");
  host.tool("ps", "echo '    PID ELAPSED COMMAND'; echo '      1     900 bash'");
  AgentState st;
  EXPECT_EQ(*collectPatroniStatus(st),
            Lines({"||node1|leader|running|1|0|127.0.0.1:5499|0|unknown|0"}));
}

TEST(PatroniStatusTest, FixedLinesWhenPatronictlFailsOrFindsNoMembers) {
  struct Case {
    const char* name;
    std::string list_body;
    Lines want;
  };
  // The first case prints a row that would parse, showing that output from a failed list is not
  // used. The second succeeds without any member row and gets a different line.
  const Case cases[] = {
      {"non-zero exit", "echo '| pg1 | h | Leader | running | 1 |'; exit 1",
       {"patroni_not_installed_or_error"}},
      {"no member rows", "echo 'Error: no cluster'; exit 0", {"patroni_no_nodes_found"}},
  };
  for (const Case& c : cases) {
    FakePatroniHost host;
    host.patronictl(c.list_body, "exit 1");
    AgentState st;
    EXPECT_EQ(*collectPatroniStatus(st), c.want) << c.name;
  }
}

TEST(PatroniStatusTest, PatronictlMissing) {
  TempDir empty;
  // PATH is replaced here, not extended, so that a patronictl installed on the machine cannot be
  // found.
  ScopedEnv path("PATH", empty.path);
  AgentState st;
  EXPECT_EQ(*collectPatroniStatus(st), Lines({"patroni_not_installed_or_error"}));
  PatroniParser parser;
  // The parser reports the cause as an error, whereas collectPatroniStatus above turns the same
  // failure into a normal result with the fixed line.
  auto nodes = parser.GetPatroniStatus();
  ASSERT_FALSE(nodes.has_value());
  EXPECT_EQ(nodes.error().message,
            "failed to execute patronictl: exec: \"patronictl\": executable file not found in "
            "$PATH");
}

TEST(PatroniStatusTest, BoundsOnTheChildProcesses) {
  EXPECT_EQ(kPatroniListTimeout, std::chrono::seconds(15));
  EXPECT_EQ(kPatroniVersionTimeout, std::chrono::seconds(5));
  EXPECT_EQ(kPatroniPsTimeout, std::chrono::seconds(5));
  PatroniParser parser;
  EXPECT_EQ(parser.listTimeout, kPatroniListTimeout);
  // FakePatroniHost compares its -c argument with this same path, so the two must change together.
  EXPECT_EQ(parser.configPath, "/opt/kelda/patroni/patroni.yml");
}

// A patronictl whose DCS is down prints nothing and never returns; shortened
// bounds keep the test quick, the behaviour is the production one.
TEST(PatroniStatusTest, HangingChildrenAreCutOff) {
  {
    FakePatroniHost host;
    host.patronictl("sleep 600", "exit 1");
    PatroniParser parser;
    // The limit shows up in the message in seconds, 700 ms as 0.7s.
    parser.listTimeout = std::chrono::milliseconds(700);
    auto nodes = parser.GetPatroniStatus();
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().message, "failed to execute patronictl: timed out after 0.7s");
    // This runs the list again, so the block waits for the limit twice.
    EXPECT_EQ(patroniStatusLines(parser), Lines({"patroni_not_installed_or_error"}));
  }
  {
    FakePatroniHost host;
    host.patronictl("cat '" + fixturePath("patroni/list_leader.txt") + "'; exit 0",
                    "echo 'patronictl version 3.0.2'; sleep 600");
    // The script prints a valid patroni row with 42 seconds before it hangs, yet the uptime must
    // be 0: output from a child that was cut off is dropped. The version call is tested the same
    // way.
    host.tool("ps", "echo ' 4769      42 patroni'; sleep 600");
    PatroniParser parser;
    parser.versionTimeout = std::chrono::milliseconds(700);
    parser.psTimeout = std::chrono::milliseconds(700);
    // The list itself succeeded, so the member line is still produced despite both timeouts.
    EXPECT_EQ(patroniStatusLines(parser),
              Lines({"||node1|leader|running|1|0|127.0.0.1:5499|0|unknown|0"}));
  }
}

}  // namespace
