/*
 * Gives the agent its tokens, either from the state file of an enrolled host or by enrolling a new
 * one. checkOrActivate reads the file and, when there is none, calls activateEnterprise, which
 * sweeps the health addresses, registers, writes the state file and then the identity file, and
 * last copies the reply into the shared AgentState. takeTokensEnrolledMeanwhile picks up tokens
 * that another run wrote while this one was working. The display helpers only make console text,
 * so a name that does not resolve shows as "?" and stops nothing.
 */
#include "enroll/activation.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/console.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "collect/host.h"
#include "enroll/regions.h"
#include "enroll/registration.h"
#include "enroll/state_files.h"
#include "transport/health.h"

namespace {


// The limit holds for one request, not for the endpoint: three timeouts of 5 s plus waits of 1 s
// and 2 s keep a dead endpoint busy for about 18 s, besides the jitter.
constexpr std::chrono::milliseconds kSweepLimit{5000};
constexpr int kSweepAttempts = 3;

// scheme, host (brackets removed) and host[:port] of a URL, via libcurl's parser.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string authority;
};

std::optional<UrlParts> parseUrl(const std::string& url) {
  // The unique_ptr frees the handle on every return below. With flags 0 libcurl guesses no scheme,
  // so "example.com/x" is refused and gives nullopt.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    // libcurl allocates the text it hands out, so it is copied first and then released with
    // curl_free.
    std::string s(value);
    curl_free(value);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts{*scheme, *host, *host};
  if (auto port = part(CURLUPART_PORT)) parts.authority += ":" + *port;
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

// A health reply whose member "auth" is exactly "ok".
bool authOk(const std::string& body) {
  // With exceptions off, a body that is not JSON becomes a discarded value, which is no object. An
  // HTML error page therefore reads as auth not ok instead of throwing.
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!reply.is_object()) return false;
  auto it = reply.find("auth");
  return it != reply.end() && it->is_string() && it->get<std::string>() == "ok";
}

struct SweepOutcome {
  // Set by the first endpoint that reports auth ok and not cleared by later ones, since one
  // working path is enough to register.
  bool auth_ok = false;
  std::vector<std::string> unreachable;
};

// Sweeps one endpoint: up to three health requests, the second and third
// after a wait of 1 and 2 seconds; one that never got status 200 is listed
// as unreachable.
void sweepEndpoint(const AgentState& st, const EpEntry& ep, SweepOutcome& outcome) {
  // Resolved once for the console lines; the requests below use ep.url itself.
  std::string address = displayAddress(ep.url);
  std::string base = displayBase(ep.url);
  applyJitter(st, 0, 2);
  for (int k = 0; k < kSweepAttempts; ++k) {
    // The attempt index is also the wait in seconds: k = 0 starts at once, k = 1 prints "retry
    // 1/2" and waits 1 s, k = 2 prints "retry 2/2" and waits 2 s.
    int wait = k;
    if (wait > 0) {
      say(ConsoleTag::kInfo, fmt::format("Health:  {} retry {}/{} (aguardando {}s...)",
                            padRight(base, 36), k, kSweepAttempts - 1, wait));
      st.env->sleepFor(std::chrono::seconds(wait));
    }
    auto start = st.env->monoNow();
    HttpExchange ex = httpExchange("GET", ep.url, {}, "", kSweepLimit);
    double elapsed = secondsSince(*st.env, start);
    std::string detail = fmt::format("{} → {}  {:.3f}s", padRight(ep.role, 4), padRight(address, 15),
                                     elapsed);
    // A transport error leaves no status to judge, so it is tested before the reply is looked at.
    if (!ex.error.empty()) {
      say(ConsoleTag::kWarn, fmt::format("Health:  {} {} ❌ FAIL", padRight(base, 36),
                            padRight(detail, 36)));
      continue;
    }
    // Status 200 ends the attempts even when auth is down: the endpoint was reached, so it must
    // not appear in the firewall list, and its auth state is not asked for again.
    if (ex.reply.status == 200) {
      bool ok = authOk(ex.reply.body);
      if (ok) outcome.auth_ok = true;
      say(ConsoleTag::kInfo, fmt::format("Health:  {} {} {} ✅ OK", padRight(base, 36),
                            padRight(detail, 36), ok ? "auth:ok  " : "auth:DOWN"));
      return;
    }
    say(ConsoleTag::kWarn, fmt::format("Health:  {} {} ❌ HTTP {}", padRight(base, 36),
                          padRight(detail, 36), ex.reply.status));
  }
  outcome.unreachable.push_back(fmt::format("  {} → {}  [{}]", base, address, ep.role));
}

