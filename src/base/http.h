#pragma once
// HTTP over libcurl: a fresh handle per exchange, one time limit for the whole
// exchange, certificates verified against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured). Loopback addresses never go
// through a proxy from the environment. Reply bodies are capped.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/error.h"

struct HttpReply {
  long status = 0;
  std::string body;
};

// Header fields by name. A field with an empty value is still sent ("Name:").
using HttpHeaders = std::map<std::string, std::string>;

// Largest reply body read by default: far above any JSON reply of a peer.
inline constexpr size_t kMaxReplyBodyBytes = 8 * 1024 * 1024;

// Host part that stands for an address whose setting is not configured:
// "https://<unset:KEY>/path". Such a URL fails at once, with no traffic.
inline constexpr const char* kUnsetHostOpen = "<unset:";

// Why an exchange failed, from libcurl's result code.
enum class HttpFailure {
  kNone,
  kNotConfigured,  // the URL's host is an unset-setting placeholder
  kBadRequest,     // malformed URL or a client that cannot be set up
  kResolve,        // name not resolved
  kConnect,        // no connection (refused, unreachable)
  kTimeout,        // the time limit of the exchange was reached
  kTLS,            // handshake or certificate failure
  kTooLarge,       // the reply body exceeded its cap
  kOther,          // any other transport failure
};

// Everything one exchange produced, failed or not.
struct HttpExchange {
  HttpReply reply;
  std::string error;              // empty when the exchange completed
  HttpFailure failure = HttpFailure::kNone;
  bool headers_received = false;  // the reply's header block arrived
  long os_errno = 0;  // errno of a failed connection attempt (ECONNREFUSED...)
};

// Sends one request and reports how far it got. Error texts read
// "<Method> \"<url>\": <reason>". A body longer than `max_body` bytes ends the
// exchange with "reply body exceeds N bytes". A header holding CR, LF or NUL
// is never sent: the exchange fails at once as kBadRequest.
HttpExchange httpExchange(const std::string& method, const std::string& url,
                          const HttpHeaders& headers, const std::string& body,
                          std::chrono::milliseconds time_limit,
                          size_t max_body = kMaxReplyBodyBytes);

// Sends one request; any complete reply, whatever its status, is a success.
[[nodiscard]] Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                                            const HttpHeaders& headers, const std::string& body,
                                            std::chrono::milliseconds time_limit,
                                            size_t max_body = kMaxReplyBodyBytes);

// GET returning the body whatever the status code.
[[nodiscard]] Result<std::string> httpGet(const std::string& url, const HttpHeaders& headers,
                                          std::chrono::milliseconds time_limit);

// POST of `body` from memory; any complete reply is a success.
[[nodiscard]] Result<HttpReply> httpPost(const std::string& url, const HttpHeaders& headers,
                                         const std::string& body,
                                         std::chrono::milliseconds time_limit);

// The setting named by an unset-setting placeholder URL ("" for a real URL).
std::string unsetSettingOf(const std::string& url);
