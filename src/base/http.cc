/*
 * Runs one HTTP exchange on a fresh libcurl handle and turns the outcome into an HttpExchange.
 * httpExchange first refuses placeholder URLs and header text with line breaks, then sets the
 * options, performs the transfer and classifies the result. During the transfer two callbacks fill
 * the reply body and the flag for a finished header block. httpRequest reduces the exchange to a
 * Result, and httpGet and httpPost are thin forms of it. An HTTP error status such as 404 is still
 * a completed exchange, so callers must check the status themselves.
 */
#include "base/http.h"
#include "base/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace {

// State that appendBody reaches through its user pointer. The body belongs to the HttpExchange,
// and too_large tells a stop at the cap from other write errors.
struct BodySink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  // The chunk that would pass the limit is dropped whole: with a limit of 10 and 8 bytes held, a
  // chunk of 3 stops the transfer and the body stays at 8. Exactly 10 bytes are accepted.
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body->append(data, n);
  return n;
}

// Marks the end of the reply's header block; an interim 1xx reply starts over.
size_t noteHeaderLine(char* data, size_t size, size_t count, void* user) {
  // The text is not NUL-terminated, so the view takes its length from the arguments. After
  // "HTTP/1.1 100 Continue" and its blank line the flag is true, then the final reply's status
  // line clears it until that block ends too.
  std::string_view line(data, size * count);
  bool& complete = *static_cast<bool*>(user);
  if (line == "\r\n" || line == "\n") complete = true;
  if (line.starts_with("HTTP/")) complete = false;
  return size * count;
}

// Codes not listed fall to kOther. That includes the write error caused by appendBody's stop,
// which is why httpExchange tests too_large before calling this.
HttpFailure failureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK: return HttpFailure::kNone;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpFailure::kBadRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::kResolve;
    case CURLE_COULDNT_CONNECT: return HttpFailure::kConnect;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: return HttpFailure::kTLS;
    default: return HttpFailure::kOther;
  }
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Applies options in order and remembers the first that libcurl refused.
std::string methodWord(const std::string& method) {
  if (method.empty()) return method;
  std::string w = method;
  // Gives "Post" for "POST". The result is used in error texts only; the request itself carries
  // the method as passed.
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(w[i]));
  return w;
}

}  // namespace

std::string unsetSettingOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  if (url.compare(host, std::char_traits<char>::length(kUnsetHostOpen), kUnsetHostOpen) != 0) {
    return "";
  }
  size_t start = host + std::char_traits<char>::length(kUnsetHostOpen);
  size_t end = url.find('>', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Refused options are recorded in `set`, not returned, so the caller must look at first_error
// before performing the transfer.
void setCommonClientOptions(OptionSetter& set, const std::string& url,
                            std::chrono::milliseconds time_limit, char* errbuf,
                            std::string& no_proxy) {
  set(CURLOPT_ERRORBUFFER, "ERRORBUFFER", errbuf);
  set(CURLOPT_URL, "URL", url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "http,https");
  set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L);
  set(CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", static_cast<long>(time_limit.count()));
  set(CURLOPT_SSL_VERIFYPEER, "SSL_VERIFYPEER", 1L);
  set(CURLOPT_SSL_VERIFYHOST, "SSL_VERIFYHOST", 2L);
  // An unset or empty variable leaves libcurl's own default trust store in place.
  if (const char* f = getenv("SSL_CERT_FILE"); f && *f) set(CURLOPT_CAINFO, "CAINFO", f);
  if (const char* d = getenv("SSL_CERT_DIR"); d && *d) set(CURLOPT_CAPATH, "CAPATH", d);
  // Loopback never goes through a proxy named in the environment; the host is
  // compared exactly, so "127.x.example" is not loopback. The option replaces
  // no_proxy from the environment, so the operator's list is kept after ours.
  no_proxy = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = getenv(name); v && *v) {
      no_proxy += ",";
      no_proxy += v;
      break;
    }
  }
  set(CURLOPT_NOPROXY, "NOPROXY", no_proxy.c_str());
}

