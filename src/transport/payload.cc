#include "transport/payload.h"

#include <chrono>
#include <ctime>


#include "base/crypto.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/host.h"
#include "protocol/payload_format.h"

namespace {

std::string versionDigits() { return replaceAll(kAgentVersion, ".", ""); }

}  // namespace

std::string payloadDateStamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%d%m%y%H%M%S", &local);
  return buf;
}

std::string getFQDNHash() {
  std::string name;
  if (auto out = runProgram({"hostname", "-f"})) {
    name = trimSpace(*out);
  } else {
    name = getHostname();
    if (name == "unknown") name.clear();
  }
  if (name.empty()) name = "unknown";
  // MD5 comes from a non-FIPS implementation when the default one refuses
  // it; only a crypto library without any gives the fixed all-zero label.
  auto hash = md5Hex(name);
  return hash ? hash->substr(0, 12) : std::string(12, '0');
}

void writeHeader(std::string& payload, const std::string&) {
  payload += formatHeaderLine(payloadDateStamp(), versionDigits(), getFQDNHash());
}

void writeFooter(const AgentState& st, std::string& payload, const std::string& freq) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                 st.collection_started_mono)
                       .count();
  FooterFields f{toUpper(freq), payloadDateStamp(), versionDigits(), getFQDNHash(),
                 st.metrics_attempted, st.metrics_success, st.metrics_failed, seconds,
                 st.queries_run, st.slowest_seconds};
  payload += formatFooterLine(f);
}

std::string calculateHash(const std::string& payload) { return sha256Hex(payload).value_or(""); }
