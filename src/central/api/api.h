#pragma once
// The JSON API for a tenant's scripts and dashboards, under /tvx/api/v1/:
// servers, one server's newest values, one series over a time range, and
// the metric catalogue. Read-only; authenticated by a page session or by an
// API token (Authorization: Bearer); another tenant's server is not found.

#include <optional>
#include <string>

#include "central/history/tenant_store.h"
#include "central/http/http_types.h"

bool isApiPath(const std::string& path);
// Every read goes through `store`.
HttpResponse handleApi(TenantStore& store, const HttpRequest& req);

// A time as RFC 3339 ("2026-12-15T03:00:00Z", "...+02:00", fractions
// allowed) or Unix seconds, as Unix seconds; nullopt for anything else.
std::optional<double> parseApiTime(std::string_view text);
