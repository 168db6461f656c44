#pragma once
// HTTP over libcurl: a fresh handle per exchange, one time limit for the whole
// exchange, certificates verified against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR honoured).

#include <chrono>
#include <map>
#include <string>

#include "base/error.h"

struct HttpReply {
  long status = 0;
  std::string body;
};

using HttpHeaders = std::map<std::string, std::string>;

// Sends one request; any reply, whatever its status, is a success.
[[nodiscard]] Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                                            const HttpHeaders& headers, const std::string& body,
                                            std::chrono::milliseconds time_limit);

// GET returning the body whatever the status code.
[[nodiscard]] Result<std::string> httpGet(const std::string& url, const HttpHeaders& headers,
                                          std::chrono::milliseconds time_limit);
