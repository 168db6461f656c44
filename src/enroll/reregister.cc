#include "enroll/reregister.h"

#include <unistd.h>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/files.h"
#include "enroll/activation.h"
#include "enroll/state_files.h"

namespace {

bool knownPrefix(const std::string& id) {
  for (const char* prefix : {"srvB", "srvA", "srvC", "srvE"}) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

ReregisterSteps withDefaults(ReregisterSteps steps, const std::string& token_path) {
  if (!steps.enroll) {
    steps.enroll = [token_path](AgentState& st) { return activateEnterprise(st, token_path); };
  }
  if (!steps.hold_state_files) {
    steps.hold_state_files = [token_path] { return lockStateFiles(token_path); };
  }
  if (!steps.take_renewed_tokens) {
    steps.take_renewed_tokens = [token_path](AgentState& st) {
      return takeTokensEnrolledMeanwhile(st, token_path);
    };
  }
  return steps;
}

// The ingest reply's re-registration: the state file is deleted and the host
// enrolls as it did the first time; its lines belong to the Envio section.
Status reregisterAfterIngestReply(AgentState& st, const std::string& token_path,
                                  const ReregisterSteps& steps) {
  logWarn(st, "API",
          "⚠️ Server commanded to re-register. Deleting token and triggering re-registration...");
  // Held from the deletion until the new file is written: a run starting
  // meanwhile waits for these tokens instead of registering the host again.
  Result<FileLock> hold = steps.hold_state_files();
  if (!hold) logWarn(st, "State", hold.error().message + "; going on without the lock");
  // Runs that started together were refused the same old tokens; the first
  // to get here enrolls, the others take its tokens.
  if (steps.take_renewed_tokens(st)) {
    logInfo(st, "API", "Another run has just re-registered this server — using its tokens");
    return {};
  }
  if (!token_path.empty()) unlink(token_path.c_str());
  st.token_main.clear();
  st.token_back.clear();
  st.active_token = ActiveToken::kMain;
  if (Status enrolled = steps.enroll(st); !enrolled) {
    logError(st, "API", "Re-registration failed: " + enrolled.error().message);
    return failReported("re-registration failed: " + enrolled.error().message);
  }
  return {};
}

}  // namespace

Status reregister(AgentState& st, const std::string& token_path, ReregisterOrder order,
                  ReregisterSteps given) {
  ReregisterSteps steps = withDefaults(std::move(given), token_path);
  if (order == ReregisterOrder::kIngestReply) {
    return reregisterAfterIngestReply(st, token_path, steps);
  }
  sayRule(ConsoleTag::kRereg, "═", 72);
  say(ConsoleTag::kRereg, "Starting re-registration...");
  // Held from here until the new tokens are written: a run starting meanwhile
  // finds no tokens, waits, and takes these instead of enrolling on its own.
  Result<FileLock> hold = steps.hold_state_files();
  if (!hold) logWarn(st, "State", hold.error().message + "; going on without the lock");
  if (order == ReregisterOrder::kHealthCommand && steps.take_renewed_tokens(st)) {
    say(ConsoleTag::kRereg, "Another run has just re-registered this server — using its tokens");
    sayRule(ConsoleTag::kRereg, "═", 72);
    return {};
  }
  auto [id, id_region] = readIDFile(idPathFor(token_path));
  if (!id.empty()) {
    if (!knownPrefix(id)) {
      say(ConsoleTag::kRereg, fmt::format("WARNING: server_id '{}' has unexpected prefix", id));
    }
    say(ConsoleTag::kRereg, fmt::format("Server ID : {}", id));
    say(ConsoleTag::kRereg, fmt::format("Region    : {}", id_region));
  } else {
    say(ConsoleTag::kRereg, "No .id file found — running as first registration");
  }
  if (!readWholeFile(token_path)) {
    say(ConsoleTag::kRereg, "No TOML found — clean registration");
  } else {
    clearTokensInTOML(token_path);
    say(ConsoleTag::kRereg, "Tokens cleared from TOML");
  }
  if (!id_region.empty()) {
    st.region = id_region;
    say(ConsoleTag::kRereg, fmt::format("Using region from .id: {}", id_region));
  }
  if (Status activated = steps.enroll(st); !activated) {
    say(ConsoleTag::kRereg, fmt::format("❌ Re-registration failed: {}", activated.error().message));
    return failReported(activated.error().message);
  }
  hold = FileLock();  // sanitizeTOML takes its own turn
  sanitizeTOML(token_path);
  say(ConsoleTag::kRereg, "✅ Re-registration complete. Server is now orphan — claim in dashboard.");
  sayRule(ConsoleTag::kRereg, "═", 72);
  return {};
}
