/*
 * Turns raw request text into the values handlers ask for, and builds the error reply. The token
 * and cookie readers both go through HttpRequest::header, so an absent header reads as empty text
 * and yields an empty result. Form text is split first and decoded piece by piece, and
 * encodeFormValue is the inverse for one value.
 */
#include "central/http/http_types.h"

#include <strings.h>

#include <algorithm>

#include "protocol/messages.h"
#include "protocol/wire.h"

// Only the shared length is compared, since a view need not end in a NUL. On a tie the shorter
// name sorts first, so "Accept" comes before "Accept-Encoding".
bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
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

namespace {

// A "%" without two hex digits after it is kept as it stands: "a%20b" gives "a b", while "5%" and
// "%zz" pass unchanged.
std::string percentDecode(std::string_view s) {
  auto hex = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string encodeFormValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    // As unsigned, bytes from 0x80 up stay positive, so the shift and the mask index kHex in
    // range: 0xE9 becomes "%E9".
    unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decodeForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // Decoding comes after the split, so an encoded "%26" or "%3D" stays part of its value.
    out.emplace_back(percentDecode(pair.substr(0, eq)), percentDecode(pair.substr(eq + 1)));
  }
  return out;
}

std::string bearerToken(const HttpRequest& req) {
  std::string auth = req.header(kHeaderAuthorization);
  if (!auth.starts_with(kBearerPrefix)) return "";
  return auth.substr(std::string_view(kBearerPrefix).size());
}

std::string cookieValue(const HttpRequest& req, std::string_view name) {
  std::string header = req.header("Cookie");
  std::string_view rest = header;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view part = trimmed(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    // The "=" must follow the name at once, so a search for "sid" passes over "sid2=x". The first
    // match wins.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return "";
}
