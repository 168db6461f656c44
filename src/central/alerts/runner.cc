/*
 * Judges alerts in rounds and sends the notifications that wait in the database, on two threads
 * with a connection each. The evaluator takes the lease, runs a round and rests for what is left
 * of the interval; a round reads its whole input, has it judged in memory and commits the result
 * in one call. Work passes between the threads through the database, and stopping_, guarded by mu_
 * and announced by wake_, ends both. An error leads to another try, so neither loop ends before
 * stop().
 */
#include "central/alerts/runner.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "central/alerts/evaluate.h"
#include "central/http/http_server.h"
#include "central/store/alert_store.h"
#include "central/store/secrets.h"
#include "protocol/wire.h"

namespace {

// The lease outlives a round by half an interval; the others look every
// half interval, so a dead holder's lease is taken within two intervals.
double leaseSeconds(int eval_s) { return 1.5 * eval_s; }

// Raises a shorter configured deadline to 30 seconds and keeps a longer one: 10 becomes 30, 60
// stays 60.
Result<std::unique_ptr<Db>> openDb(const ServiceContext& ctx) {
  auto db = Db::connect(ctx.settings.database);
  if (db) (*db)->setDeadline(std::chrono::seconds(std::max(30, ctx.settings.db_deadline_s)));
  return db;
}

}  // namespace

Result<bool> runAlertRound(Db& db, const ServiceContext& ctx, const std::string& holder) {
  EvalInput in;
  in.eval_s = ctx.settings.alert_eval_s;
  in.alertmanager_urls = ctx.settings.alertmanager_urls;
  // The time comes from the database rather than this host, so that processes which take the lease
  // over from one another measure with one clock.
  auto now = databaseNow(db);
  if (!now) return std::unexpected(now.error());
  in.now = *now;
  auto servers = alertServers(db);
  if (!servers) return wrap("reading servers", servers.error());
  in.servers = std::move(*servers);
  auto rules = alertRules(db, "");
  if (!rules) return wrap("reading rules", rules.error());
  in.rules = std::move(*rules);
  auto thresholds = alertThresholds(db, "");
  if (!thresholds) return wrap("reading thresholds", thresholds.error());
  in.thresholds = std::move(*thresholds);
  auto silences = liveSilences(db, "");
  if (!silences) return wrap("reading silences", silences.error());
  in.silences = std::move(*silences);
  auto states = alertStates(db, "");
  if (!states) return wrap("reading alerts", states.error());
  in.states = std::move(*states);
  auto memory = alertMemory(db);
  if (!memory) return wrap("reading memory", memory.error());
  in.memory = std::move(*memory);
  auto targets = notifyTargets(db, "");
  if (!targets) return wrap("reading targets", targets.error());
  in.targets = std::move(*targets);
  auto resent = lastResend(db);
  if (!resent) return std::unexpected(resent.error());
  // Half an interval of slack, as rounds do not fall on exact times: with 30 second rounds a
  // resend counts as due 15 seconds early, where it could otherwise slip to the next round.
  in.resend = !in.alertmanager_urls.empty() && in.now - *resent >= kResendSeconds - in.eval_s / 2.0;
  if (!ctx.settings.release_dir.empty()) {
    auto version = readRegularFile(ctx.settings.release_dir + kDownloadPath + kVersionSuffix, 256);
    if (version) in.released_version = trimSpace(*version);
  }
  AlertRoundWrite w = evaluateRound(in);
  return commitAlertRound(db, holder, leaseSeconds(in.eval_s), w);
}

AlertService::AlertService(const ServiceContext& ctx, NotifyConfig config)
    : ctx_(ctx), config_(std::move(config)) {
  // Zeroed and filled to one byte less than its size, so a cut-off host name still ends in a null.
  // The random part of the holder keeps two processes apart when host and process number repeat,
  // as they can after a restart.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  holder_ = fmt::format("{}:{}:{}", host, getpid(), randomText(8, kTokenAlphabet));
}

AlertService::~AlertService() { stop(); }

void AlertService::start() {
  evaluator_ = std::thread([this] { evaluateLoop(); });
  deliverer_ = std::thread([this] { deliverLoop(); });
}

void AlertService::stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit stop(), finds the threads joined
    // and returns. The lock is released before the joins because both loops take mu_ in pause().
    if (stopping_ && !evaluator_.joinable()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (evaluator_.joinable()) evaluator_.join();
  if (deliverer_.joinable()) deliverer_.join();
}

bool AlertService::pause(double s) {
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, std::chrono::duration<double>(s), [this] { return stopping_; });
  return !stopping_;
}

void AlertService::evaluateLoop() {
  std::unique_ptr<Db> db;
  bool holding = false;
  const double eval = ctx_.settings.alert_eval_s;
  auto last_prune = std::chrono::steady_clock::time_point{};
  while (true) {
    if (!db || !db->healthy()) {
      auto opened = openDb(ctx_);
      if (!opened) {
        printLine("alerts: " + opened.error().message);
        if (!pause(1)) break;
        continue;
      }
      db = std::move(*opened);
    }
    auto mine = takeAlertLease(*db, holder_, leaseSeconds(ctx_.settings.alert_eval_s));
    if (!mine) {
      printLine("alerts: taking the lease: " + mine.error().message);
      if (!pause(1)) break;
      continue;
    }
    if (*mine && !holding) printLine("alerts: evaluating (lease held by " + holder_ + ")");
    holding = *mine;
    if (!holding) {
      if (!pause(eval / 2)) break;
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto round = runAlertRound(*db, ctx_, holder_);
    if (!round) printLine("alerts: evaluation: " + round.error().message);
    if (round && !*round) holding = false;
    if (t0 - last_prune > std::chrono::hours(1)) {
      if (auto p = pruneAlerts(*db, ctx_.settings.alert_retention_days); !p) {
        printLine("alerts: pruning: " + p.error().message);
      }
      // Set even when pruning fails, so a failure is tried again after an hour and not in each
      // round.
      last_prune = t0;
    }
    double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A round of 12 seconds in a 30 second interval is followed by 18 of rest, one of 40 by none;
    // pause(0) still sees a stop.
    if (!pause(std::max(0.0, eval - spent))) break;
  }
  // Handed over at once rather than when it expires.
  if (db && holding) (void)releaseAlertLease(*db, holder_);
}

void AlertService::deliverLoop() {
  std::unique_ptr<Db> db;
  while (pause(1)) {
    if (!db || !db->healthy()) {
      auto opened = openDb(ctx_);
      if (!opened) continue;
      db = std::move(*opened);
    }
    // Until nothing is due, then a second's rest.
    for (int i = 0; i < 1000; ++i) {
      auto did = deliverNextNotification(
          *db,
          [this, &db](const OutboxRow& row) {
            DeliveryOutcome out = deliverNotification(*db, config_, row);
            auto& counters = notifierCounters();
            (out.sent ? counters.sent : counters.failed)[channelIndex(row.channel)]++;
            if (!out.sent) printLine(fmt::format("alerts: {} to {}: {}", row.channel, row.target, out.error));
            return out;
          },
          retryBackoff, kGiveUpSeconds);
      if (!did) {
        printLine("alerts: delivering: " + did.error().message);
        break;
      }
      if (!*did) break;
      // Looked at between deliveries, so that stop() waits for the one in progress and not for a
      // whole backlog.
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
  }
}
