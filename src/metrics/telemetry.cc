/*
 * Builds the agent's self-report from the counters and flags that the run has gathered in the
 * CollectContext, plus a fingerprint of the running executable. The counters are read at the
 * moment of the call, so work done later in the same run is not in them. The backup lines come
 * last, after the fixed block.
 */
#include "metrics/telemetry.h"

#include <chrono>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "metrics/backup.h"

std::string binaryHashPrefix(const std::string& path) {
  if (path.empty()) return "";
  auto content = readWholeFile(path);
  if (!content) return "";
  // SHA-256 gives 64 hex characters, and the first 16 cover 8 bytes of the digest.
  auto hash = sha256Hex(*content);
  return hash ? hash->substr(0, 16) : "";
}

Result<Lines> collectCollectorTelemetry(const CollectContext& st) {
  std::chrono::duration<double> running =
      st.env->wallNow() - st.collection_started_at;
  bool secondary = st.secondary_token_used;

  Lines lines = {
      fmt::format("version|{}", kAgentVersion),
      fmt::format("binary_hash|{}", binaryHashPrefix(executablePath())),
      fmt::format("uptime_minutes|{:.1f}", running.count() / 60.0),
      fmt::format("postgres_connections_used|{}", st.queries_run),
      fmt::format("metrics_success|{}", st.metrics_success),
      fmt::format("metrics_failed|{}", st.metrics_failed),
      "api_errors|0",
      fmt::format("token_in_use|{}", secondary ? "secondary" : "primary"),
      fmt::format("primary_token_set|{}", st.primary_token_set ? "true" : "false"),
      fmt::format("secondary_token_set|{}", st.secondary_token_set ? "true" : "false"),
      fmt::format("compress_encrypt|{}", kEnvelopeLabel),
      fmt::format("hostname|{}", st.hostname),
  };
  for (std::string& line : getCorvailMetrics(st)) lines.push_back(std::move(line));
  return lines;
}
