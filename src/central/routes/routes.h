#pragma once
// The service's routes: one table of {method, path, handler}, above every
// handler it ties to a path (the exchanges, /metrics, the pages, the API).

#include <optional>
#include <string>

#include "central/config/context.h"
#include "central/history/tenant_store.h"
#include "central/http/http_server.h"
#include "central/http/http_types.h"
#include "central/store/agent_store.h"
#include "central/store/exposition_store.h"

// What the routes reach their data through: the agents' exchanges their
// store, the pages and the API theirs, /metrics its own.
struct ServiceStores {
  AgentStore& agents;
  TenantStore& tenants;
  ExpositionStore& exposition;
};

// The service's PostgreSQL stores. They hold nothing but the context, so
// one of each serves every thread.
struct PostgresStores {
  explicit PostgresStores(const ServiceContext& ctx) : agents(ctx), tenants(ctx), exposition(ctx) {}
  ServiceStores all() { return {agents, tenants, exposition}; }
  // These, the agents' store replaced by `other`.
  ServiceStores withAgents(AgentStore& other) { return {other, tenants, exposition}; }

  PostgresAgentStore agents;
  PostgresTenantStore tenants;
  PostgresExpositionStore exposition;
};

// Finds the route of the request and runs it on `stores`; a fault becomes
// its status with a short JSON error. Given only the agents' store, the
// others are the service's PostgreSQL stores; given none, all are.
HttpResponse dispatch(const ServiceContext& ctx, const ServiceStores& stores, const HttpRequest& req);
HttpResponse dispatch(const ServiceContext& ctx, AgentStore& agents, const HttpRequest& req);
HttpResponse dispatch(const ServiceContext& ctx, const HttpRequest& req);

// Where the request's route runs and whether its head is judged before
// its body is read.
RequestPlan planRequest(const HttpRequest& head);
// The refusal of a request from its head alone, or nothing to read on.
std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, const ServiceStores& stores,
                                            const HttpRequest& head);
std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, AgentStore& agents, const HttpRequest& head);
std::optional<HttpResponse> precheckRequest(const ServiceContext& ctx, const HttpRequest& head);

// The service's own figures, with the routes of the table as labels.
std::string serviceExposition();
