#pragma once
// HTTP over libcurl: a fresh handle per exchange, one time limit for the whole
// exchange, certificates verified against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured). Loopback addresses never go
// through a proxy from the environment.

#include <chrono>
#include <map>
#include <string>

#include "base/error.h"

struct HttpReply {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::map<std::string, std::string>;

// Everything one exchange produced, failed or not.
struct HttpExchange {
  HttpReply reply;
  std::string error;              // empty when the exchange completed
  bool headers_received = false;  // the reply's header block arrived
  int curl_code = 0;              // libcurl's result code (0 when completed)
  long os_errno = 0;              // errno of the failed connect, when any
};

// Sends one request and reports how far it got.
HttpExchange httpExchange(const std::string& method, const std::string& url,
                          const HttpHeaders& headers, const std::string& body,
                          std::chrono::milliseconds time_limit);

// Sends one request; any complete reply, whatever its status, is a success.
[[nodiscard]] Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                                            const HttpHeaders& headers, const std::string& body,
                                            std::chrono::milliseconds time_limit);

// GET returning the body whatever the status code.
[[nodiscard]] Result<std::string> httpGet(const std::string& url, const HttpHeaders& headers,
                                          std::chrono::milliseconds time_limit);
