#include "central/exposition/scrape.h"

#include <malloc.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "central/alerts/alert_metrics.h"
#include "central/exposition/exposition.h"
#include "central/history/latest.h"
#include "central/http/gzip.h"
#include "central/store/exposition_store.h"
#include "central/store/secrets.h"

namespace {

constexpr int kScrapeBatch = 500;


constexpr int kMaxShards = 256;

// The fleet part of the exposition, computed at most once per cache period
// however many scrapers ask. No lock is held while it is computed: a scraper
// that comes meanwhile gets the previous one (the first ones wait for it).
// It is kept deflated: Prometheus takes gzip, and the plain texts of a large
// fleet's shards, all kept, would be the largest part of the service.
struct FleetCache {
  std::mutex mu;
  std::condition_variable ready;
  std::chrono::steady_clock::time_point made;
  std::shared_ptr<const DeflatedText> text;
  bool computing = false;
};

// One scrape's share of the fleet: the servers whose identifier hashes to
// `shard` of `of` (0 of 1: all).
struct Shard {
  int shard = 0, of = 1;
};

// The cache is the process's, whichever store computed it: the service has one.
Step<std::shared_ptr<const DeflatedText>> fleetExposition(const ServiceContext& ctx, ExpositionStore& store,
                                                          Shard part) {
  static std::mutex caches_mu;
  static std::map<std::pair<int, int>, FleetCache> caches;
  FleetCache* found = nullptr;
  {
    std::lock_guard lock(caches_mu);
    found = &caches[{part.shard, part.of}];  // map nodes stay put
  }
  FleetCache& cache = *found;
  auto now = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(cache.mu);
    bool fresh = cache.text && now - cache.made < std::chrono::seconds(ctx.settings.metrics_cache_s);
    if (fresh) return cache.text;
    if (cache.computing) {
      if (cache.text) return cache.text;
      cache.ready.wait(lock, [&cache] { return !cache.computing; });
      if (cache.text) return cache.text;
    }
    cache.computing = true;
  }
  auto computed = [&]() -> Step<std::shared_ptr<const DeflatedText>> {
    // A batch of servers at a time: what is held is the text made so far,
    // deflated, and one batch, not the whole fleet's newest values.
    FleetExposition out;
    std::string after;
    while (true) {
      auto batch = store.latestValues(part.shard, part.of, after, kScrapeBatch);
      if (!batch) return std::unexpected(batch.error());
      for (LatestValues& v : *batch) {
        out.add({v.server_id, v.hostname, v.received_unix, parseLatest(v.runs, v.metrics)});
      }
      if (batch->size() < static_cast<size_t>(kScrapeBatch)) break;
      after = batch->back().server_id;
    }
    auto text = std::make_shared<const DeflatedText>(out.finish());
    // The batches' memory goes back to the system, not kept by the worker's
    // arena (with 8 shards of 10 000 servers kept, RSS 75 MiB against 120).
    malloc_trim(0);
    return text;
  }();
  std::lock_guard lock(cache.mu);
  cache.computing = false;
  cache.ready.notify_all();
  if (!computed) return computed;
  cache.text = *computed;
  cache.made = now;
  return cache.text;
}

}  // namespace

Step<HttpResponse> handleMetrics(const ServiceContext& ctx, ExpositionStore& store, const HttpRequest& req,
                                 std::string (*own_figures)()) {
  // With no token set the exposition does not exist, rather than being open.
  if (ctx.settings.metrics_token.empty()) return refuse(FaultKind::kNotFound, "no such route");
  // The token would cross the network in the clear: over plain HTTP the
  // route is answered as the pages are there, unless the operator allows it
  // (a scraper on a private network).
  if (!req.secure && !ctx.settings.metrics_over_http) return refuse(FaultKind::kNotFound, "no such route");
  std::string token = bearerToken(req);
  if (token.empty()) return refuse(FaultKind::kUnauthorized, "missing bearer token");
  if (!sameSecret(token, ctx.settings.metrics_token)) return refuse(FaultKind::kUnauthorized, "wrong bearer token");
  // ?shard=K&of=N splits a large fleet over N scrapes, each bounded in
  // time and memory; the service's own figures come with shard 0.
  Shard part;
  bool shard_given = false, of_given = false;
  for (const auto& [name, value] : decodeForm(req.query)) {
    int v = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    bool whole = ec == std::errc() && end == value.data() + value.size();
    if (name == "shard") {
      if (!whole) v = -1;
      part.shard = v;
      shard_given = true;
    } else if (name == "of") {
      if (!whole) v = 0;
      part.of = v;
      of_given = true;
    }
  }
  if (shard_given != of_given || part.of < 1 || part.of > kMaxShards || part.shard < 0 || part.shard >= part.of) {
    return refuse(FaultKind::kBadRequest, fmt::format("shard and of must be given together, 0 <= shard < of <= {}",
                                                      kMaxShards));
  }
  auto fleet = fleetExposition(ctx, store, part);
  if (!fleet) return std::unexpected(fleet.error());
  HttpResponse reply;
  reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
  std::string own = part.shard == 0 ? own_figures() : std::string();
  if (part.shard == 0) {
    auto states = store.alertStates();
    if (!states) return std::unexpected(states.error());
    auto queued = store.outboxCounts();
    if (!queued) return std::unexpected(queued.error());
    own += alertsExposition(*states, queued->queued);
  }
  // The answer varies with what the client takes: a cache between must
  // not give the gzip one to a client that asked for plain text.
  reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (acceptsGzip(req.header("Accept-Encoding"))) {
    // The kept bytes, with the service's own figures as a last piece.
    DeflatedText tail;
    Deflater(kExpositionGzipLevel).append(tail, own);
    reply.body = gzipMember(**fleet, tail);
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  }
  auto text = gunzip(gzipMember(**fleet));
  if (!text) return refuse(FaultKind::kInternal, "exposition could not be inflated");
  reply.body = std::move(*text);
  reply.body += own;
  return reply;
}