// Token line: whether an identity file says this host was registered before.
void printTokenLine(const std::string& id_path) {
  Result<std::string> raw = readWholeFile(id_path);
  std::string kept;
  if (raw) {
    kept = trimSpace(*raw);
    // The id is the text before the first '#', so "abc # note" keeps "abc". A file holding only a
    // comment counts as not found, just like one that cannot be read.
    if (size_t hash = kept.find('#'); hash != std::string::npos) kept = trimSpace(kept.substr(0, hash));
  }
  if (kept.empty()) {
    say(ConsoleTag::kInfo, fmt::format("Token: {} 🔵 REGISTER", padRight("Not found", 74)));
  } else {
    say(ConsoleTag::kInfo, fmt::format("Token: {} 🔵 RE-REGISTER",
                          padRight(fmt::format("Not found ({})", kept), 74)));
  }
}

void printAuthUnavailable() {
  std::string heavy = ruleOf("═", 60);
  printText("\n" + heavy + "\n❌ AUTH UNAVAILABLE\n" + heavy + "\n" +
            "Nenhuma API da regiao reporta auth:ok — auth-render esta\n"
            "inacessivel pela cadeia (api → VPC → auth-render).\n"
            "Cannot register without a working auth-render.\n" +
            heavy + "\n");
}

void printConnectivityError(const AgentState& st, const std::string& cause) {
  std::string heavy = ruleOf("═", 60);
  printText("\n" + heavy + "\n⚠️  CONNECTIVITY ERROR\n" + heavy + "\n\n" + cause + "\n\n" +
            "📋 Diagnostics:\n"
            "1. Check your internet connection\n" +
            fmt::format("2. Test access: curl {}/tvx/v3x/health\n", apiBase(currentRegion(st))) +
            "3. Check if a firewall is blocking\n"
            "\n"
            "To try again, run: ./pg_vardell\n" +
            heavy + "\n");
}

// A command that fails gives empty text, so a host without a working `hostname` still goes on to
// registration.
std::string commandText(const char* command) {
  Result<std::string> out = runCommand(command);
  return out ? trimSpace(*out) : "";
}

// A state file that gives the run no token: none there, or one whose tokens
// were cleared for a re-registration.
bool lacksTokens(const Result<std::string>& text) {
  // An unreadable file counts as lacking tokens here; checkOrActivate tells it apart from a
  // missing one later. One token of the two is enough to be enrolled.
  if (!text) return true;
  StateLineValues v = parseStateLines(*text);
  return v.token_main.value_or("").empty() && v.token_back.value_or("").empty();
}

}  // namespace

std::string displayAddress(const std::string& url) {
  std::optional<UrlParts> parts = parseUrl(url);
  if (!parts) return "?";
  // The zeroed family admits IPv4 and IPv6 alike, and SOCK_STREAM keeps the resolver from listing
  // each address once per socket type. Only the first entry is shown.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(parts->host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return "?";
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (found->ai_family == AF_INET) {
    raw = &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  } else if (found->ai_family == AF_INET6) {
    raw = &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr;
  }
  if (raw == nullptr || inet_ntop(found->ai_family, raw, text, sizeof text) == nullptr) return "?";
  return text;
}

std::string displayBase(const std::string& url) {
  if (std::optional<UrlParts> parts = parseUrl(url)) return parts->scheme + "://" + parts->authority;
  // Unparsable: the text up to the path, as written.
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return url.substr(0, path);
}

std::vector<EpEntry> sweepList(const AgentState& st) {
  std::vector<EpEntry> list;
  std::vector<std::string> urls = currentRegion(st).api_urls;
  for (size_t i = 0; i < urls.size(); ++i) {
    list.push_back({healthURLFor(urls[i]), fmt::format("api{}", i + 1)});
  }
  return list;
}

