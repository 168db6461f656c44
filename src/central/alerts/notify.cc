/*
 * Sends one queued notification at a time, as an HTTP POST or an SMTP mail, and checks the targets
 * such notifications go to. deliverNotification picks the path by channel: Alertmanager and
 * webhooks go through post, other rows through sendMail, and a failure comes back as a
 * DeliveryOutcome with its reason. A webhook's host is resolved when the target is added and again
 * at delivery, both times through pinnedAddress. Its signing secret is stored sealed and opened
 * just before the body is signed. notifyConfig has to run first, since delivery reads its SMTP
 * settings and envelope key.
 */
#include "central/alerts/notify.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "central/store/secrets.h"

namespace {

// Seconds for a whole curl transfer, connecting included. The lookup in pinnedAddress runs before
// the transfer and is not counted in it.
constexpr long kTimeoutS = 15;

// Loopback, link-local, private, shared, unspecified, multicast and
// reserved addresses: none is a public receiver's.
bool publicAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    // Compares the top `bits` bits in host byte order, hence the ntohl above. For the 12-bit
    // range, 0xAC140101 >> 20 is 0xAC1, as is the net's, so it matches; 0xAC200001 gives 0xAC2 and
    // does not. `bits` must be 1 to 32, as shifting a 32-bit value by 32 is undefined.
    auto in = [&](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x7F000000, 8) || in(0x0A000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0A80000, 16) || in(0x64400000, 10) || in(0xC0000000, 24) ||
             in(0xC6120000, 15) || a >= 0xE0000000);
  }
  if (sa->sa_family == AF_INET6) {
    const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static constexpr unsigned char kZero[16] = {};
    bool unspecified_or_loopback = std::equal(b, b + 15, kZero) && (b[15] == 0 || b[15] == 1);
    bool mapped = std::equal(b, b + 10, kZero) && b[10] == 0xFF && b[11] == 0xFF;
    // An IPv4 address written as IPv6 reaches the IPv4 host, so its last four bytes are judged by
    // the IPv4 ranges. Without this a private IPv4 address would pass as an ordinary IPv6 one.
    if (mapped) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, b + 12, 4);
      return publicAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
    // The masks keep only the prefix bits: FE80 to FEBF is link-local (10 bits), and a first byte
    // of FC or FD is unique local (7 bits).
    bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    bool unique_local = (b[0] & 0xFE) == 0xFC;
    bool multicast = b[0] == 0xFF;
    return !(unspecified_or_loopback || link_local || unique_local || multicast);
  }
  // An address family other than IPv4 and IPv6 counts as not public.
  return false;
}

// `host` is without the brackets of an IPv6 literal; `port` stays 0 when the URL names none and
// its scheme has no default.
struct UrlParts {
  std::string scheme, host;
  long port = 0;
};

