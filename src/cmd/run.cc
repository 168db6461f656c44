/*
 * Carries one run of the agent from its arguments to an exit status: enrollment, choice of
 * endpoint, checks of the API and of PostgreSQL, collection, then upload or printing. runAgent
 * drives the steps and the helpers above it share one AgentState, so each step reads what earlier
 * ones left there. A helper that returns an optional status ends the run when it holds a value and
 * lets it go on when empty. The API check may turn a sending run into a local one, and the code
 * after collection branches on those same flags. What could not be delivered goes to a spool under
 * the state files' lock, and a later accepted upload sends it.
 */
#include "cmd/run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "agent/console.h"
#include "cmd/options.h"
#include "agent/startup.h"
#include "agent/state.h"
#include "collect/config_file.h"
#include "collect/engine.h"
#include "collect/host.h"
#include "collect/metric_lists.h"
#include "collect/psql.h"
#include "collect/psql_session.h"
#include "metrics/dispatch.h"
#include "control/auto_update.h"
#include "control/commands.h"
#include "control/pg_profile.h"
#include "control/self_update.h"
#include "enroll/enrollment.h"
#include "transport/payload.h"
#include "protocol/envelope.h"
#include "transport/health.h"
#include "transport/spool.h"
#include "transport/upload.h"

namespace {

void printToStderr(const std::string& text) {
  fputs(text.c_str(), stderr);
  fflush(stderr);
}

// Items are joined by single blanks: "a" and "b" give "[a b]", and an empty list gives "[]".
std::string bracketList(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& a : items) {
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return "[" + joined + "]";
}

// Enrollment block of a run that talks to the central service. Returns an
// exit status when the run must end.
std::optional<int> enrollHost(AgentState& st, const Options& opts) {
  st.region = regionBeforeActivation(opts.region, getTokenPath(), st.region);
  // Only a failed activation ends the run, with status 1. The association further down merely
  // warns when it fails, so the host still collects and uploads.
  if (!checkOrActivate(st)) return 1;
  sanitizeTOML();
  printRegion(st);
  // Association needs both an address and the primary token that proves the host; without either,
  // the step is skipped silently.
  if (!st.email.empty() && !st.token_main.empty()) {
    say(ConsoleTag::kInfo, fmt::format("Associating with email: {}", st.email));
    if (auto assoc = associateAgent(st, st.token_main, st.email); !assoc) {
      say(ConsoleTag::kWarn, fmt::format("Failed to associate email: {}", assoc.error().message));
    } else {
      say(ConsoleTag::kOk, "Server associated successfully!");
      st.claim_pending = false;
    }
  }
  return std::nullopt;
}

// The ingest endpoints, rotated so the remembered channel comes first.
EndpointOrder chooseIngestEndpoints(AgentState& st) {
  // An internal run has a single address and no channels. The empty order returned is never
  // consulted, since apiCheck takes its own branch for such a run.
  if (st.internal) {
    st.api_url = internalIngestURL(st);
    st.api_urls.clear();
    return {};
  }
  EndpointOrder order = rotateEndpoints(currentRegion(st).api_urls, readChannelFromTOML());
  st.api_urls = order.urls;
  // A starting value only: apiCheck overwrites it with each endpoint it tries, and the one that
  // answers stays. With an empty list apiCheck's loop has nothing to try and the run turns local.
  st.api_url = st.api_urls.empty() ? "" : st.api_urls.front();
  return order;
}

std::string localDateTime(int64_t ms) {
  // The division drops the milliseconds: 1700000000999 is shown as second 1700000000.
  return localTimeText(Env::WallTime(std::chrono::seconds(ms / 1000)), "%Y-%m-%d %H:%M:%S");
}

// What a healthy reply leads to: the central line, dashboard, command.
// Returns an exit status when the command ends the run.
std::optional<int> reportHealthy(AgentState& st, double elapsed) {
  // The elapsed seconds are cut, not rounded, to whole milliseconds: 0.2567 s prints as 256ms.
  // Text that came from the service passes through peerText before it is printed.
  std::string line = fmt::format("CENTRAL: {} | {} | Latency: {}ms | API v{} | Region: {}",
                                 localDateTime(st.health_ts_ms), peerText(st.health_nano_id),
                                 static_cast<int64_t>(elapsed * 1000), peerText(st.api_version),
                                 peerText(st.api_region));
  if (!st.pending_cmd.empty()) line += fmt::format(" | CMD: {}", peerText(st.pending_cmd));
  say(ConsoleTag::kInfo, line);
  if (!st.server_id_ext.empty()) {
    logInfo(st, "🌐 Dashboard", serverPageURL(currentRegion(st), st.server_id_ext));
  }
  // Comes last, so the central line and the dashboard address are printed even when the command
  // ends the run. An empty result lets collection go on.
  if (!st.pending_cmd.empty()) return processCommand(st, st.pending_command, st.pending_cmd);
  return std::nullopt;
}

// Both flags change together: runAgent prints the payload when local_only is set and skips the
// upload on either. It has to note beforehand that the run meant to send, as afterwards nothing
// here tells a fallback from a requested local run.
void switchToLocalMode(AgentState& st) {
  st.local_only = true;
  st.send_to_api = false;
}

// Returns an exit status when a command from the central service ends the run.
std::optional<int> apiCheck(AgentState& st, const EndpointOrder& order) {
  if (!st.send_to_api || st.local_only) return std::nullopt;
  auto healthURL = healthURLFor;
  // With one address there is nothing to fall back on: a single failed health call makes the run
  // local, and no channel is stored.
  if (st.internal) {
    auto start = st.env->monoNow();
    auto healthy = fetchHealthTelemetry(st);
    double elapsed = secondsSince(*st.env, start);
    if (!healthy) {
      say(ConsoleTag::kInfo, fmt::format("API: {} ❌ OFFLINE", padRight(healthURL(st.api_url), 55)));
      say(ConsoleTag::kInfo, "CENTRAL: Local mode enabled");
      switchToLocalMode(st);
      return std::nullopt;
    }
    say(ConsoleTag::kInfo, fmt::format("API: {} ✅ OK  ({:.3f}s)", padRight(healthURL(st.api_url), 55),
                          elapsed));
    return reportHealthy(st, elapsed);
  }
  // The loop walks its own copy, so it does not depend on st.api_urls while st is handed to the
  // calls below.
  std::vector<std::string> urls = st.api_urls;
  size_t n = urls.size();
  for (size_t i = 0; i < n; ++i) {
    applyJitter(st, 1, 3);
    st.api_url = urls[i];
    // Taken after the jitter, so the latency shown covers the health call alone.
    auto start = st.env->monoNow();
    auto healthy = fetchHealthTelemetry(st);
    double elapsed = secondsSince(*st.env, start);
    if (healthy) {
      say(ConsoleTag::kInfo, fmt::format("API: {} ✅ OK  ({:.3f}s)", padRight(healthURL(urls[i]), 55),
                            elapsed));
      std::optional<int> ended = reportHealthy(st, elapsed);
      // A command that ends the run returns before the channel is stored, so the remembered
      // channel stays as it was.
      if (ended) return ended;
      // The index counts within the rotated list, which is why channelToStore needs the order as
      // well. A result of 0 or less leaves the file untouched.
      if (int channel = channelToStore(order, i); channel > 0) updateChannelInTOML(channel);
      return std::nullopt;
    }
    say(ConsoleTag::kInfo, fmt::format("API: {} ❌ FAIL ({:.1f}s)", padRight(healthURL(urls[i]), 55),
                          elapsed));
  }
  say(ConsoleTag::kInfo, "CENTRAL: All endpoints offline - local mode enabled");
  switchToLocalMode(st);
  return std::nullopt;
}

// pg_available ends up true only when the client was found and a connection worked. In the other
// cases pg_version keeps the "N/A" runAgent gave it, and the run goes on without PostgreSQL.
void serviceCheck(AgentState& st) {
  logProgress("Host", st.hostname, true, 0);
  auto start = st.env->monoNow();
  auto psql = checkPsqlCommand(st);
  if (!psql) {
    logProgress("PostgreSQL", "psql client not found - OS only mode", false, secondsSince(*st.env, start));
    st.pg_available = false;
  } else {
    logProgress("PostgreSQL", "psql client found", true, secondsSince(*st.env, start));
    st.pg_available = true;
  }
  if (!st.pg_available) return;
  // The clock restarts here, so the times printed below leave out the search for the client; the
  // success line also includes the version query.
  start = st.env->monoNow();
  auto conn = testPostgreSQLConnection(st);
  if (!conn) {
    st.pg_available = false;
    logProgress("PostgreSQL", fmt::format("Server not accessible - {}", conn.error().message), false,
                secondsSince(*st.env, start));
    logInfo(st, "Mode", "Collecting OS metrics only");
    printText(fmt::format("DEBUG: PostgreSQL connection error: {}\n", conn.error().message));
    return;
  }
  st.pg_version = getPostgresVersion(st);
  logProgress("PostgreSQL", fmt::format("Version {} connected", st.pg_version), true,
              secondsSince(*st.env, start));
}

// Needs a total above zero, which runAgent ensures by returning early on an empty metric list.
// With 38 successes out of 40 it prints 95.0%, and 30 seconds over 40 metrics give 0.750s/metric.
void printStatistics(AgentState& st, size_t total, const std::string& payload) {
  printText("\n" + formatSeparator("Statistics:") + "\n\n");
  logInfo(st, "📊 Total metrics", fmt::format("{}", total));
  logInfo(st, "✅ Success",
          fmt::format("{} ({:.1f}%)", st.metrics_success,
                      static_cast<double>(st.metrics_success) / static_cast<double>(total) * 100));
  logInfo(st, "❌ Failures", fmt::format("{}", st.metrics_failed));
  // Sorts the shared list itself, slowest first, and metrics with equal times keep their order.
  // printFailuresAndSlowest takes its first three from this order, so it must run afterwards.
  std::stable_sort(st.metric_times.begin(), st.metric_times.end(),
                   [](const MetricTime& a, const MetricTime& b) { return a.time > b.time; });
  if (!st.metric_times.empty() && st.metric_times.front().time > 0.1) {
    logInfo(st, "🐌 Slowest metric",
            fmt::format("{} ({:.3f}s)", st.metric_times.front().name, st.metric_times.front().time));
  }
  double t = secondsSince(*st.env, st.collection_started_mono);
  logInfo(st, "⏰ Total collection time", fmt::format("{:.2f} seconds", t));
  logInfo(st, "⚡ Average speed", fmt::format("{:.3f}s/metric", t / static_cast<double>(total)));
  logInfo(st, "📦 Payload size", formatBytes(payload.size()));
  printText(formatSeparator("") + "\n");
}

void printFailuresAndSlowest(const AgentState& st) {
  if (!st.failed_metrics.empty()) {
    printText("\n");
    logWarn(st, "🔴 METRICS WITH ERRORS:", "");
    for (const std::string& name : st.failed_metrics) {
      printText(fmt::format("       - {} {}\n", padRight(name, 30), failureHint(name)));
    }
  }
  // With fewer than three timed metrics the block is left out, which keeps the fixed indices below
  // within the list.
  if (st.metric_times.size() >= 3) {
    printText("\n");
    logWarn(st, "🔴 3 SLOWEST METRICS:", "");
    for (size_t i = 0; i < 3; ++i) {
      printText(fmt::format("       - {} ({:.3f}s)\n", padRight(st.metric_times[i].name, 30),
                            st.metric_times[i].time));
    }
  }
}

// Keeps a payload the run sealed but could not deliver, for a later run.
// The state files' lock makes runs started together take turns on the spool.
void keepUndelivered(AgentState& st, const SealedUpload& sealed) {
  SpoolLimits limits = spoolLimits(st.settings);
  // An empty envelope means nothing was sealed, so there is nothing to keep.
  if (!limits.on() || sealed.envelope.empty()) return;
  // The lock lasts until the function returns and is passed on to the spool call. Without it the
  // payload is dropped with a warning rather than written unguarded.
  auto hold = lockStateFiles(getTokenPath());
  if (!hold) {
    logWarn(st, "Spool", "payload not kept: " + hold.error().message);
    return;
  }
  keepInSpool(st, *hold, spoolDirFor(getTokenPath()), limits, sealed);
}

// After the run's own upload was accepted: what earlier runs kept goes the
// same way.
void sendKeptPayloads(AgentState& st, const UploadRecord& via) {
  SpoolLimits limits = spoolLimits(st.settings);
  std::string dir = spoolDirFor(getTokenPath());
  // A host that never kept anything takes no lock for it.
  if (!limits.on() || !pathExists(dir)) return;
  auto hold = lockStateFiles(getTokenPath());
  if (!hold) {
    logWarn(st, "Spool", "nothing sent: " + hold.error().message);
    return;
  }
  sendFromSpool(st, *hold, dir, limits, via);
}

}  // namespace

