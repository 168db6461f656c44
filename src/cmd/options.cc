/*
 * Parses the command line against a single table of flags and builds the help text. parseOptions
 * starts from the caller's defaults, looks each name up with findFlag and writes the value through
 * the member pointer of the table entry. It stops at the first error, at -h, or where the options
 * end, and leaves the remaining arguments in `rest` for the caller to judge.
 */
#include "cmd/options.h"

#include <fmt/format.h>

#include "base/text.h"
#include "agent/state.h"

namespace {

// Exactly one of the two member pointers is set, and it decides the flag's type. parseOptions
// tests `boolean` first and otherwise writes through `text` unchecked, so an entry with neither
// would break it.
struct FlagDef {
  const char* name;
  bool Options::*boolean;
  std::string Options::*text;
};

constexpr FlagDef kFlags[] = {
    {"freq", nullptr, &Options::freq},
    {"local-only", &Options::local_only, nullptr},
    {"internal", &Options::internal, nullptr},
    {"psql-path", nullptr, &Options::psql_path},
    {"v", &Options::verbose, nullptr},
    {"help", &Options::help, nullptr},
    {"email", nullptr, &Options::email},
    {"region", nullptr, &Options::region},
    {"update", &Options::update, nullptr},
    {"source", nullptr, &Options::source},
    {"reregister", &Options::reregister, nullptr},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The accepted boolean spellings; false when `text` is none of them.
bool parseBool(std::string_view text, bool& value) {
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) {
    // The comma operator sets `value` and then returns true. `value` is left alone when no
    // spelling matches.
    if (text == t) return value = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (text == f) return value = false, true;
  }
  return false;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args, const Options& defaults) {
  ParsedOptions parsed;
  parsed.options = defaults;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option, so it ends parsing and stays in `rest`; "--" ends
    // it too but is consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.outcome = ParseOutcome::kRejected;
      parsed.error = fmt::format("bad flag syntax: {}", arg);
      return parsed;
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so a value may contain further ones. "-freq=" counts as having a
    // value, the empty one.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* flag = findFlag(name);
    if (flag == nullptr) {
      // -h is not in the table and ends parsing at once. -help is an ordinary boolean, so parsing
      // goes on and a later bad flag still wins.
      if (name == "h") {
        parsed.outcome = ParseOutcome::kHelp;
        return parsed;
      }
      parsed.outcome = ParseOutcome::kRejected;
      parsed.error = fmt::format("flag provided but not defined: -{}", name);
      return parsed;
    }
    // A boolean never takes the next argument: in "-v false" the flag becomes true and "false"
    // ends the options as the first of `rest`.
    if (flag->boolean) {
      bool b = true;
      if (has_value && !parseBool(value, b)) {
        parsed.outcome = ParseOutcome::kRejected;
        parsed.error =
            fmt::format("invalid boolean value {} for -{}: parse error", quoteText(value), name);
        return parsed;
      }
      parsed.options.*(flag->boolean) = b;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        parsed.outcome = ParseOutcome::kRejected;
        parsed.error = fmt::format("flag needs an argument: -{}", name);
        return parsed;
      }
      // The next argument is taken whatever it looks like, so "-freq -v" sets the frequency to
      // "-v".
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value.
    parsed.options.*(flag->text) = value;
  }
  parsed.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return parsed;
}

// The flags and the default frequency are written out by hand here, so a change to kFlags or to
// the default in Options must be repeated in this text.
std::string helpText() {
  std::string s = fmt::format("Tarvex v{} - PostgreSQL Metrics Collector\n", kAgentVersion);
  for (const char* line : {
           "\nUsage: pg_vardell [options]",
           "\nOptions:",
           "  -freq string   Collection frequency (default \"03m\")",
           "                 Examples: 01m, 03m, 05m, 10m, 30m, 01h",
           "  -local-only    Local collection only, no API send",
           "  -internal      Use internal VPC IP instead of external URL",
           "  -psql-path     Path to psql binary (auto-detect if not specified)",
           "  -email string  Associate agent with email (claim ownership)",
           "  -region string Region: br, au, ca, eu (asked interactively on first run)",
           "  -update        Download and install latest version now",
           "  -source string Custom download URL (use with -update)",
           "  -reregister    Force re-registration (clears tokens, preserves server ID)",
           "  -v             Verbose output",
           "  -help          Show this help message",
           "\nEnvironment Variables:",
           "  language       Display language (es,pt,fr,de,it,ru,tr,pl,zh,ar,ja,ko,en)",
           "\nNote: PostgreSQL connection must be configured via environment",
           "      variables (PGHOST, PGPORT, etc.) or .pgpass file",
       }) {
    s += line;
    s += '\n';
  }
  return s;
}
