/*
 * Gathers what identifies a host, posts it to the current region's service and checks the reply.
 * registerAgent runs the whole exchange: system texts, fingerprint and profile first, then the
 * printed hardware summary, then the request with any server id kept from an earlier registration.
 * A failed system probe only leaves its text empty; a failed exchange, a status other than 200 or
 * a reply that does not pass parseRegisterResult ends the call with an error text. The tokens are
 * handed back in the result, and storing them is left to the caller.
 */
#include "enroll/registration.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <xxhash.h>

#include "agent/console.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "enroll/profile.h"
#include "enroll/regions.h"
#include "enroll/state_files.h"
#include "metrics/os_common.h"
#include "protocol/wire.h"

namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kRegisterLimit{10000};

// Standard output of `sh -c command`, trimmed; "" when it fails.
std::string shellOutput(const std::string& command) {
  // A shell pipeline reports the status of its last command, so a missing file or program earlier
  // in it usually shows up as empty output with success. Callers therefore test for an empty text,
  // which covers both cases.
  Result<std::string> out = runProgram({"sh", "-c", command});
  return out ? trimSpace(*out) : "";
}

}  // namespace

NoReplyKind noReplyKindOf(const HttpExchange& ex) {
  if (ex.failure == HttpFailure::kTimeout) return NoReplyKind::kTimeout;
  // os_errno is consulted for connect failures alone. Any of these other than a refusal, such as
  // an unreachable network, ends as kOther, for which noReplyText shows the underlying error.
  if (ex.failure == HttpFailure::kConnect && ex.os_errno == ECONNREFUSED) {
    return NoReplyKind::kRefused;
  }
  return NoReplyKind::kOther;
}

std::string readMachineId(const CollectContext& st) {
  Result<std::string> text = readHostFile(st, "/etc/machine-id");
  return text ? trimSpace(*text) : "";
}

std::string fingerprintOf(const std::string& machine_id, const std::string& hostname) {
  std::string text = machine_id + ":" + hostname;
  // The colon keeps pairs apart that would otherwise join to the same text: "ab" with "c" hashes
  // "ab:c", "a" with "bc" hashes "a:bc". The width of 016 keeps leading zeros. Changing the text,
  // the seed or the format changes the fingerprint of hosts already registered.
  return fmt::format("{:016x}", XXH64(text.data(), text.size(), 0));
}

std::string getHostFingerprint(const CollectContext& st) {
  std::string machine_id = readMachineId(st);
  // The random substitute goes into the hash only. registerAgent reads the machine id again for
  // the request, where it stays empty.
  if (machine_id.empty()) machine_id = randomHex(16);
  return fingerprintOf(machine_id, st.hostname);
}

SystemInfo getSystemInfo(const CollectContext& st) {
  SystemInfo info;
  // PRETTY_NAME="Example Linux 12" becomes Example Linux 12: cut takes what follows the equals
  // sign and tr drops the quotes. The two fallbacks below each run only while the name is still
  // empty.
  info.os = shellOutput("cat " + shellHostPrefix(st) +
                        "/etc/os-release | grep PRETTY_NAME | cut -d'=' -f2 | tr -d '\"'");
  if (info.os.empty()) {
    Result<std::string> lsb = runProgram({"lsb_release", "-d", "-s"});
    if (lsb) info.os = trimSpace(*lsb);
  }
  if (info.os.empty()) {
    // Whatever uname printed counts, even when it failed.
    Result<ProcessOutput> uname = spawnAndWait({"uname", "-sr"});
    if (uname) info.os = trimSpace(uname->out);
  }
  // The version is the third word of the first line, so "psql (PostgreSQL) 16.2" gives 16.2. An
  // empty result makes hardwareSummary report the OS only mode.
  info.pg_version = shellOutput("psql --version | head -1 | awk '{print $3}'");
  return info;
}

json buildRegisterRequest(const RegisterIdentity& id, const json& profile) {
  // The braces fill the fields by position and all but the profile are texts, so a swapped pair
  // would still compile and send values under the wrong keys.
  return registerRequestJson({id.hostname, id.ip_address, id.os, id.pg_version, id.fingerprint,
                              id.machine_id, id.server_id_ext, profile});
}

