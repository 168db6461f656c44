/*
 * Loads the tokens of an enrolled host from the state file into the shared AgentState, while
 * registering, associating and re-registering only report that this build cannot do them. A state
 * file that cannot be read leads to activateEnterprise.
 */
#include "enroll/enrollment.h"

#include "agent/console.h"
#include "base/files.h"

Status checkOrActivate(AgentState& st) {
  auto text = readWholeFile(getTokenPath());
  if (!text) {
    auto activated = activateEnterprise(st);
    if (!activated) printText(activated.error().message + "\n");
    return activated;
  }
  StateLineValues v = parseStateLines(*text);
  if (v.token_main) st.token_main = *v.token_main;
  if (v.token_back) st.token_back = *v.token_back;
  if (v.server_id_ext) st.server_id_ext = *v.server_id_ext;
  if (v.region) st.region = *v.region;
  // Keys absent from the file left st as it was, so this fails only when neither source supplied a
  // token.
  if (st.token_main.empty() && st.token_back.empty()) {
    std::string reason = "ERROR: Config file has invalid or corrupted format";
    printText(reason + "\n");
    return fail(reason);
  }
  return {};
}

Status activateEnterprise(AgentState&) {
  return fail("registration is not available in this build");
}

Status associateAgent(AgentState&, const std::string&, const std::string&) {
  return fail("association is not available in this build");
}

void doReregister(AgentState&) {
  printText("[REREG] Re-registration is not available in this build\n");
}
