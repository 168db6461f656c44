#include "central/pages/claim_page.h"

#include <chrono>
#include <map>

#include "central/http/html.h"
#include "central/http/http_types.h"
#include "central/http/rate_limit.h"
#include "central/store/fleet.h"
#include "protocol/wire.h"

namespace {

// Wrong claim codes allowed per tenant and per client address in any
// window, so that the 40 bits of a code cannot be guessed from the pages.
constexpr size_t kWrongClaimCodes = 10;
constexpr auto kWrongClaimWindow = std::chrono::minutes(15);

constexpr char kClaimTemplate[] =
    "<h1>Claim a server</h1>{{message}}"
    "<p>A server registered without <code>-email</code> belongs to nobody until claimed with the code its agent "
    "printed: <samp>[INFO] Register: Server: &lt;id&gt; | Code: &lt;code&gt;</samp>.</p>"
    "<form method=\"post\" action=\"/tvx/claim\" id=\"claim-by-code\" class=\"stacked\">"
    "<input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">"
    "<p><label for=\"claim-code\">Claim code</label><input type=\"text\" id=\"claim-code\" name=\"code\" "
    "value=\"{{code}}\" required maxlength=\"64\" autocomplete=\"off\" autocapitalize=\"characters\" "
    "spellcheck=\"false\"></p>"
    "<p><button type=\"submit\" id=\"claim-code-button\">Claim for {{email}}</button></p></form>";

RateLimiter& wrongClaimCodes() {
  static RateLimiter limiter(kWrongClaimCodes, kWrongClaimWindow, 16384);
  return limiter;
}

PageBody formPage(const PageSession& s, const std::string& code, int status, const std::string& note) {
  Html msg = note.empty() ? Html() : Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note)}});
  return PageBody{status, "Claim a server",
                  Html::fill(kClaimTemplate, {{"message", msg},
                                              {"csrf", Html::text(s.csrf)},
                                              {"code", Html::text(code)},
                                              {"email", Html::text(s.email)}}),
                  ""};
}

}  // namespace

Step<CodeClaim> claimWithCode(TenantStore& store, const std::string& email, const std::string& peer,
                              const std::string& server_id, const std::string& typed_code) {
  std::string code = normalClaimCode(typed_code);
  if (code.empty()) return CodeClaim{CodeClaim::kNoCode, server_id, 400, "Enter the claim code."};
  // Counted per tenant and per address: a tenant cannot guess on from
  // another address, nor an address by signing in as another tenant. Past
  // the limit even the right code waits, or guessing would just go slower.
  RateLimiter& wrong = wrongClaimCodes();
  auto now = RateLimiter::Clock::now();
  std::string by_tenant = "tenant " + email, by_peer = "peer " + peer;
  double limit = static_cast<double>(wrong.limit());
  if (wrong.count(by_tenant, now) >= limit || wrong.count(by_peer, now) >= limit) {
    return CodeClaim{CodeClaim::kTooMany, server_id, 429, "Too many wrong claim codes: try again in 15 minutes."};
  }
  std::string sid = server_id;
  if (sid.empty()) {
    auto found = store.serverOfClaimCode(code, email);
    if (!found) return std::unexpected(found.error());
    if (*found) sid = **found;
  }
  ClaimOutcome outcome = ClaimOutcome::kWrongCode;
  if (!sid.empty()) {
    auto claimed = store.claimServer(sid, email, code);
    if (!claimed) return std::unexpected(claimed.error());
    outcome = *claimed;
  }
  if (outcome == ClaimOutcome::kWrongCode) {
    wrong.record(by_tenant, now);
    wrong.record(by_peer, now);
    return CodeClaim{CodeClaim::kWrong, server_id, 403, "Wrong claim code."};
  }
  if (outcome == ClaimOutcome::kClaimed) return CodeClaim{CodeClaim::kClaimed, sid, 303, ""};
  return CodeClaim{CodeClaim::kRefused, sid, 404, "No such server"};
}

PageBody claimPage(const PageSession& s, const std::string& query) {
  std::string code;
  for (const auto& [name, value] : decodeForm(query)) {
    if (name == kClaimCodeParam) code = normalClaimCode(value);
  }
  return formPage(s, code, 200, "");
}

Step<PageBody> postClaimPage(TenantStore& store, const PageSession& s, const std::string& peer,
                             const std::string& form_body) {
  std::map<std::string, std::string> form;
  for (auto& [name, value] : decodeForm(form_body)) form[name] = std::move(value);
  auto claimed = claimWithCode(store, s.email, peer, "", form["code"]);
  if (!claimed) return std::unexpected(claimed.error());
  // The server's page tells the outcome, as after the orphan page's button.
  if (claimed->kind == CodeClaim::kClaimed || claimed->kind == CodeClaim::kRefused) {
    return PageBody{303, "", Html(), std::string(kServerPagePath) + claimed->server_id};
  }
  // A wrong code is not shown again: it was the guess.
  return formPage(s, "", claimed->status, claimed->message);
}
