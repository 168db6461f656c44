#include "agent/startup.h"

#include <cstdlib>

#include "base/files.h"
#include "base/settings.h"
#include "base/text.h"
#include "agent/console.h"

bool getEnvBool(const char* name, bool fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return toLower(v) == "true" || std::string(v) == "1";
}

std::string initStartup(AgentState& st) {
  const char* config = getenv("CONFIG_FILE");
  st.config_file = (config && *config) ? config : "pg_vardell.onconfig";
  st.local_only = getEnvBool("LOCAL_ONLY", false);
  st.send_to_api = getEnvBool("SEND_TO_API", true);
  if (!isTerminal()) {
    st.color_red = st.color_green = st.color_yellow = st.color_cyan = st.color_reset = "";
  }
  // Test seam: a fixture tree standing in for /proc, /sys and /etc.
  if (const char* root = getenv("PG_VARDELL_TEST_HOST_ROOT"); root && *root) st.host_root = root;
  auto settings = loadSettings(executableDir() + "/" + kSettingsFileName);
  if (!settings) return settings.error().message;
  st.settings = std::move(*settings);
  return "";
}
