#pragma once
// One HTTP request as the handlers see it, and their reply: plain records,
// independent of the server library.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct HttpRequest {
  std::string method;
  std::string path;  // without the query string
  std::string query;  // after "?", as sent (percent-encoded)
  std::map<std::string, std::string, HeaderLess> headers;
  std::string body;
  double read_ms = 0;  // from the start of reading to the end of the body
  bool secure = false;  // came over TLS
  std::string peer;     // the client's address ("127.0.0.1", "::1"), for limits per source

  // The header's value, "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const { return headers.contains(name); }
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string file;       // when set, the body is this file, streamed from disk
  std::string server_id;  // for the request log only
  // Further header lines (Location, Set-Cookie, security headers of pages).
  std::vector<std::pair<std::string, std::string>> headers;
};

// The pairs of a form body or query string ("a=1&b=x%20y"), decoded, in
// order (a name may come more than once).
std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view text);
// A value written into a query string or form: all but letters, digits and
// "-._~" percent-encoded, so decodeForm gives it back.
std::string encodeFormValue(std::string_view value);

// The token after "Bearer " in the Authorization header, "" when it has none.
std::string bearerToken(const HttpRequest& req);

// The value of the request's cookie `name`, "" when it has none.
std::string cookieValue(const HttpRequest& req, std::string_view name);

// What a request that failed before reaching a handler gets.
HttpResponse errorResponse(int status, const std::string& message);
