#pragma once
// The command-line parser: one or two dashes, "-x=v" or "-x v" for strings,
// bare or "-x=bool" for booleans, stop at the first non-option or "--".

#include <string>
#include <vector>

struct Options {
  std::string freq = "03m";
  bool local_only = false;
  bool internal = false;
  std::string psql_path;
  bool verbose = false;
  bool help = false;
  std::string email;
  std::string region;
  bool update = false;
  std::string source;
  bool reregister = false;
};

enum class ParseOutcome {
  kOk,         // options parsed; `rest` holds what follows them
  kHelp,       // bare -h: show help, exit 0
  kRejected,   // `error` holds the complaint; exit 2
};

struct ParsedOptions {
  ParseOutcome outcome = ParseOutcome::kOk;
  Options options;
  std::vector<std::string> rest;
  std::string error;
};

// Parses args (without the program name); `defaults` supplies the starting
// values (-local-only defaults to LOCAL_ONLY).
ParsedOptions parseOptions(const std::vector<std::string>& args, const Options& defaults);

// The help screen text.
std::string helpText();
