#include "base/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace {

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Marks the end of the reply's header block; an interim 1xx reply starts over.
size_t noteHeaderLine(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  bool& complete = *static_cast<bool*>(user);
  if (line == "\r\n" || line == "\n") complete = true;
  if (line.starts_with("HTTP/")) complete = false;
  return size * count;
}

bool isLoopbackURL(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string_view rest = std::string_view(url).substr(scheme + 3);
  for (std::string_view host : {"127.", "localhost", "[::1]"}) {
    if (rest.starts_with(host)) return true;
  }
  return false;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

HttpExchange httpExchange(const std::string& method, const std::string& url,
                          const HttpHeaders& headers, const std::string& body,
                          std::chrono::milliseconds time_limit) {
  static CurlGlobal global;  // curl_global_init must run once per process
  HttpExchange ex;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    ex.error = "http: cannot create client";
    return ex;
  }
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  if (isLoopbackURL(url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex.reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, noteHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex.headers_received);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                          curl_slist_free_all);
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.reply.status);
  ex.curl_code = static_cast<int>(rc);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &ex.os_errno);
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    ex.error = fmt::format("{} \"{}\": {}", method == "GET" ? "Get" : "Post", url, reason);
  }
  return ex;
}

Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const HttpHeaders& headers, const std::string& body,
                              std::chrono::milliseconds time_limit) {
  HttpExchange ex = httpExchange(method, url, headers, body, time_limit);
  if (!ex.error.empty()) return fail(ex.error);
  return std::move(ex.reply);
}

Result<std::string> httpGet(const std::string& url, const HttpHeaders& headers,
                            std::chrono::milliseconds time_limit) {
  auto reply = httpRequest("GET", url, headers, "", time_limit);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}
