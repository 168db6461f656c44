/*
 * Turns the JSON replies of two local REST endpoints into pipe-separated metric lines. Each
 * collector passes the fixed base address and time limit to a fetching function, which makes one
 * GET, maps a transport failure to a marker line and otherwise hands the body to a parser. The
 * parsers read fields through small typed helpers that fall back to a default, so a missing or
 * mistyped field still keeps its column. Failures travel as ordinary lines, so the collectors
 * themselves return no error.
 */
#include "metrics/patroni_api.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.h"

namespace {

using nlohmann::json;

// Member `key` of an object as text; "" when missing or not a string.
std::string textOf(const json& obj, const char* key) {
  // The type is tested before get, because get<std::string> throws on a number or null.
  auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : "";
}

// Member `key` as an integer, fractions truncated; 0 when missing or not a number.
int64_t integerOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // Integers skip the double path below, since a double holds whole numbers exactly only up to
  // 2^53.
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = std::trunc(it->get<double>());
  // Casting an out-of-range double is undefined, so the range is checked first. The largest
  // int64_t rounds up to 2^63 as a double, hence >= and not >. For example, 12.9 gives 12, -12.9
  // gives -12 and 1e19 gives 0.
  if (!std::isfinite(d) || d <= static_cast<double>(std::numeric_limits<int64_t>::min()) ||
      d >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    return 0;
  }
  return static_cast<int64_t>(d);
}

// Member `key` as a boolean; false when missing or not a boolean.
bool flagOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The object member `key`, or an empty object.
json objectOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  // Returns a copy, so callers can look up keys in the result without testing whether the member
  // was there.
  return (it != obj.end() && it->is_object()) ? *it : json::object();
}

const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace

Lines parsePatroniClusterReply(std::string_view body) {
  // The false argument turns parse exceptions off: malformed or empty text comes back as a
  // discarded value, tested next.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {"ha_patroni_api_cluster_json_error"};
  auto members = doc.find("members");
  if (members == doc.end() || !members->is_array() || members->empty()) {
    return {"ha_patroni_api_cluster_no_members"};
  }
  Lines lines;
  for (const json& m : *members) {
    if (!m.is_object()) continue;
    // Ten columns in fixed order. A member with just name "a", role "replica" and port 5432 prints
    // as a|replica||||5432|0|false|0|false. nosync is nested under tags, and a member without tags
    // reads as false.
    lines.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", textOf(m, "name"),
                                textOf(m, "role"), textOf(m, "state"), textOf(m, "api_url"),
                                textOf(m, "host"), integerOf(m, "port"), integerOf(m, "timeline"),
                                boolText(flagOf(m, "pending_restart")), integerOf(m, "lag"),
                                boolText(flagOf(objectOf(m, "tags"), "nosync"))));
  }
  return lines;
}

Lines parsePatroniInstanceReply(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {"ha_patroni_api_patroni_json_error"};
  // The last two columns come from this nested object; without it they are empty and the line
  // keeps its ten columns.
  json patroni = objectOf(doc, "patroni");
  return {fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", textOf(doc, "state"),
                      textOf(doc, "postmaster_start_time"), textOf(doc, "role"),
                      integerOf(doc, "server_version"), boolText(flagOf(doc, "cluster_unlocked")),
                      integerOf(doc, "timeline"), textOf(doc, "database_system_identifier"),
                      boolText(flagOf(doc, "pending_restart")), textOf(patroni, "version"),
                      textOf(patroni, "scope"))};
}

Lines patroniClusterLines(const std::string& base, std::chrono::milliseconds limit) {
  // A failure once the headers have arrived is a broken body, reported apart.
  HttpExchange ex = httpExchange("GET", base + "/cluster", {}, "", limit);
  if (!ex.error.empty()) {
    return {ex.headers_received ? "ha_patroni_api_cluster_read_error" : "ha_patroni_api_cluster_error"};
  }
  return parsePatroniClusterReply(ex.reply.body);
}

Lines patroniInstanceLines(const std::string& base, std::chrono::milliseconds limit) {
  // A failure once the headers have arrived is a broken body, reported apart.
  HttpExchange ex = httpExchange("GET", base + "/patroni", {}, "", limit);
  if (!ex.error.empty()) {
    return {ex.headers_received ? "ha_patroni_api_patroni_read_error" : "ha_patroni_api_patroni_error"};
  }
  return parsePatroniInstanceReply(ex.reply.body);
}

Result<Lines> collectHAPatroniAPICluster(const CollectContext& /*st*/) {
  return patroniClusterLines(kPatroniApiBase, kPatroniApiTimeLimit);
}

Result<Lines> collectHAPatroniAPIPatroni(const CollectContext& /*st*/) {
  return patroniInstanceLines(kPatroniApiBase, kPatroniApiTimeLimit);
}
