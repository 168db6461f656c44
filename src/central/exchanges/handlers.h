#pragma once
// The agents' exchanges, one handler each: health, ingest, register,
// associate, profile and the release download. Each reads as decode, check,
// store, reply; each step yields a value or a Fault that the route table turns into
// a short JSON error. They reach their data only through the AgentStore the
// route table passes them.

#include <chrono>
#include <cstdint>
#include <string>

#include "central/config/context.h"
#include "central/http/fault.h"
#include "central/http/http_types.h"
#include "central/store/agent_store.h"

// The API version reported in health replies.
inline constexpr const char* kApiVersion = "3.0";

Step<HttpResponse> handleHealth(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req);
Step<HttpResponse> handleIngest(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req);
Step<HttpResponse> handleRegister(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req);
Step<HttpResponse> handleAssociate(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req);
Step<HttpResponse> handleProfile(const ServiceContext& ctx, AgentStore& store, const HttpRequest& req);
Step<HttpResponse> handleDownload(const ServiceContext& ctx, const HttpRequest& req);
// An upload judged from its head alone, before its body is read: the
// headers, then the bearer token. Refuses exactly as the whole upload would
// be refused for them, so a stranger's large body is never read or opened.
Step<void> precheckIngest(const ServiceContext& ctx, AgentStore& store, const HttpRequest& head);
// Whether the head's bearer token was found live by a health check or an
// upload within the last minute. An upload with such a token needs no
// judging before its body is read: it is a real agent's, and the statement
// that stores the payload judges the token again (a token revoked meanwhile
// is refused there). Saves each agent run a statement and a trip through
// the worker pool.
bool recentlyAccepted(const HttpRequest& head, std::chrono::steady_clock::time_point now);
// A token found live at `now` (its bearer or primary token header).
void rememberAccepted(const std::string& token, std::chrono::steady_clock::time_point now);
// A health exchange identifier that carries its own time, so the ingest that
// follows can tell how long the agent's whole cycle took without the service
// remembering anything: base-36 Unix milliseconds, "-", 12 random characters.
std::string newNanoId(int64_t now_ms);
// The milliseconds inside a nano id; 0 when it carries none.
int64_t nanoIdTime(const std::string& nano_id);