std::string hardwareSummary(const json& profile, const std::string& pg_version) {
  // Points into `profile`, or is null for an absent key. profileValueText turns null into "<nil>",
  // so a profile with cpu_model but no cpu_cores prints "(<nil> cores)".
  auto value = [&](const char* key) -> const json* {
    auto it = profile.find(key);
    return it == profile.end() ? nullptr : &*it;
  };
  auto presentText = [&](const char* key) {
    const json* v = value(key);
    // The type is tested first because get<std::string> throws on a value of another type. Such a
    // value counts as present.
    return v != nullptr && !(v->is_string() && v->get<std::string>().empty());
  };
  std::string out;
  if (value("cpu_model")) {
    out += formatTagged(ConsoleTag::kInfo, fmt::format("Hardware: CPU: {} ({} cores)", profileValueText(value("cpu_model")),
                       profileValueText(value("cpu_cores")))) + "\n";
  }
  // The profile carries no total disk size (only the first disk's and the
  // file-system list), so the line always takes the "(no mapped partition)" form.
  if (value("ram_gb")) {
    out += formatTagged(ConsoleTag::kInfo, fmt::format("Hardware: RAM: {} GB | Disk: {} (no mapped partition)",
                       profileValueText(value("ram_gb")), profileValueText(value("disk_type")))) + "\n";
  }
  if (presentText("cloud_provider")) {
    // The region is text received from a metadata service, so it passes through peerText before it
    // reaches the console.
    if (presentText("cloud_region")) {
      out += formatTagged(ConsoleTag::kInfo, fmt::format("Hardware: Cloud: {} ({})",
                         profileValueText(value("cloud_provider")),
                         peerText(profileValueText(value("cloud_region"))))) + "\n";
    } else {
      out += formatTagged(ConsoleTag::kInfo, fmt::format("Hardware: Cloud: {}", profileValueText(value("cloud_provider")))) + "\n";
    }
  }
  if (presentText("container")) {
    out += formatTagged(ConsoleTag::kInfo, fmt::format("Hardware: Container: {}", profileValueText(value("container")))) + "\n";
  }
  if (pg_version.empty()) {
    out += formatTagged(ConsoleTag::kInfo, "Hardware: PostgreSQL: not detected (OS only mode)") + "\n";
  } else {
    out += formatTagged(ConsoleTag::kInfo, fmt::format("Hardware: PostgreSQL: {}", pg_version)) + "\n";
  }
  return out;
}

Result<RegisterResult> parseRegisterResult(const std::string& body) {
  Result<RegisterResult> result = decodeRegisterResult(body);
  // The decoder may quote what it read: the reply's text reaches the console escaped.
  if (!result) return fail(fmt::format("❌ Error decoding response: {}", peerText(result.error().message)));
  // These go between double quotes into the state files and into headers.
  for (auto [key, value] : {std::pair{"token_main", &result->token_main},
                            std::pair{"token_back", &result->token_back},
                            std::pair{"server_id_ext", &result->server_id_ext}}) {
    // The first value that does not pass ends the call. The message names the key and the rule but
    // leaves the value out, so a token is not printed.
    if (!isServerValue(*value)) {
      return fail(fmt::format("❌ Error decoding response: \"{}\" must be {}", key, kServerValueRule));
    }
  }
  return result;
}

std::string noReplyText(NoReplyKind kind, const std::string& api_base,
                        const std::string& error_text) {
  // With no default label, a compiler can warn when NoReplyKind gains a value that is not handled
  // here. kOther leaves the switch for the general text below.
  switch (kind) {
    case NoReplyKind::kRefused:
      return fmt::format("❌ API offline at {}", api_base);
    case NoReplyKind::kTimeout:
      return "❌ Connection timeout";
    case NoReplyKind::kOther:
      break;
  }
  return fmt::format("❌ Connection error: {}", error_text);
}

Result<RegisterResult> registerAgent(AgentState& st, const std::string& hostname,
                                     const std::string& address, const std::string& id_path) {
  // The region must be settled before this call, since it decides where the host registers; an
  // unknown code resolves to the default region's address.
  std::string api_base = apiBase(currentRegion(st));
  std::string url = api_base + kRegisterPath;
  say(ConsoleTag::kInfo, fmt::format("Register: Collecting host info {} ({})...", hostname, address));
  SystemInfo info = getSystemInfo(st);
  std::string fingerprint = getHostFingerprint(st);
  say(ConsoleTag::kInfo, "Register: Collecting hardware and system profile...");
  json profile = collectSystemProfile(st);
  printText(hardwareSummary(profile, info.pg_version));

  // These fields are positional too. The server id starts empty and is filled from the identity
  // file; left empty, the request is a first registration.
  RegisterIdentity id{hostname, address, info.os, info.pg_version, fingerprint, readMachineId(st),
                      ""};
  id.server_id_ext = readIDFile(id_path).first;
  if (!id.server_id_ext.empty()) {
    say(ConsoleTag::kInfo, fmt::format("Register: Re-registration detected (id={})", id.server_id_ext));
  }
  std::string body = buildRegisterRequest(id, profile).dump();

  say(ConsoleTag::kInfo, fmt::format("Register: POST {}", url));
  // The clock starts after the probes, so the time printed at the end covers the exchange and the
  // decoding of its reply, not the collection.
  auto start = st.env->monoNow();
  HttpExchange ex =
      httpExchange("POST", url, {{"Content-Type", "application/json"}}, body, kRegisterLimit);
  // This test comes first because status and body mean something only once a reply has arrived.
  if (!ex.error.empty()) return fail(noReplyText(noReplyKindOf(ex), api_base, ex.error));
  // Other success codes, such as 201, are refused as well, and the body is then not read.
  if (ex.reply.status != 200) {
    return fail(fmt::format("❌ Server returned HTTP {}", ex.reply.status));
  }
  Result<RegisterResult> result = parseRegisterResult(ex.reply.body);
  if (!result) return result;
  double seconds = secondsSince(*st.env, start);
  say(ConsoleTag::kInfo, fmt::format("Register: Response received                    ✅ OK  ({:.3f}s)",
                        seconds));
  // The server id has already passed isServerValue in parseRegisterResult. The short code has had
  // no such check, so it is escaped here.
  say(ConsoleTag::kInfo, fmt::format("Register: Server: {} | Code: {}", result->server_id_ext,
                        peerText(result->short_code)));
  return result;
}
