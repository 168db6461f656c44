#pragma once
// The service's routes: one table of {method, path, handler}, above every
// handler it ties to a path (the exchanges, /metrics, the pages, the API).

#include <string>

#include "central/config/context.h"
#include "central/http/http_types.h"

// Finds the route of the request and runs it; a fault becomes its status
// with a short JSON error.
HttpResponse dispatch(const ServiceContext& ctx, const HttpRequest& req);

// The service's own figures, with the routes of the table as labels.
std::string serviceExposition();
