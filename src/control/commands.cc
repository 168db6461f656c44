#include "control/commands.h"

#include <fmt/format.h>

#include "agent/console.h"
#include "base/text.h"
#include "control/self_update.h"
#include "enroll/reregister.h"

namespace {

void printSuspended() {
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "═";
  printText("\n" + rule + "\n  SERVER SUSPENDED BY CENTRAL\n" + rule + "\n\n" +
            "This server has been suspended. Contact your administrator.\n" + rule + "\n\n");
}

}  // namespace

std::optional<int> processCommand(AgentState& st, const std::string& command) {
  if (command == "full") {
    printText("[CMD] Full collection forced (not implemented yet)\n");
  } else if (command == "rotate") {
    printText("[CMD] Rotating to token_back\n");
    if (st.token_back.empty()) {
      printText("[CMD] ERROR: token_back not available\n");
    } else {
      st.active_token = 2;  // this run only; the next run starts on token_main
      printText("[CMD] Token rotated successfully\n");
    }
  } else if (command == "update") {
    // An installed update serves the next run; this one goes on as it is.
    (void)doSelfUpdate(st, "[CMD]");
  } else if (command == "profile") {
    printText("[CMD] pg_profile upload requested by central\n");
  } else if (command == "suspend") {
    printSuspended();
    return 0;
  } else if (command == "reconfig") {
    printText("[CMD] Config reload requested (not implemented yet)\n");
  } else if (command == "reregister") {
    // It prints its own outcome; a host left without tokens must not go on.
    if (!reregister(st, getTokenPath(), ReregisterOrder::kCentral)) return 1;
  } else {
    printText(fmt::format("[CMD] Unknown command: {}\n", peerText(command)));
  }
  return std::nullopt;
}
