#include "control/commands.h"

#include <fmt/format.h>

#include "agent/console.h"
#include "base/text.h"
#include "control/self_update.h"
#include "enroll/reregister.h"
#include "protocol/messages.h"

namespace {

void printSuspended() {
  std::string rule = ruleOf("═", 60);
  printText("\n" + rule + "\n  SERVER SUSPENDED BY CENTRAL\n" + rule + "\n\n" +
            "This server has been suspended. Contact your administrator.\n" + rule + "\n\n");
}

}  // namespace

std::optional<int> processCommand(AgentState& st, ServerCommand command, std::string_view word) {
  switch (command) {
    case ServerCommand::kNone:
      break;
    case ServerCommand::kFull:
      say(ConsoleTag::kCommand, "Full collection forced (not implemented yet)");
      break;
    case ServerCommand::kRotate:
      say(ConsoleTag::kCommand, "Rotating to token_back");
      if (st.token_back.empty()) {
        say(ConsoleTag::kCommand, "ERROR: token_back not available");
      } else {
        st.active_token = ActiveToken::kBack;  // this run only; the next run starts on token_main
        say(ConsoleTag::kCommand, "Token rotated successfully");
      }
      break;
    case ServerCommand::kUpdate:
    // An installed update serves the next run; this one goes on as it is.
      (void)doSelfUpdate(st, ConsoleTag::kCommand);
      break;
    case ServerCommand::kProfile:
      say(ConsoleTag::kCommand, "pg_profile upload requested by central");
      break;
    case ServerCommand::kSuspend:
      printSuspended();
      return 0;
    case ServerCommand::kReconfig:
      say(ConsoleTag::kCommand, "Config reload requested (not implemented yet)");
      break;
    case ServerCommand::kReregister:
      // It prints its own outcome; a host left without tokens must not go on.
      if (!reregister(st, getTokenPath(), ReregisterOrder::kHealthCommand)) return 1;
      break;
    case ServerCommand::kUnknown:
      say(ConsoleTag::kCommand, fmt::format("Unknown command: {}", peerText(word)));
      break;
  }
  return std::nullopt;
}
