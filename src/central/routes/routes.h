#pragma once
// The service's routes: one table of {method, path, handler}, above every
// handler it ties to a path (the exchanges, /metrics, the pages, the API).

#include <optional>
#include <string>

#include "central/config/context.h"
#include "central/http/http_server.h"
#include "central/http/http_types.h"

class AgentStore;

// Finds the route of the request and runs it; a fault becomes its status
// with a short JSON error. The agents' exchanges reach their data through
// `agents`; without it, through the service's PostgreSQL store.
HttpResponse dispatch(const ServiceContext& ctx, AgentStore& agents, const HttpRequest& req);
HttpResponse dispatch(const ServiceContext& ctx, const HttpRequest& req);

// Where the request's route runs and whether its head is judged before
// its body is read.
RequestPlan planRequest(const HttpRequest& head);
// The refusal of a request from its head alone, or nothing to read on.
std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, AgentStore& agents, const HttpRequest& head);
std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, const HttpRequest& head);

// The service's own figures, with the routes of the table as labels.
std::string serviceExposition();
