/*
 * Covers the two sources of configuration: environment variables, which initStartup copies into an
 * AgentState, and key = value text, which becomes a settings map. The variables have to be in
 * place before initStartup runs, since the state is filled during that call.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include "base/settings.h"
#include "test_support.h"

TEST(StartupTest, GetEnvBool) {
  struct Case {
    const char* value;  // nullptr: unset
    bool fallback;
    bool expected;
  } cases[] = {
      {nullptr, true, true}, {"", true, true},       {"yes", true, false}, {"TRUE", false, true},
      {"1", false, true},    {" true", false, false}, {"tRuE", false, true}, {"0", true, false},
  };
  // Only "1" and "true" in either letter case mean true. An empty value counts as unset and gives
  // the fallback, while " true" is not trimmed and gives false.
  for (const Case& c : cases) {
    std::string v = c.value ? c.value : "";
    ScopedEnv env("VARDELL_TEST_BOOL", c.value ? &v : nullptr);
    EXPECT_EQ(getEnvBool("VARDELL_TEST_BOOL", c.fallback), c.expected) << (c.value ? c.value : "unset");
  }
}

TEST(StartupTest, EnvironmentFillsTheState) {
  ScopedEnv cfg("CONFIG_FILE", std::string("/tmp/x.onconfig"));
  ScopedEnv local("LOCAL_ONLY", std::string("True"));
  ScopedEnv send("SEND_TO_API", std::string("yes"));
  AgentState st;
  (void)initStartup(st);
  EXPECT_EQ(st.config_file, "/tmp/x.onconfig");
  EXPECT_TRUE(st.local_only);
  // "yes" is not a true value here, so it switches sending off.
  EXPECT_FALSE(st.send_to_api);
  // Test output is never a terminal here, so the colours are gone.
  EXPECT_EQ(st.color_green, "");
  EXPECT_EQ(st.color_reset, "");

  ScopedEnv no_cfg("CONFIG_FILE", nullptr);
  AgentState fresh;
  (void)initStartup(fresh);
  EXPECT_EQ(fresh.config_file, "pg_vardell.onconfig");
}

TEST(SettingsTest, ParsesKeyValueLines) {
  auto s = parseSettings("# deployment\n backup_host = db01 \n\nempty =\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get("backup_host"), "db01");
  EXPECT_EQ(s->get("empty", "x"), "");
  EXPECT_EQ(s->get("absent", "fallback"), "fallback");
  // One bad line fails the whole text, and lines count from 1.
  auto bad = parseSettings("ok = 1\nno equals sign\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "line 2: expected key = value");
  TempDir dir;
  auto missing = loadSettings(dir.file("pg_vardell.conf"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->values.empty());
}
