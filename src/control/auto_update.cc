#include "control/auto_update.h"

#include <fmt/format.h>

#include "agent/console.h"
#include "base/http.h"
#include "base/text.h"
#include "control/self_update.h"
#include "enroll/regions.h"
#include "enroll/state_files.h"

bool updateCheckDue(std::chrono::sys_seconds last, std::chrono::sys_seconds now) {
  return last <= now - std::chrono::hours(24);  // no overflow for a stamp long past
}

void checkVersionAndUpdate(AgentState& st) {
  if (!readAutoUpdateFromTOML()) return;
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(st.env->wallNow());
  if (!updateCheckDue(readLastUpdateCheckFromTOML(), now)) return;
  std::string base_url = downloadURL(currentRegion(st));
  if (base_url.empty()) return;
  HttpExchange probe = httpExchange("GET", base_url + ".version", {}, "", kVersionProbeTimeLimit);
  if (!probe.headers_received) return;
  // Whatever the status, and even when the body broke off, the text that came is the version.
  std::string published = trimSpace(probe.reply.body);
  updateLastUpdateCheckInTOML(now.time_since_epoch().count(), getTokenPath());
  if (published.empty() || published == kAgentVersion) return;
  say(ConsoleTag::kAutoUpdate, fmt::format("Nova versao disponivel: {} (atual: {})",
                        peerText(published), kAgentVersion));
  (void)doSelfUpdate(st, ConsoleTag::kUpdate);  // a new build serves the next run
}