// Returns 0 for a finished run, for help and for an empty metric section; 1 when activation, the
// config, a requested update or a requested re-registration fails; 2 for rejected arguments; or
// the status a central command ended with. A failed upload is reported but still returns 0.
int runAgent(const std::vector<std::string>& args) {
  AgentState st;
  // The result is held back so that a settings error is printed below the header.
  Status settings_read = initStartup(st);
  st.executable_path = executablePath();
  st.collection_started_at = st.env->wallNow();
  st.collection_started_mono = st.env->monoNow();

  auto [id, id_region] = readIDFile(idPathFor(getTokenPath()));
  if (!id.empty()) st.server_id_ext = id;
  printHeader(st);
  if (!settings_read) logWarn(st, "Settings", settings_read.error().message);
  std::string exposure =
      passphraseExposureWarning(executableDir() + "/" + kSettingsFileName, st.settings);
  if (!exposure.empty()) logWarn(st, "Settings", exposure);
  for (const std::string& warning : stateFilesExposureWarnings(getTokenPath())) {
    logWarn(st, "State", warning);
  }

  Options defaults;
  // The value known after startup becomes the parser's default, so an option on the command line
  // overrides it.
  defaults.local_only = st.local_only;
  ParsedOptions parsed = parseOptions(args, defaults);
  if (parsed.outcome == ParseOutcome::kHelp) {
    printText(helpText());
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kRejected) {
    printToStderr(parsed.error + "\n");
    printText(helpText());
    return 2;
  }
  if (!parsed.rest.empty()) {
    printToStderr(fmt::format("Error: unknown argument(s): {}\n\n", bracketList(parsed.rest)));
    printText(helpText());
    return 2;
  }
  const Options& opts = parsed.options;
  const std::string& freq = opts.freq;
  st.local_only = opts.local_only;
  st.internal = opts.internal;
  st.psql_path_option = opts.psql_path;
  st.verbose = opts.verbose;
  st.email = opts.email;
  st.update_source = opts.source;
  if (opts.help) {
    printText(helpText());
    return 0;
  }
  // Updating and re-registering return before enrollHost would settle the region, so it is
  // resolved ahead of them.
  st.region = resolveRegionEarly(opts.region, getTokenPath());
  if (opts.update) return doSelfUpdate(st, ConsoleTag::kUpdate) ? 0 : 1;
  if (opts.reregister) return reregister(st) ? 0 : 1;
  if (!st.local_only) {
    if (auto status = enrollHost(st, opts)) return *status;
  }
  st.psql_path = findPsqlPath(st);
  // Must follow enrollment, which may change the region whose endpoints are read here.
  EndpointOrder order = chooseIngestEndpoints(st);
  if (!st.local_only) checkVersionAndUpdate(st);
  if (auto created = createDefaultConfig(st); !created) {
    logError(st, "Config", "Failed to create default config: " + created.error().message);
    return 1;
  }
  st.pg_version = "N/A";

  printText("\n" + formatSeparator("API Check:") + "\n");
  // Recorded before apiCheck, which clears these flags when no endpoint answers. True here and
  // local afterwards means the run went offline, not that it was asked to stay local.
  bool meant_to_send = st.send_to_api && !st.local_only;
  if (auto ended = apiCheck(st, order)) return *ended;
  // Every endpoint was offline: the payload is printed, and kept when the
  // host holds its tokens.
  bool went_offline = meant_to_send && st.local_only;

  printText("\n" + formatSeparator("Service Check:") + "\n");
  serviceCheck(st);
  auto start = st.env->monoNow();
  if (auto cfg = checkConfigFile(st); !cfg) {
    logProgress("Config_file", "Config file not usable - " + cfg.error().message, false,
                secondsSince(*st.env, start));
    return 1;
  }
  logProgress("Config_file", "Config file found", true, secondsSince(*st.env, start));

  auto names = readMetricsFromConfig(st, freq);
  if (!names) {
    logError(st, "Config", "Failed to read metrics from config: " + names.error().message);
    return 1;
  }
  // An empty section is no error: the run ends with 0 and nothing is uploaded, though a pending
  // profile command is not reached either.
  if (names->empty()) {
    logInfo(st, "Warning", fmt::format("No metrics defined for frequency: {}", freq));
    logInfo(st, "Warning", fmt::format("Section [{}] is empty in file: {}", freq, st.config_file));
    logInfo(st, "Warning", "No metrics to collect for this frequency");
    return 0;
  }
  size_t total = names->size();
  printText("\n" + formatSeparator("Collection:") + "\n");
  logInfo(st, "Starting", fmt::format("📊 Metrics collection [{}]", freq));
  if (st.pg_available) {
    logInfo(st, "Full Mode", fmt::format("📊 Total metrics to collect: {}", total));
  } else {
    logInfo(st, "OS Mode",
            fmt::format("📊 PostgreSQL N/A: 91 PG metrics removed | {} OS metrics kept", total));
  }
  printText("\n");

  Payload payload = startPayload(st);
  collectAllMetrics(st, payload.text, *names, dispatchTable());
  // No database session stays open across the upload and what follows it.
  closePsqlSession(st);
  // The digest is read only after this call, once the collected text is complete.
  finishPayload(st, payload, freq);
  st.payload_hash = payload.sha256;

  printStatistics(st, total, payload.text);
  printFailuresAndSlowest(st);
  if (st.local_only) {
    printText(formatSeparator("") + "\n");
    printText(payload.text);
  }
  if (!st.send_to_api || st.local_only) {
    // Only a run that meant to send keeps its payload, and only with at least one token and the
    // spool on. Checking this first spares sealing a payload that would not be kept.
    if (went_offline && (!st.token_main.empty() || !st.token_back.empty()) &&
        spoolLimits(st.settings).on()) {
      if (auto sealed = sealUpload(st, payload, freq)) {
        keepUndelivered(st, *sealed);
      } else {
        logWarn(st, "Spool", "payload not kept: " + sealed.error().message);
      }
    }
    return 0;
  }
  // The upload prints its refusals in its own section; the others are printed here.
  UploadRecord record;
  Result<UploadOutcome> sent =
      sendToAPIFromMemory(st, payload, freq, currentRegion(st).panel_url, &record);
  if (!sent && !sent.error().reported) logError(st, "API Send", sent.error().message);
  bool accepted = sent && *sent == UploadOutcome::kAccepted;
  if (accepted && claimNoticeDue(st)) printOrphanClaimInfo(st);
  if (accepted) {
    // An accepted upload shows the way is open, so the payloads kept earlier follow it, using this
    // upload's record.
    sendKeptPayloads(st, record);
  } else if (!refusedForItsContent(record.refused_status)) {
    keepUndelivered(st, record.sealed);
  }
  // Its own failure has been printed; the run ends as after any refused upload.
  if (sent && *sent == UploadOutcome::kReregister) {
    (void)reregister(st, getTokenPath(), ReregisterOrder::kIngestReply);
  }
  // Does not depend on how the upload went, but local runs have returned before this point.
  if (st.pending_command == ServerCommand::kProfile) sendPgProfile(st);
  return 0;
}
