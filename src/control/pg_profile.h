#pragma once
// The one-off description of the PostgreSQL server that the central service
// asks for with the "profile" command.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/state.h"
#include "base/error.h"
#include "collect/collector.h"

// How one profile member is taken from its query's lines.
enum class ProfileShape {
  kFirstLine,         // the first line as text
  kAllLines,          // every line, as an array of texts
  kNonZeroCount,      // the first line, left out when it is exactly "0"
  kPresentFlag,       // true when the query returned a line; never false
  kEnabledCommand,    // the first line, left out when empty or "(disabled)"
};

// What one profile query answered, under the member key or setting name.
struct ProfileAnswer {
  std::string key;
  Result<Lines> lines;
};

// Every answer of one profile collection, in the order the queries ran.
struct ProfileAnswers {
  std::vector<ProfileAnswer> members;
  std::vector<ProfileAnswer> settings_first;   // decide whether "settings" is kept
  std::vector<ProfileAnswer> settings_second;  // join "settings" only when it is kept
};

// Runs the profile queries one after another through the psql runner.
ProfileAnswers queryPgProfile(AgentState& st);

// Builds the profile object from the answers: a failed or empty query leaves
// its member out; members are ordered by key.
nlohmann::json assemblePgProfile(const ProfileAnswers& answers);

// The profile of the server reached in this run; an empty object when
// PostgreSQL is not available.
nlohmann::json collectPgProfile(AgentState& st);

// The request body: {"pg_profile": profile}.
std::string pgProfileBody(const nlohmann::json& profile);

// Posts the profile to the region's profile address with the primary token.
// Best effort: prints the 200 line, or the failure with -v, nothing else.
void sendPgProfile(AgentState& st);
