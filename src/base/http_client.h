#pragma once
// Client set-up shared by every libcurl exchange of the agent (replies held in
// memory and downloads streamed to a file), so certificate checks, time limits
// and the loopback proxy rule cannot drift apart.

#include <curl/curl.h>

#include <chrono>
#include <string>

// Sets options and remembers the first one libcurl refused.
struct OptionSetter {
  CURL* h;
  CURLcode first_error = CURLE_OK;
  const char* failed_option = nullptr;
  template <typename V>
  void operator()(CURLoption opt, const char* name, V value) {
    CURLcode rc = curl_easy_setopt(h, opt, value);
    if (rc != CURLE_OK && first_error == CURLE_OK) {
      first_error = rc;
      failed_option = name;
    }
  }
};

// Error buffer, address, http/https only, no signals, one time limit for the
// whole exchange, verified certificates (SSL_CERT_FILE/SSL_CERT_DIR honoured)
// and loopback never through a proxy. `no_proxy` must outlive the exchange.
void setCommonClientOptions(OptionSetter& set, const std::string& url,
                            std::chrono::milliseconds time_limit, char* errbuf,
                            std::string& no_proxy);
