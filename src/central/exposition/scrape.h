#pragma once
// GET /metrics: the fleet's newest values for a scraper that presents the
// metrics token, whole or in shards (?shard=K&of=N), each computed at most
// once per cache period however many scrapers ask. Only over TLS unless
// metrics_over_http is set.

#include <string>

#include "central/config/context.h"
#include "central/http/fault.h"
#include "central/http/http_types.h"

class ExpositionStore;

// The fleet's values and the alerts come from `store`. `own_figures` gives
// the service's own figures, which come with shard 0: the route table that
// labels them sits above this module.
Step<HttpResponse> handleMetrics(const ServiceContext& ctx, ExpositionStore& store, const HttpRequest& req,
                                 std::string (*own_figures)());
