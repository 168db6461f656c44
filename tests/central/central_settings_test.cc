// The service's settings file: every key a subcommand needs stops it at start
// with one line naming the key, before anything else happens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "central/central_service.h"

TEST(CentralSettingsTest, AMissingOrUnreadableKeyStopsTheStartNamingIt) {
  TempDir dir;
  writeTestFile(dir.file("cert.pem"), "x");
  std::string full = "listen = 127.0.0.1:0\ntls_cert = " + dir.file("cert.pem") + "\ntls_key = " +
                     dir.file("cert.pem") + "\nenvelope_passphrase = p\nrelease_dir = " + dir.path + "\n";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    writeTestFile(dir.file("central.conf"), c.settings, 0600);
    std::vector<std::string> args = {"-config", dir.file("central.conf")};
    args.insert(args.end(), c.command.begin(), c.command.end());
    BinaryRun r = runCentral(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  BinaryRun missing = runCentral({"-config", dir.file("none.conf"), "servers"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "pg_vardell_central: settings: open " + dir.file("none.conf") +
                             ": no such file or directory\n");
  BinaryRun usage = runCentral({"serve"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_TRUE(usage.err.starts_with("usage: pg_vardell_central -config PATH COMMAND\n"));
}
