#pragma once
// Claiming an orphan with the code its agent printed at registration:
// typed on the "Claim a server" page (/tvx/claim), or carried by the claim
// link to the orphan's own page. Wrong codes are limited per tenant and per
// client address across both.

#include <string>

#include "central/http/fault.h"
#include "central/pages/page_body.h"
#include "central/history/tenant_store.h"
#include "central/store/store.h"

inline constexpr const char* kClaimPagePath = "/tvx/claim";

// How a claim with a code ended.
struct CodeClaim {
  enum Kind {
    kClaimed,   // the server is the tenant's now (or was already)
    kNoCode,    // nothing typed
    kWrong,     // no server holds the code (or not the one named)
    kTooMany,   // past the wrong codes allowed: even the right one waits
    kRefused,   // the named server is another tenant's, or gone
  } kind = kWrong;
  std::string server_id;
  int status = 200;  // of the page that tells it
  std::string message;
};
// Claims with `code` the server `server_id`, or, when it is "", the server
// the code was issued to: the code alone finds it (a code is 40 random
// bits, so it names one server), while an identifier alone never claims.
[[nodiscard]] Step<CodeClaim> claimWithCode(TenantStore& store, const std::string& email, const std::string& peer,
                                            const std::string& server_id, const std::string& typed_code);

// The claim page; `query` may carry a code to fill in.
PageBody claimPage(const PageSession& s, const std::string& query);
// Its form posted (token already checked): to the server's page, or the
// form again with what went wrong.
[[nodiscard]] Step<PageBody> postClaimPage(TenantStore& store, const PageSession& s, const std::string& peer,
                                           const std::string& form_body);