// Splits with curl's own parser, so that the host checked here is the one curl will connect to.
// With no flags given, a URL without a scheme is refused.
Result<UrlParts> splitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return fail(fmt::format("{} is not a URL", quoteText(url)));
  }
  UrlParts p;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = part;
  curl_free(part);
  // Reset so that a failed get leaves a null, which curl_free accepts, and not the pointer just
  // freed.
  part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part;
  curl_free(part);
  part = nullptr;
  // CURLU_DEFAULT_PORT fills in the scheme's port, 443 for an https URL that names none. The pin
  // in post needs a real number.
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = std::atol(part);
  curl_free(part);
  if (p.host.size() > 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

// The address to connect to for a tenant's URL: the first the name
// resolves to, refused when it is not public (unless allowed). The
// connection is pinned to it, so a second lookup cannot give another.
Result<std::string> pinnedAddress(const UrlParts& p, bool allow_private) {
  // The zeroed family asks for IPv4 and IPv6 alike; the socket type keeps each address from being
  // listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(p.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return fail(fmt::format("{} does not resolve", p.host));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  // One non-public address among the results refuses the name, even when the first, which is the
  // one returned, is public.
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (!allow_private && !publicAddress(a->ai_addr)) {
      return fail(fmt::format("{} is a loopback, link-local or private address (notify_allow_private is no)", p.host));
    }
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* where = found->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  inet_ntop(found->ai_family, where, text, sizeof text);
  // An IPv6 address is bracketed because its colons would blur the host:port:address entry that
  // post builds from it.
  return found->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

// Claims the whole reply as consumed. A smaller count would make curl abort the transfer, and with
// no write function curl would print the reply to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// A read position in a message that is borrowed, not owned: the string must outlive the transfer.
struct Upload {
  const std::string* text;
  size_t at = 0;
};
// Hands curl the next piece and moves on. With a 16384-byte buffer, a 20000-byte message goes out
// as 16384, then 3616, then 0, which curl takes as the end.
size_t readUpload(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  size_t len = std::min(size * n, u->text->size() - u->at);
  std::memcpy(buf, u->text->data() + u->at, len);
  u->at += len;
  return len;
}

// The trust store as the rest of the service reads it: SSL_CERT_FILE and
// SSL_CERT_DIR honoured.
void trustStore(CURL* c) {
  if (const char* f = getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(c, CURLOPT_CAINFO, f);
  if (const char* d = getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(c, CURLOPT_CAPATH, d);
}

// One POST; success is a 2xx reply. Redirects are never followed.
DeliveryOutcome post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                     bool check_target, bool allow_private) {
  auto parts = splitUrl(url);
  if (!parts) return {false, parts.error().message};
  if (parts->scheme != "https" && parts->scheme != "http") return {false, "not an http or https URL"};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return {false, "cannot set up a request"};
  curl_slist* resolve = nullptr;
  // Set for tenants' webhooks, whose host is checked and then pinned with an entry such as
  // host:443:address. curl connects to that address while the Host header and the certificate
  // check still use the name.
  if (check_target) {
    auto addr = pinnedAddress(*parts, allow_private);
    if (!addr) return {false, addr.error().message};
    resolve = curl_slist_append(resolve, fmt::format("{}:{}:{}", parts->host, parts->port, *addr).c_str());
  }
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // "*" turns off proxies for every host, including those from the environment. A proxy would look
  // the name up itself and bypass the pin.
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  trustStore(c.get());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, kTimeoutS);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, list);
  // curl keeps a pointer to the body, not a copy, so `body` must live until curl_easy_perform
  // returns. The explicit size below spares curl a strlen, which would stop at a zero byte.
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  if (resolve) curl_easy_setopt(c.get(), CURLOPT_RESOLVE, resolve);
  CURLcode rc = curl_easy_perform(c.get());
  long status = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
  // The lists may be freed only after the transfer, as curl reads them in place.
  curl_slist_free_all(list);
  curl_slist_free_all(resolve);
  if (rc != CURLE_OK) return {false, curl_easy_strerror(rc)};
  // As redirects are not followed, a 302 ends up here as a failure.
  if (status < 200 || status > 299) return {false, fmt::format("HTTP status {}", status)};
  return {true, ""};
}

// For mail header values: a line break inside one would start a new header. "Disk\nfull" becomes
// "Disk full".
std::string oneLine(std::string s) {
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return s;
}

// Expects row.body to be a JSON object with string members "subject" and "text". Parsing is set
// not to throw, so bad JSON yields a value that is no object, and a missing member reads as null;
// both end as "malformed message".
DeliveryOutcome sendMail(const NotifyConfig& cfg, const OutboxRow& row) {
  if (cfg.smtp_url.empty() || cfg.smtp_from.empty()) return {false, "smtp_url or smtp_from is not set"};
  auto j = nlohmann::json::parse(row.body, nullptr, false);
  if (!j.is_object() || !j["subject"].is_string() || !j["text"].is_string()) return {false, "malformed message"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, to agree with the fixed +0000 in the format.
  gmtime_r(&now, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string text = replaceAll(j["text"].get<std::string>(), "\n", "\r\n");
  // A line of a lone "." would end the message early.
  text = replaceAll(text, "\r\n.", "\r\n..");
  // The blank line after the headers starts the text. The random part is drawn on each call, so a
  // retry of the same row carries another Message-ID.
  std::string message = fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nDate: {}\r\nMessage-ID: <alert-{}-{}@pg-vardell>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{}",
      oneLine(cfg.smtp_from), oneLine(row.target), oneLine(j["subject"].get<std::string>()), date, row.id,
      randomText(8, kTokenAlphabet), text);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return {false, "cannot set up a request"};
  Upload up{&message};
  // The envelope recipient decides where the mail goes; the To header above is only what the
  // reader sees.
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + row.target + ">").c_str());
  std::string from = "<" + cfg.smtp_from + ">";
  curl_easy_setopt(c.get(), CURLOPT_URL, cfg.smtp_url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, readUpload);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &up);
  // Makes curl send a message, pulled through readUpload, instead of issuing a plain SMTP command.
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, kTimeoutS);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  trustStore(c.get());
  // A password never crosses in the clear: with one, STARTTLS is required.
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL, cfg.smtp_user.empty() ? static_cast<long>(CURLUSESSL_TRY)
                                                                     : static_cast<long>(CURLUSESSL_ALL));
  if (!cfg.smtp_user.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, cfg.smtp_user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, cfg.smtp_password.c_str());
  }
  CURLcode rc = curl_easy_perform(c.get());
  curl_slist_free_all(rcpt);
  // curl reports a refusal by the SMTP server as an error code, so there is no status to check as
  // in post.
  if (rc != CURLE_OK) return {false, curl_easy_strerror(rc)};
  return {true, ""};
}

}  // namespace

Result<NotifyConfig> notifyConfig(const CentralSettings& s, const EnvelopeKey& key) {
  NotifyConfig c;
  c.alertmanager_urls = s.alertmanager_urls;
  c.smtp_url = s.smtp_url;
  c.smtp_from = s.smtp_from;
  c.smtp_user = s.smtp_user;
  c.allow_private = s.notify_allow_private;
  c.key = key;
  if (!s.smtp_password_file.empty()) {
    auto text = readRegularFile(s.smtp_password_file, 4096);
    if (!text) return wrap("smtp_password_file", text.error());
    // Trimmed because password files often end in a newline, which would otherwise be sent as part
    // of the password. Blanks around the password are lost with it.
    c.smtp_password = trimSpace(*text);
  }
  return c;
}