HttpExchange httpExchange(const std::string& method, const std::string& url,
                          const HttpHeaders& headers, const std::string& body,
                          std::chrono::milliseconds time_limit, size_t max_body) {
  // A function-local static is initialised on the first call and only once, even when several
  // threads arrive together.
  static CurlGlobal global;  // curl_global_init must run once per process
  HttpExchange ex;
  std::string word = methodWord(method);
  // Checked before a handle exists, so the error can name the missing setting instead of reporting
  // a malformed URL.
  if (std::string key = unsetSettingOf(url); !key.empty()) {
    ex.failure = HttpFailure::kNotConfigured;
    ex.error = fmt::format("{} \"{}\": address not configured: set {} in pg_vardell.conf", word,
                           url, key);
    return ex;
  }
  // libcurl sends header text as given: a line break in a value would end the
  // field and start another of the value's choosing.
  for (const auto& [name, value] : headers) {
    // The explicit length 3 keeps the NUL in the search set; a plain C string would end before it.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      ex.failure = HttpFailure::kBadRequest;
      ex.error = fmt::format("{} \"{}\": header {} holds a line break", word, url, name);
      return ex;
    }
  }
  // Owned by a unique_ptr so that the early returns below also free the handle.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    ex.failure = HttpFailure::kBadRequest;
    ex.error = fmt::format("{} \"{}\": cannot create client", word, url);
    return ex;
  }
  CURL* h = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  // The sink, the error buffer and the reply are passed to libcurl by address, so they must stay
  // in place until the transfer is over.
  BodySink sink{&ex.reply.body, max_body};
  OptionSetter set{h};
  std::string no_proxy;
  setCommonClientOptions(set, url, time_limit, errbuf, no_proxy);
  set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", appendBody);
  set(CURLOPT_WRITEDATA, "WRITEDATA", &sink);
  set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", noteHeaderLine);
  set(CURLOPT_HEADERDATA, "HEADERDATA", &ex.headers_received);
  // GET is libcurl's default and needs no option. POSTFIELDS is not copied, so `body` must live
  // through the transfer, and the explicit size lets it contain NUL bytes. For other methods only
  // the request word changes; `body` is used for POST alone.
  if (method == "POST") {
    set(CURLOPT_POST, "POST", 1L);
    set(CURLOPT_POSTFIELDS, "POSTFIELDS", body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, "POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(body.size()));
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, "CUSTOMREQUEST", method.c_str());
  }
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    // curl_slist_append returns null on failure and leaves the old list intact, so `list` is
    // overwritten only on success and can still be freed.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown) list = grown;
    return grown != nullptr;
  };
  // Collected with &= so that the loop finishes and one check below covers every line.
  bool headers_ok = true;
  for (const auto& [name, value] : headers) {
    // libcurl drops "Name:" lines; "Name;" sends the field with an empty value.
    headers_ok &= append(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
  }
  // The whole body goes with the request; no wait for a 100-continue reply.
  if (method == "POST" && !headers.contains("Expect")) headers_ok &= append("Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list,
                                                                          curl_slist_free_all);
  if (list) set(CURLOPT_HTTPHEADER, "HTTPHEADER", list);
  // Nothing is sent unless every option and header was accepted; otherwise a refused certificate
  // or proxy option would go unnoticed.
  if (set.first_error != CURLE_OK || !headers_ok) {
    ex.failure = HttpFailure::kBadRequest;
    ex.error = headers_ok ? fmt::format("{} \"{}\": cannot set option {}: {}", word, url,
                                        set.failed_option, curl_easy_strerror(set.first_error))
                          : fmt::format("{} \"{}\": cannot build header list", word, url);
    return ex;
  }

  CURLcode rc = curl_easy_perform(h);
  // Read even when the transfer failed, so a caller can see a status that arrived before the body
  // broke off. It stays 0 when no reply came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &ex.reply.status);
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &ex.os_errno);
  if (rc != CURLE_OK) {
    // The cap is tested first, since libcurl itself reports just a write error here.
    if (sink.too_large) {
      ex.failure = HttpFailure::kTooLarge;
      ex.error = fmt::format("{} \"{}\": reply body exceeds {} bytes", word, url, max_body);
    } else {
      ex.failure = failureOf(rc);
      // The buffer holds the more detailed text but may be left empty, in which case the generic
      // text for the code is used.
      std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      ex.error = fmt::format("{} \"{}\": {}", word, url, reason);
    }
  }
  return ex;
}

Result<HttpReply> httpRequest(const std::string& method, const std::string& url,
                              const HttpHeaders& headers, const std::string& body,
                              std::chrono::milliseconds time_limit, size_t max_body) {
  HttpExchange ex = httpExchange(method, url, headers, body, time_limit, max_body);
  // The error text is the test for failure; each failing path in httpExchange sets it together
  // with the failure kind.
  if (!ex.error.empty()) return fail(ex.error);
  // The explicit move is needed because a member of a local is not moved implicitly; without it
  // the body would be copied.
  return std::move(ex.reply);
}

Result<std::string> httpGet(const std::string& url, const HttpHeaders& headers,
                            std::chrono::milliseconds time_limit) {
  // Uses the default body cap, as httpPost does. The status is dropped, so the body of an error
  // page is returned like any other.
  auto reply = httpRequest("GET", url, headers, "", time_limit);
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->body);
}

Result<HttpReply> httpPost(const std::string& url, const HttpHeaders& headers,
                           const std::string& body, std::chrono::milliseconds time_limit) {
  return httpRequest("POST", url, headers, body, time_limit);
}