Status activateEnterprise(AgentState& st, const std::string& path) {
  printText("\n" + formatSeparator("Service Check:") + "\n");
  printTokenLine(idPathFor(path));
  SweepOutcome outcome;
  // The sweep does not stop at the first endpoint with auth ok, so the firewall warning below can
  // name all that failed.
  for (const EpEntry& ep : sweepList(st)) sweepEndpoint(st, ep, outcome);
  if (!outcome.unreachable.empty()) {
    say(ConsoleTag::kWarn, "Firewall: Some endpoints unreachable — allow outbound HTTPS (443) to:");
    for (const std::string& line : outcome.unreachable) say(ConsoleTag::kWarn, line);
  }
  // Unreachable endpoints alone only warn; enrollment ends here just when none of them reported
  // auth ok.
  if (!outcome.auth_ok) {
    printAuthUnavailable();
    return fail("no auth-render reachable through any API");
  }

  say(ConsoleTag::kInfo, "Mode: New host registration");
  std::string hostname = commandText("hostname");
  std::string address = commandText("hostname -I | awk '{print $1}'");
  printText("\n" + formatSeparator("Registration:") + "\n");
  Result<RegisterResult> reply = registerAgent(st, hostname, address, idPathFor(path));
  if (!reply) {
    printConnectivityError(st, reply.error().message);
    return wrap("registration error", reply.error());
  }
  // The initializers are positional and must keep the member order of StateFileValues; two texts
  // swapped here would still compile.
  StateFileValues values{hostname,
                         reply->server_id_ext,
                         readMachineId(st),
                         st.region,
                         reply->token_main,
                         reply->token_back};
  // The state file goes first because it is what the next run loads its tokens from. When it
  // cannot be saved, no identity file is written and the tokens in st are not set below.
  if (Status saved = writeStateFile(path, values, supportURL(st.settings)); !saved) {
    return wrap("error saving config", saved.error());
  }
  writeIDFile(idPathFor(path), reply->server_id_ext, st.region,
              static_cast<int64_t>(std::chrono::system_clock::to_time_t(st.env->wallNow())));
  st.token_main = reply->token_main;
  st.token_back = reply->token_back;
  st.server_id_ext = reply->server_id_ext;
  st.claim_pending = true;
  // printOrphanClaimInfo later draws this address as the QR code.
  st.claim_url = serverPageURL(currentRegion(st), reply->server_id_ext);
  say(ConsoleTag::kInfo, fmt::format("Register: Tokens saved to {}", path));
  return {};
}

bool takeTokensEnrolledMeanwhile(AgentState& st, const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  if (lacksTokens(text)) return false;
  StateLineValues v = parseStateLines(*text);
  std::string main = v.token_main.value_or("");
  std::string back = v.token_back.value_or("");
  // The same pair means the file still holds what this run already uses. A difference in either
  // token is enough to take over both, so an old and a new token are not mixed.
  if (main == st.token_main && back == st.token_back) return false;
  st.token_main = main;
  st.token_back = back;
  if (v.server_id_ext) st.server_id_ext = *v.server_id_ext;
  if (v.region) st.region = *v.region;
  // Whichever token was active belonged to the replaced pair, so the run starts again with the
  // primary one.
  st.active_token = ActiveToken::kMain;
  return true;
}

Status checkOrActivate(AgentState& st, const std::string& path) {
  Result<std::string> text = readWholeFile(path);
  // Without tokens, another run may be enrolling right now: wait for it to
  // finish and take what it wrote, rather than register the host a second
  // time. The hold then covers this run's own enrollment, if one is needed.
  Result<FileLock> hold = FileLock();
  // A host that already has tokens skips the lock and does not wait for other runs.
  if (lacksTokens(text)) {
    hold = lockStateFiles(path);
    if (!hold) logWarn(st, "State", hold.error().message + "; going on without the lock");
    // The first read may be out of date by the time the lock is granted. Everything below judges
    // this second text.
    text = readWholeFile(path);
  }
  Status outcome;
  if (!text) {
    if (pathExists(path)) {
      // An enrolled host whose file cannot be read must not enroll again over it.
      outcome = fail(fmt::format("error reading config: {}", text.error().message));
    } else {
      outcome = activateEnterprise(st, path);
    }
  } else {
    StateLineValues v = parseStateLines(*text);
    if (v.token_main) st.token_main = *v.token_main;
    if (v.token_back) st.token_back = *v.token_back;
    if (v.server_id_ext) st.server_id_ext = *v.server_id_ext;
    if (v.region) st.region = *v.region;
    // The test looks at st after the merge, not at the file alone. A file still without tokens
    // after the wait ends here with an error when st has none either; it does not start an
    // enrollment.
    if (st.token_main.empty() && st.token_back.empty()) {
      outcome = fail("ERROR: Config file has invalid or corrupted format");
    }
  }
  // Failures of each branch pass through this one print, so the branches only return their reason.
  if (!outcome) printText(outcome.error().message + "\n");
  return outcome;
}
