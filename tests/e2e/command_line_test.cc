// The built binary's command line: help screen, parser errors, exit statuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace {

// The version number is written out both here and in kHelp, so a new version means changing both
// constants. The product name is in capitals only in the banner.
const std::string kBanner =
    "\n[INFO] Starting " + std::string(84, '=') +
    "\n       TARVEX v3.13.249 - PostgreSQL Metrics Collector\n\n";

// The whole screen is compared byte for byte, so a new option, a changed default or a moved column
// must be repeated here.
const std::string kHelp =
    "Tarvex v3.13.249 - PostgreSQL Metrics Collector\n"
    "\n"
    "Usage: pg_vardell [options]\n"
    "\n"
    "Options:\n"
    "  -freq string   Collection frequency (default \"03m\")\n"
    "                 Examples: 01m, 03m, 05m, 10m, 30m, 01h\n"
    "  -local-only    Local collection only, no API send\n"
    "  -internal      Use internal VPC IP instead of external URL\n"
    "  -psql-path     Path to psql binary (auto-detect if not specified)\n"
    "  -email string  Associate agent with email (claim ownership)\n"
    "  -region string Region: br, au, ca, eu (asked interactively on first run)\n"
    "  -update        Download and install latest version now\n"
    "  -source string Custom download URL (use with -update)\n"
    "  -reregister    Force re-registration (clears tokens, preserves server ID)\n"
    "  -v             Verbose output\n"
    "  -help          Show this help message\n"
    "\n"
    "Environment Variables:\n"
    "  language       Display language (es,pt,fr,de,it,ru,tr,pl,zh,ar,ja,ko,en)\n"
    "\n"
    "Note: PostgreSQL connection must be configured via environment\n"
    "      variables (PGHOST, PGPORT, etc.) or .pgpass file\n";

}  // namespace

TEST(CommandLineTest, HelpAndParserErrors) {
  // args must not be empty, since its first element labels the failure messages. Status 0 means
  // that help was asked for and 2 that the command line was rejected; err is the complete standard
  // error. The --help case also carries the unknown region xx, which must not turn it into an
  // error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-help"}, 0, ""},
      {{"--help", "-freq", "05m", "-region", "xx"}, 0, ""},
      {{"-h"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"-freq"}, 2, "flag needs an argument: -freq\n"},
      {{"-local-only=maybe"}, 2, "invalid boolean value \"maybe\" for -local-only: parse error\n"},
      {{"---freq"}, 2, "bad flag syntax: ---freq\n"},
      {{"-freq", "05m", "now"}, 2, "Error: unknown argument(s): [now]\n\n"},
      {{"foo", "bar"}, 2, "Error: unknown argument(s): [foo bar]\n\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a new directory, so a file left by one case cannot affect the check in
    // another.
    TempDir dir;
    BinaryRun r = runBinary(c.args, dir.path);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    // Rejected command lines print the same banner and help on standard output; only the reason
    // goes to standard error.
    EXPECT_EQ(r.out, kBanner + kHelp) << c.args[0];
    // -help never creates the configuration file or any state file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vardell.onconfig")));
  }
}
