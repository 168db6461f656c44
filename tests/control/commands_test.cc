// Command words from the central service, matched exactly, with what the
// operator sees and what changes for the rest of the run.

#include <gtest/gtest.h>

#include <string>

#include "control/commands.h"

namespace {

// Feeds one command word to processCommand on a fresh AgentState and gathers what came of it: the
// text printed, the number of the token left active, and the exit status if there is one. run()
// does this and the tests compare the fields. An empty exit_status means the agent carries on; a
// held value ends the run with that status.
struct Ran {
  std::optional<int> exit_status;
  std::string out;
  int active_token = 0;
};

Ran run(const std::string& command, const std::string& token_back = "back-token") {
  AgentState st;
  st.token_main = "main-token";
  st.token_back = token_back;
  testing::internal::CaptureStdout();
  Ran r;
  r.exit_status = processCommand(st, parseServerCommand(command), command);
  // Reading the capture also ends it. gtest allows one stdout capture at a time, so the next run()
  // depends on this call.
  r.out = testing::internal::GetCapturedStdout();
  r.active_token = tokenNumber(st.active_token);
  return r;
}

TEST(CommandsTest, WordsWithoutExchangesPrintTheirLinesAndGoOn) {
  struct Case {
    const char* command;
    const char* out;
    int active_token;
  };
  // A capital letter, a leading space or a trailing newline each makes a word unknown. Control
  // bytes are echoed as text such as \x1b, so they reach the terminal as plain characters.
  const Case cases[] = {
      {"full", "[CMD] Full collection forced (not implemented yet)\n", 1},
      {"reconfig", "[CMD] Config reload requested (not implemented yet)\n", 1},
      {"profile", "[CMD] pg_profile upload requested by central\n", 1},
      {"rotate", "[CMD] Rotating to token_back\n[CMD] Token rotated successfully\n", 2},
      {"ROTATE", "[CMD] Unknown command: ROTATE\n", 1},
      {" rotate", "[CMD] Unknown command:  rotate\n", 1},
      {"rotate\n", "[CMD] Unknown command: rotate\\x0a\n", 1},
      {"\x1b]0;owned\x07\x1b[2J", "[CMD] Unknown command: \\x1b]0;owned\\x07\\x1b[2J\n", 1},
      {"Suspend", "[CMD] Unknown command: Suspend\n", 1},
      {"restart", "[CMD] Unknown command: restart\n", 1},
  };
  for (const Case& c : cases) {
    Ran r = run(c.command);
    EXPECT_EQ(r.out, c.out) << c.command;
    EXPECT_EQ(r.active_token, c.active_token) << c.command;
    EXPECT_FALSE(r.exit_status.has_value()) << c.command;
  }
}

TEST(CommandsTest, RotateWithoutBackupTokenKeepsThePrimary) {
  Ran r = run("rotate", "");
  EXPECT_EQ(r.out, "[CMD] Rotating to token_back\n[CMD] ERROR: token_back not available\n");
  EXPECT_EQ(r.active_token, 1);
  EXPECT_FALSE(r.exit_status.has_value());
}

TEST(CommandsTest, SuspendEndsTheRunWithStatusZero) {
  Ran r = run("suspend");
  std::string rule;
  // The character takes three bytes in UTF-8, so the rule is built by appending strings.
  for (int i = 0; i < 60; ++i) rule += "═";
  EXPECT_EQ(r.out, "\n" + rule + "\n  SERVER SUSPENDED BY CENTRAL\n" + rule +
                       "\n\nThis server has been suspended. Contact your administrator.\n" + rule +
                       "\n\n");
  EXPECT_EQ(r.exit_status, 0);
}

}  // namespace
