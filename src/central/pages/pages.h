#pragma once
// The pages people read in a browser: sign-in, the fleet of the signed-in
// tenant and one server's page (the address agents print as the dashboard
// and claim link). Served only over the HTTPS listener.

#include "central/config/context.h"
#include "central/history/tenant_store.h"
#include "central/http/http_types.h"

// True for the paths the pages answer: "/" and "/tvx/..." outside the
// agents' API.
bool isPagePath(const std::string& path);

// Every read and write goes through `store`.
HttpResponse handlePage(const ServiceContext& ctx, TenantStore& store, const HttpRequest& req);