Status checkWebhookUrl(const std::string& url, bool allow_private) {
  if (url.size() > 2048) return fail("the webhook URL is longer than 2048 characters");
  auto p = splitUrl(url);
  if (!p) return std::unexpected(p.error());
  // Plain http passes only where private targets are allowed.
  if (p->scheme != "https" && !(p->scheme == "http" && allow_private)) {
    return fail(fmt::format("{} is not an https URL", quoteText(url)));
  }
  // Only the verdict is used and the address is dropped: the name may resolve differently later,
  // so post checks it again at delivery.
  auto addr = pinnedAddress(*p, allow_private);
  if (!addr) return std::unexpected(addr.error());
  return {};
}

// The first and last "@" must be the same one, with text on both sides: "a@b" passes, "@b", "a@"
// and "a@b@c" do not. The characters refused include those that would break the "<...>" sendMail
// puts around the address.
Status checkMailAddress(const std::string& address) {
  size_t at = address.find('@');
  bool ok = !address.empty() && address.size() <= 254 && at != std::string::npos && at > 0 &&
            at == address.rfind('@') && at + 1 < address.size() &&
            address.find_first_of(" \t\r\n<>,;\"()[]\\") == std::string::npos;
  if (!ok) return fail(fmt::format("{} is not an e-mail address", quoteText(address)));
  return {};
}

// The digest covers the exact bytes, so the body posted must be the very string signed here.
std::string signatureOf(const std::string& secret, const std::string& body) { return "sha256=" + keyedDigest(secret, body); }

// Attempt 1 waits 2^0 = 1 s, attempt 9 waits 256 s, and attempt 10 would wait 512 s but is cut to
// 300. An attempt below 1 counts as 1.
double retryBackoff(int attempt) { return std::min(300.0, std::pow(2.0, std::max(0, attempt - 1))); }

NotifierCounters& notifierCounters() {
  static NotifierCounters counters;
  return counters;
}

// An unknown channel gets 2, matching the fall-through to mail in deliverNotification and staying
// inside the counters' arrays of three.
int channelIndex(const std::string& channel) {
  if (channel == "alertmanager") return 0;
  if (channel == "webhook") return 1;
  return 2;
}

DeliveryOutcome deliverNotification(Db& db, const NotifyConfig& config, const OutboxRow& row) {
  if (row.channel == "alertmanager") {
    std::string base = row.target;
    while (base.ends_with('/')) base.pop_back();
    // The operator's own Alertmanager: a private address is expected there.
    return post(base + "/api/v2/alerts", {}, row.body, false, true);
  }
  if (row.channel == "webhook") {
    auto target = notifyTarget(db, row.target_id);
    // Two layers: an error means the lookup failed, an empty result that the target was deleted
    // after the notification was queued.
    if (!target) return {false, target.error().message};
    if (!*target) return {false, "the webhook was removed"};
    auto secret = openEnvelope((*target)->secret_sealed, config.key, 4096);
    if (!secret) return {false, "the webhook's secret cannot be opened: " + secret.error().message};
    // The URL comes from the queued row, while the secret comes from the target as it stands now.
    return post(row.target, {std::string(kSignatureHeader) + ": " + signatureOf(*secret, row.body)}, row.body, true,
                config.allow_private);
  }
  return sendMail(config, row);
}

// `secret` leaves here in plain text for its one showing, while the row holds only the sealed
// form. Nothing is stored here; that is left to the caller.
Result<NewNotifyTarget> newNotifyTarget(const std::string& tenant, const std::string& kind, const std::string& target,
                                        bool allow_private, const EnvelopeKey* key) {
  NewNotifyTarget t;
  t.row.tenant = tenant;
  t.row.kind = kind;
  t.row.target = trimSpace(target);
  if (kind == "webhook") {
    if (auto ok = checkWebhookUrl(t.row.target, allow_private); !ok) return std::unexpected(ok.error());
    // `key` may be null for an e-mail target, so it is tested only on this branch, before it is
    // dereferenced.
    if (!key) return fail("no envelope key to seal the secret with");
    // The secret signs every body, so it is kept, sealed under the
    // envelope key that every instance has and the database does not.
    t.secret = randomText(43, kTokenAlphabet);
    if (t.secret.empty()) return fail("no random secret");
    auto sealed = sealEnvelope(t.secret, *key);
    if (!sealed) return std::unexpected(sealed.error());
    t.row.secret_sealed = *sealed;
  } else if (kind == "email") {
    if (auto ok = checkMailAddress(t.row.target); !ok) return std::unexpected(ok.error());
  } else {
    return fail(fmt::format("{} is not webhook or email", quoteText(kind)));
  }
  return t;
}
