/*
 * Feeds argument lists to the option parser and checks the resulting options, the arguments left
 * over, and the outcome with its exact error text.
 */
#include "cmd/options.h"

#include <gtest/gtest.h>

TEST(OptionsTest, AcceptedForms) {
  // One dash or two mean the same, and a value follows either "=" or as the next argument. Parsing
  // stops at "rest", the first argument that is no option, so -email after it stays unparsed and
  // email keeps its default.
  auto p = parseOptions({"--freq=05m", "-local-only", "-v=true", "-psql-path", "/x/psql",
                         "-internal=F", "rest", "-email", "a"},
                        Options{});
  ASSERT_EQ(p.outcome, ParseOutcome::kOk);
  EXPECT_EQ(p.options.freq, "05m");
  EXPECT_TRUE(p.options.local_only);
  EXPECT_TRUE(p.options.verbose);
  EXPECT_FALSE(p.options.internal);
  EXPECT_EQ(p.options.psql_path, "/x/psql");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-email", "a"}));
  EXPECT_EQ(p.options.email, "");
}

TEST(OptionsTest, DoubleDashEndsOptionsAndValuesMayLookLikeFlags) {
  // -freq takes the next argument whatever it looks like, so the first -v is its value. The "--"
  // itself is dropped from the rest.
  auto p = parseOptions({"-freq", "-v", "--", "-v"}, Options{});
  ASSERT_EQ(p.outcome, ParseOutcome::kOk);
  EXPECT_EQ(p.options.freq, "-v");
  EXPECT_FALSE(p.options.verbose);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-v"}));
}

TEST(OptionsTest, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) {
    auto p = parseOptions({std::string("-local-only=") + t}, Options{});
    EXPECT_TRUE(p.options.local_only) << t;
  }
  Options on;
  // Starting from true shows that the argument, not the default, makes the option false.
  on.local_only = true;
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) {
    auto p = parseOptions({std::string("-local-only=") + f}, on);
    EXPECT_FALSE(p.options.local_only) << f;
  }
}

TEST(OptionsTest, Errors) {
  // Messages name an option with one dash however it was typed: "--freq" is reported as "-freq".
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    const char* error;
  } cases[] = {
      {{"-nope"}, ParseOutcome::kRejected, "flag provided but not defined: -nope"},
      {{"--freq"}, ParseOutcome::kRejected, "flag needs an argument: -freq"},
      {{"-v=yes"}, ParseOutcome::kRejected, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---x"}, ParseOutcome::kRejected, "bad flag syntax: ---x"},
      {{"-=x"}, ParseOutcome::kRejected, "bad flag syntax: -=x"},
      {{"-h"}, ParseOutcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    auto p = parseOptions(c.args, Options{});
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
}
