/*
 * Builds the text of a run: startPayload writes the header line, the value blocks are appended to
 * it, and finishPayload closes it with the footer and takes the digest. The host hash is kept in
 * the agent state so that header and footer name the same host.
 */
#include "transport/payload.h"

#include "base/crypto.h"
#include "base/text.h"
#include "protocol/payload_format.h"

namespace {

// parsePayload expects exactly six digits here, so the version must have six once its dots are
// gone.
std::string versionDigits() { return replaceAll(kAgentVersion, ".", ""); }

}  // namespace

std::string collectorIdentifier(std::string_view payload) {
  if (!payload.starts_with('#')) return "";
  size_t end = payload.find('\n');
  // The length is end - 1 because the "#" is skipped: for "#AB" and a line break, end is 3 and two
  // characters are taken.
  return std::string(payload.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
}

std::string payloadDateStamp(Env& env) { return localTimeText(env.wallNow(), "%d%m%y%H%M%S"); }

std::string fqdnHash(Env& env) {
  std::string name;
  if (std::optional<std::string> full = env.fullHostName()) {
    name = *full;
  } else {
    name = env.hostName();
  }
  if (name.empty()) name = "unknown";
  // MD5 comes from a non-FIPS implementation when the default one refuses
  // it; only a crypto library without any gives the fixed all-zero label.
  auto hash = md5Hex(name);
  return hash ? hash->substr(0, 12) : std::string(12, '0');
}

Payload startPayload(AgentState& st) {
  if (st.fqdn_hash.empty()) st.fqdn_hash = fqdnHash(*st.env);
  Payload p;
  p.text = formatHeaderLine(payloadDateStamp(*st.env), versionDigits(), st.fqdn_hash);
  p.collector_id = collectorIdentifier(p.text);
  p.text.reserve(4096);
  return p;
}

std::string footerLine(const AgentState& st, const std::string& freq) {
  // Covers a state that startPayload has not filled; the state is const here, so the computed hash
  // is not stored.
  std::string host_hash = st.fqdn_hash.empty() ? fqdnHash(*st.env) : st.fqdn_hash;
  // The values follow the declaration order of FooterFields. Two swapped counters would still
  // compile. The date stamp is taken anew, so it can be later than the header's.
  FooterFields f{toUpper(freq), payloadDateStamp(*st.env), versionDigits(), host_hash,
                 st.metrics_attempted, st.metrics_success, st.metrics_failed,
                 secondsSince(*st.env, st.collection_started_mono), st.queries_run,
                 st.slowest_seconds};
  return formatFooterLine(f);
}

void finishPayload(const AgentState& st, Payload& payload, const std::string& freq) {
  // The footer goes in before the digest, which covers it. Text added afterwards would no longer
  // match the digest.
  payload.text += footerLine(st, freq);
  payload.sha256 = calculateHash(payload.text);
}

std::string calculateHash(const std::string& payload) { return sha256Hex(payload).value_or(""); }
