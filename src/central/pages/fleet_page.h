#pragma once
// The fleet page, /tvx/fleet: a tenant's servers searched, filtered, sorted
// and paged by the database, with everything in the address so a view can
// be shared and bookmarked.

#include <string>
#include <string_view>

#include "base/error.h"
#include "central/http/fault.h"
#include "central/pages/page_body.h"
#include "central/history/tenant_store.h"
#include "central/store/fleet.h"

inline constexpr int kFleetPageRows = 100;
// The longest search, in characters.
inline constexpr size_t kMaxFleetSearch = 100;
// The highest page number read; further ones show the last page, as any
// page past it does.
inline constexpr int kMaxFleetPage = 1000000;

// A fleet view as its address gives it.
struct FleetView {
  std::string q, region, tag;
  FleetState state = FleetState::kAny;
  FleetSort sort = FleetSort::kWorst;
  bool descending = false;
  int page = 1;
};

// Reads the query string (q, region, tag, state, sort, dir, page; others
// are ignored, the last of a repeated name counts). Fails with the message
// the page shows for a value it cannot take.
[[nodiscard]] Result<FleetView> parseFleetView(std::string_view query);

// The query string of `v` (without "?"), its default values left out: what
// parseFleetView reads back as `v`.
std::string fleetViewQuery(const FleetView& v);

[[nodiscard]] Step<PageBody> fleetPage(TenantStore& store, const std::string& tenant, std::string_view query);
