/*
 * Converts message structs to and from JSON bodies. The parsers check nesting depth, syntax and
 * member types in that order, and ignore members they do not know. An absent or null optional
 * member leaves the struct's default in place. Most report what was wrong through a Result;
 * parseAPIResponse only says that the body was unusable. The encoders return text made by dump(),
 * except registerRequestJson, which returns the JSON value itself.
 */
#include "protocol/messages.h"

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/json_depth.h"

namespace {

using json = nlohmann::json;

// JSON text with invalid UTF-8 replaced, so an encoder never throws.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Deepest nesting of arrays and objects in JSON text (strings skipped).
// Copying or writing a parsed document recurses once per level, so bodies
// nested deeper than any real message are refused before they are parsed.
constexpr int kMaxJsonDepth = 64;

// Parses `body`; the parser's message on failure.
Result<json> parseJson(const std::string& body) {
  if (!jsonNestingWithin(body, kMaxJsonDepth)) {
    return fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
  }
  try {
    // The library reports bad syntax by throwing; the catch below turns that into an error result.
    return json::parse(body);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Leaves `out` untouched when the member is absent or null, so {} and {"os":null} read the same.
// Any other type is an error and is not converted.
Status readText(const json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return fail(fmt::format("member \"{}\" must be a string, not {}", key, it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

Status readInteger(const json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  // Non-negative numbers are stored unsigned, so values above INT64_MAX have to be refused before
  // the cast, or they would turn negative: 9223372036854775807 passes, 9223372036854775808 fails.
  // A number written as 5.0 is a float and fails too.
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    return fail(fmt::format("member \"{}\" is not a 64-bit integer", key));
  }
  out = it->get<int64_t>();
  return {};
}

// Stops at the first bad member. Fields before it are already written, so callers must drop the
// half-filled struct on failure.
Status readTexts(const json& doc, std::initializer_list<std::pair<const char*, std::string*>> members) {
  for (auto [key, field] : members) {
    if (auto read = readText(doc, key, *field); !read) return read;
  }
  return {};
}

// The body as an object; null counts as an empty object when `null_ok`.
Result<json> parseObject(const std::string& body, bool null_ok) {
  auto doc = parseJson(body);
  if (!doc) return std::unexpected(doc.error());
  if (null_ok && doc->is_null()) return json::object();
  if (!doc->is_object()) return fail(fmt::format("expected an object, got {}", doc->type_name()));
  return doc;
}

}  // namespace

Result<HealthResponse> parseHealthResponse(const std::string& body) {
  auto doc = parseJson(body);
  if (!doc) return std::unexpected(doc.error());
  HealthResponse r;
  // A body of null is accepted and gives a response with every field at its default.
  if (doc->is_null()) return r;
  if (!doc->is_object()) return fail("reply is not a JSON object");
  auto read = readTexts(*doc, {{"s", &r.status}, {"i", &r.nano_id}, {"v", &r.version},
                               {"r", &r.region}, {"c", &r.cmd}, {"sid", &r.server_id_ext},
                               {"auth", &r.auth}});
  if (!read) return std::unexpected(read.error());
  // Follows the same rule as readInteger: absent or null keeps the default, and a value past
  // INT64_MAX is refused.
  if (auto t = doc->find("t"); t != doc->end() && !t->is_null()) {
    if (!t->is_number_integer() || (t->is_number_unsigned() && t->get<uint64_t>() > INT64_MAX)) {
      return fail("member \"t\" is not a 64-bit integer");
    }
    r.ts = t->get<int64_t>();
  }
  return r;
}

// The first five members are always written, even when empty. The last three appear only when set,
// so a reader sees an empty command as an absent one.
std::string healthResponseJson(const HealthResponse& r) {
  json j = {{"s", r.status}, {"i", r.nano_id}, {"t", r.ts}, {"v", r.version}, {"r", r.region}};
  if (!r.cmd.empty()) j["c"] = r.cmd;
  if (!r.server_id_ext.empty()) j["sid"] = r.server_id_ext;
  if (!r.auth.empty()) j["auth"] = r.auth;
  return dump(j);
}

std::optional<APIResponse> parseAPIResponse(const std::string& body) {
  if (!jsonNestingWithin(body, kMaxJsonDepth)) return std::nullopt;
  // With exceptions switched off, the parser returns a discarded value on bad syntax, which the
  // next line tests.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  APIResponse r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return std::nullopt;
  if (!readTexts(doc, {{"status", &r.status}, {"ack_id", &r.ack_id}, {"message", &r.message},
                       {"request_id", &r.request_id}, {"server_id_ext", &r.server_id_ext},
                       {"cmd", &r.cmd}})) {
    return std::nullopt;
  }
  if (auto t = doc.find("telemetry"); t != doc.end() && !t->is_null()) {
    if (!t->is_object()) return std::nullopt;
    // Filled on the side and attached only once every member has been read. An empty "telemetry"
    // object still counts as present, with default values.
    TelemetryResponse tel;
    if (!readInteger(*t, "ciclo_total_ms", tel.ciclo_total_ms) ||
        !readInteger(*t, "rtt_ms", tel.rtt_ms) ||
        !readInteger(*t, "latencia_rede_ms", tel.latencia_rede_ms) ||
        !readInteger(*t, "ts_emitido", tel.ts_emitido) ||
        !readInteger(*t, "ts_recebido", tel.ts_recebido) || !readText(*t, "nano_id", tel.nano_id)) {
      return std::nullopt;
    }
    r.telemetry = tel;
  }
  return r;
}

std::string apiResponseJson(const APIResponse& r) {
  // Starts as an object, so that a response with nothing set is written as {} and not as null.
  json j = json::object();
  for (auto [key, value] : {std::pair{"status", &r.status}, {"ack_id", &r.ack_id},
                            {"message", &r.message}, {"request_id", &r.request_id},
                            {"server_id_ext", &r.server_id_ext}, {"cmd", &r.cmd}}) {
    if (!value->empty()) j[key] = *value;
  }
  if (r.telemetry) {
    const TelemetryResponse& t = *r.telemetry;
    // Once telemetry is present, all six members are written, zeros included.
    j["telemetry"] = {{"nano_id", t.nano_id},       {"ts_emitido", t.ts_emitido},
                      {"ts_recebido", t.ts_recebido}, {"ciclo_total_ms", t.ciclo_total_ms},
                      {"rtt_ms", t.rtt_ms},           {"latencia_rede_ms", t.latencia_rede_ms}};
  }
  return dump(j);
}

Result<RegisterRequest> parseRegisterRequest(const std::string& body) {
  // Here a null body is an error, unlike in parseHealthResponse and parseAPIResponse.
  auto doc = parseObject(body, false);
  if (!doc) return std::unexpected(doc.error());
  RegisterRequest r;
  auto read = readTexts(*doc, {{"hostname", &r.hostname}, {"ip_address", &r.ip_address},
                               {"os", &r.os}, {"pg_version", &r.pg_version},
                               {"fingerprint", &r.fingerprint}, {"machine_id", &r.machine_id},
                               {"server_id_ext", &r.server_id_ext}});
  if (!read) return std::unexpected(read.error());
  if (auto p = doc->find("system_profile"); p != doc->end() && !p->is_null()) {
    if (!p->is_object()) return fail("member \"system_profile\" is not an object");
    // Moved, not copied: the profile can be large, and `doc` is not read again.
    r.system_profile = std::move(*p);
  }
  return r;
}

// Returns a JSON value, so dump()'s replacement of invalid UTF-8 has not been applied. Whoever
// turns it into text must choose an error handler, because the library's default one throws on
// such bytes.
json registerRequestJson(const RegisterRequest& r) {
  json request = json::object();  // std::map storage: members in ascending key order
  request["hostname"] = r.hostname;
  request["ip_address"] = r.ip_address;
  request["os"] = r.os;
  request["pg_version"] = r.pg_version;
  request["fingerprint"] = r.fingerprint;
  request["machine_id"] = r.machine_id;
  request["server_id_ext"] = r.server_id_ext;
  request["system_profile"] = r.system_profile;
  return request;
}

Result<RegisterResult> decodeRegisterResult(const std::string& body) {
  auto doc = parseObject(body, false);
  if (!doc) return std::unexpected(doc.error());
  RegisterResult r;
  // Absent members are not errors here, so a caller that needs the tokens must check that they are
  // there.
  auto read = readTexts(*doc, {{"token_main", &r.token_main}, {"token_back", &r.token_back},
                               {"short_code", &r.short_code}, {"claim_url", &r.claim_url},
                               {"server_id_ext", &r.server_id_ext}, {"status", &r.status}});
  if (!read) return std::unexpected(read.error());
  return r;
}

std::string registerResultJson(const RegisterResult& r) {
  return dump({{"token_main", r.token_main}, {"token_back", r.token_back},
               {"short_code", r.short_code}, {"claim_url", r.claim_url},
               {"server_id_ext", r.server_id_ext}, {"status", r.status}});
}

Result<AssociateRequest> parseAssociateRequest(const std::string& body) {
  auto doc = parseObject(body, false);
  if (!doc) return std::unexpected(doc.error());
  AssociateRequest r;
  // A body without "email" succeeds and leaves the field at its default; only a wrong type fails.
  if (auto read = readText(*doc, "email", r.email); !read) return std::unexpected(read.error());
  return r;
}

// The inner braces form one name and value pair and the outer ones the object. With one level
// fewer, the library would build a two-element array.
std::string associateRequestJson(const AssociateRequest& r) { return dump({{"email", r.email}}); }

Result<json> parseProfileRequest(const std::string& body) {
  auto doc = parseObject(body, false);
  if (!doc) return std::unexpected(doc.error());
  auto p = doc->find("pg_profile");
  // This member is required: absent, null and non-object values all fail, whereas "system_profile"
  // in a registration may be left out.
  if (p == doc->end() || !p->is_object()) return fail("member \"pg_profile\" is not an object");
  return std::move(*p);
}

std::string profileRequestJson(const json& pg_profile) { return dump({{"pg_profile", pg_profile}}); }

std::string errorJson(const std::string& message, const std::string& cmd) {
  json j = {{"error", message}};
  // Added only when there is a command to pass along with the error.
  if (!cmd.empty()) j["cmd"] = cmd;
  return dump(j);
}

// Matches whole words, case included: "full" gives kFull, but "Full" gives kUnknown. An empty word
// means that no command was sent, which stays distinct from a word this build does not recognise.
ServerCommand parseServerCommand(std::string_view word) {
  static constexpr std::pair<std::string_view, ServerCommand> kWords[] = {
      {"full", ServerCommand::kFull},         {"rotate", ServerCommand::kRotate},
      {"update", ServerCommand::kUpdate},     {"profile", ServerCommand::kProfile},
      {"suspend", ServerCommand::kSuspend},   {"reconfig", ServerCommand::kReconfig},
      {"reregister", ServerCommand::kReregister},
  };
  if (word.empty()) return ServerCommand::kNone;
  for (const auto& [text, command] : kWords) {
    if (word == text) return command;
  }
  return ServerCommand::kUnknown;
}
