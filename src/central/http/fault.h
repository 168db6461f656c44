#pragma once
// How a request failed, in terms the HTTP layer can answer: every handler
// step returns a Reply or a Fault, and one function maps a fault's kind to
// its status.

#include <expected>
#include <string>

enum class FaultKind {
  kBadRequest,    // malformed request: 400
  kUnauthorized,  // missing, unknown or revoked token: 401
  kForbidden,     // a live token asking for what is not its own: 403
  kNotFound,      // unknown route, tenant or file: 404
  kTooLarge,      // body or payload over the cap: 413
  kTooMany,       // a source or token past its rate limit: 429, with Retry-After
  kUnavailable,   // the database cannot be reached: 503
  kInternal,      // anything the client cannot fix: 500
};

struct Fault {
  FaultKind kind = FaultKind::kInternal;
  std::string message;  // short, for the client; never a secret
  std::string cmd;      // "reregister" on a 401 for a host the service has forgotten
  int retry_after_s = 0;  // for kTooMany: when to ask again (the limit's window)
};

template <typename T>
using Step = std::expected<T, Fault>;

inline std::unexpected<Fault> refuse(FaultKind kind, std::string message, std::string cmd = "") {
  return std::unexpected(Fault{kind, std::move(message), std::move(cmd)});
}

inline std::unexpected<Fault> refuseTooMany(std::string message, int retry_after_s) {
  return std::unexpected(Fault{FaultKind::kTooMany, std::move(message), "", retry_after_s});
}

// The HTTP status of a fault's kind.
int httpStatusOf(FaultKind kind);
