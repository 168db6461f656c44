/*
 * Matches header names without regard to case and builds the error replies in JSON.
 */
#include "central/http_types.h"

#include <strings.h>

#include <algorithm>

#include "protocol/messages.h"

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  // When the shared length matches, the shorter name sorts first: "Accept" before
  // "accept-language".
  return c != 0 ? c < 0 : a.size() < b.size();
}

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

HttpResponse errorResponse(int status, const std::string& message) {
  HttpResponse r;
  r.status = status;
  r.body = errorJson(message);
  return r;
}
