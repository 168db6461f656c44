// The service's settings file: every key a subcommand needs stops it at start
// with one line naming the key, before anything else happens.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "central/central_service.h"

// Each case starts from one complete settings text and breaks it in one place, by leaving a key
// out or by adding a line, and the command has to end on its own with exactly that complaint. The
// complete text names no database and the test has no skip for a missing PostgreSQL, so each
// expected error has to come before one is needed.
TEST(CentralSettingsTest, AMissingOrUnreadableKeyStopsTheStartNamingIt) {
  TempDir dir;
  // The same file stands in for certificate and key, and its content is neither: these cases rely
  // on the settings being checked before the pair is loaded.
  writeTestFile(dir.file("cert.pem"), "x");
  std::string full = "listen = 127.0.0.1:0\ntls_cert = " + dir.file("cert.pem") + "\ntls_key = " +
                     dir.file("cert.pem") + "\nenvelope_passphrase = p\nrelease_dir = " + dir.path + "\n";
  // The space after the key ends the match, so leaving out one key cannot also drop a longer key
  // that begins the same way. Empty pieces from the split are skipped, which keeps blank lines out
  // of the result.
  auto without = [&](const std::string& key) {
    std::string out;
    for (const std::string& line : splitString(full, "\n")) {
      if (!line.empty() && !line.starts_with(key + " ")) out += line + "\n";
    }
    return out;
  };
  struct Case {
    std::string settings;
    std::vector<std::string> command;
    std::string err;
  };
  // A line appended to `full` may repeat a key already there, as with listen, and the case works
  // because the later line wins. Numbers sit just outside their range (0 for 1 to 256, 3651 for 1
  // to 3650) or are not whole numbers at all ("ten", "1y"). The first smtp_url case also sets
  // smtp_from, so that the scheme is the one thing left to complain about.
  const Case cases[] = {
      {without("listen"), {"serve"}, "pg_vardell_central: settings: listen is not set\n"},
      {without("tls_cert"), {"serve"}, "pg_vardell_central: settings: tls_cert is not set\n"},
      {without("tls_key") + "tls_key = " + dir.file("missing.pem") + "\n", {"serve"},
       "pg_vardell_central: settings: tls_key (" + dir.file("missing.pem") + ") cannot be read\n"},
      {without("envelope_passphrase"), {"serve"},
       "pg_vardell_central: settings: envelope_passphrase is not set\n"},
      {without("release_dir"), {"release", "f", "1"}, "pg_vardell_central: settings: release_dir is not set\n"},
      {full + "region = xx\n", {"serve"}, "pg_vardell_central: settings: region must be br, au, ca or eu\n"},
      {full + "workers = 0\n", {"serve"},
       "pg_vardell_central: settings: workers must be a whole number from 1 to 256\n"},
      {full + "listen = nowhere\n", {"serve"}, "pg_vardell_central: settings: listen must be host:port\n"},
      {full + "metrics_token = short-secret\n", {"serve"},
       "pg_vardell_central: settings: metrics_token must be at least 16 characters\n"},
      {full + "metrics_cache_s = -1\n", {"serve"},
       "pg_vardell_central: settings: metrics_cache_s must be a whole number from 0 to 3600\n"},
      {full + "metrics_over_http = true\n", {"serve"},
       "pg_vardell_central: settings: metrics_over_http must be yes or no\n"},
      {full + "signin_failures = 0\n", {"serve"},
       "pg_vardell_central: settings: signin_failures must be a whole number from 1 to 1000\n"},
      {full + "register_per_min = 0\n", {"serve"},
       "pg_vardell_central: settings: register_per_min must be a whole number from 1 to 100000\n"},
      {full + "associate_per_hour = ten\n", {"serve"},
       "pg_vardell_central: settings: associate_per_hour must be a whole number from 1 to 100000\n"},
      {full + "orphan_days = 3651\n", {"serve"},
       "pg_vardell_central: settings: orphan_days must be a whole number from 1 to 3650\n"},
      {full + "alert_eval_s = 0\n", {"serve"},
       "pg_vardell_central: settings: alert_eval_s must be a whole number from 1 to 3600\n"},
      {full + "alert_retention_days = 1y\n", {"serve"},
       "pg_vardell_central: settings: alert_retention_days must be a whole number from 1 to 3650\n"},
      {full + "alertmanager_urls = http://127.0.0.1:9093, 127.0.0.1:9094\n", {"serve"},
       "pg_vardell_central: settings: alertmanager_urls must be comma-separated http:// or https:// base URLs\n"},
      {full + "smtp_url = mail.example.com:587\nsmtp_from = a@example.com\n", {"serve"},
       "pg_vardell_central: settings: smtp_url must start with smtp:// or smtps://\n"},
      {full + "smtp_url = smtp://127.0.0.1:587\n", {"serve"}, "pg_vardell_central: settings: smtp_from is not set\n"},
      {full + "notify_allow_private = sometimes\n", {"serve"},
       "pg_vardell_central: settings: notify_allow_private must be yes or no\n"},
  };
  // The cases share one file, rewritten each time with mode 0600: it holds the passphrase, and a
  // mode open to group or others would add a warning to the error text compared below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    writeTestFile(dir.file("central.conf"), c.settings, 0600);
    std::vector<std::string> args = {"-config", dir.file("central.conf")};
    args.insert(args.end(), c.command.begin(), c.command.end());
    BinaryRun r = runCentral(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // The service announces its listening addresses on standard output, so an empty one also shows
    // that serve did not get that far.
    EXPECT_EQ(r.out, "");
  }
  BinaryRun missing = runCentral({"-config", dir.file("none.conf"), "servers"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pg_vardell_central: settings: open " + dir.file("none.conf") +
                             ": no such file or directory\n");
  // Without -config the status is 2 rather than 1, which tells a wrong command line from wrong
  // settings. Only the first line of the usage text is pinned, so the rest can change freely.
  BinaryRun usage = runCentral({"serve"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.err.starts_with("usage: pg_vardell_central -config PATH COMMAND\n"));
}

// Mistakes no key's check can see, each told at start: a settings file
// others can read holding the passphrase (a warning), and an instance whose
// passphrase or build does not fit the database it is pointed at (it
// refuses to start rather than refuse every upload or misread the schema).
TEST(CentralSettingsTest, MistakesAgainstTheDatabaseAreToldAtStart) {
  // This has to come before the database is made, since TestDatabase throws from its constructor
  // when psql fails.
  if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  TestDatabase db;
  TestCertificates certs;
  // Its constructor runs init-db, which ties the database to the shared passphrase, and then
  // serves until the end of the test. Being declared after `db` and `certs`, it is stopped before
  // either of them goes away.
  CentralService first(db, certs);
  const std::string settings = readTestFile(first.config());
  TempDir dir;
  const std::string config = dir.file("second.conf");
  // A serve that starts would run on: it is stopped after a while and fails the case.
  auto run = [&](const std::string& text, mode_t mode, const std::string& command) {
    writeTestFile(config, text, mode);
    ProcessOptions options;
    options.stderr_mode = StderrMode::kCapture;
    options.timeout = std::chrono::seconds(20);
    auto r = spawnAndWait({centralBinaryPath(), "-config", config, command}, options);
    // A program that could not be run gives an empty output, which fails the case because each one
    // expects some error text.
    return r ? *r : ProcessOutput{};
  };
  // The copied settings already hold the shared passphrase; the appended line replaces it.
  const std::string other = settings + "envelope_passphrase = another passphrase of this operator\n";
  const std::string mismatch =
      "envelope_passphrase is not the one this database was set up with: "
      "every instance on one database must use the same passphrase\n";
  struct Case {
    const char* what;
    std::string settings;
    mode_t mode;
    std::string command;
    int status;
    std::string err;
  };
  // The readable file is only warned about, so its command still ends with 0. The mismatch cases
  // use mode 0600 to keep that warning out of their text, and init-db puts its own name before the
  // message.
  const Case cases[] = {
      {"passphrase readable by others", settings, 0644, "servers", 0,
       "pg_vardell_central: warning: " + config +
           " holds envelope_passphrase and is readable by group or others (mode 0644); chmod 600 it\n"},
      {"another passphrase: serve", other, 0600, "serve", 1, "pg_vardell_central: " + mismatch},
      {"another passphrase: init-db", other, 0600, "init-db", 1, "pg_vardell_central: init-db: " + mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOutput r = run(c.settings, c.mode, c.command);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // The refused init-db must not have stored a second check beside the one made by the first
  // service.
  EXPECT_EQ(db.query("SELECT count(*) FROM envelope_key_check"), "1");

  // A newer build migrated the database: this one does not serve it.
  std::string known = db.query("SELECT max(version) FROM schema_migrations");
  // The highest real version is read before this row goes in, otherwise it would come back as 999.
  // No table changes: the row alone makes the schema look newer.
  db.query("INSERT INTO schema_migrations (version, name) VALUES (999, '0999_of_a_newer_build')");
  ProcessOutput newer = run(settings, 0600, "serve");
  EXPECT_FALSE(newer.timed_out);
  EXPECT_EQ(newer.exit_status, 1);
  // The build's own version comes from the database and not from a constant, so adding a migration
  // does not break this test.
  EXPECT_EQ(newer.err,
            "pg_vardell_central: the database schema is version 999, newer than this build knows (" + known +
                "): run the pg_vardell_central that migrated it\n");
}
