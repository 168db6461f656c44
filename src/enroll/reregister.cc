#include "enroll/reregister.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "agent/console.h"
#include "base/files.h"
#include "enroll/activation.h"
#include "enroll/state_files.h"

namespace {

std::string ruleLine() {
  std::string line = "[REREG] ";
  for (int i = 0; i < 72; ++i) line += "═";
  return line + "\n";
}

bool knownPrefix(const std::string& id) {
  for (const char* prefix : {"srvB", "srvA", "srvC", "srvE"}) {
    if (id.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Status reregister(AgentState& st, const std::string& token_path, ReregisterOrder order) {
  printText(ruleLine());
  printText("[REREG] Starting re-registration...\n");
  // Held from here until the new tokens are written: a run starting meanwhile
  // finds no tokens, waits, and takes these instead of enrolling on its own.
  Result<FileLock> hold = lockStateFiles(token_path);
  if (!hold) logWarn(st, "State", hold.error().message + "; going on without the lock");
  if (order == ReregisterOrder::kCentral && takeTokensEnrolledMeanwhile(st, token_path)) {
    printText("[REREG] Another run has just re-registered this server — using its tokens\n");
    printText(ruleLine());
    return {};
  }
  auto [id, id_region] = readIDFile(idPathFor(token_path));
  if (!id.empty()) {
    if (!knownPrefix(id)) {
      printText(fmt::format("[REREG] WARNING: server_id '{}' has unexpected prefix\n", id));
    }
    printText(fmt::format("[REREG] Server ID : {}\n", id));
    printText(fmt::format("[REREG] Region    : {}\n", id_region));
  } else {
    printText("[REREG] No .id file found — running as first registration\n");
  }
  if (!readWholeFile(token_path)) {
    printText("[REREG] No TOML found — clean registration\n");
  } else {
    clearTokensInTOML(token_path);
    printText("[REREG] Tokens cleared from TOML\n");
  }
  if (!id_region.empty()) {
    st.region = id_region;
    printText(fmt::format("[REREG] Using region from .id: {}\n", id_region));
  }
  if (Status activated = activateEnterprise(st, token_path); !activated) {
    printText(fmt::format("[REREG] ❌ Re-registration failed: {}\n", activated.error().message));
    return activated;
  }
  hold = FileLock();  // sanitizeTOML takes its own turn
  sanitizeTOML(token_path);
  printText("[REREG] ✅ Re-registration complete. Server is now orphan — claim in dashboard.\n");
  printText(ruleLine());
  return {};
}

void doReregister(AgentState& st) {
  if (!reregister(st)) {
    fflush(stdout);
    std::exit(1);
  }
}
