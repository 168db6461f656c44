/*
 * Turns a fault's kind into its HTTP status; without a default case, compilers can warn about an
 * unlisted kind.
 */
#include "central/http/fault.h"

int httpStatusOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kBadRequest: return 400;
    case FaultKind::kUnauthorized: return 401;
    case FaultKind::kForbidden: return 403;
    case FaultKind::kNotFound: return 404;
    case FaultKind::kTooLarge: return 413;
    case FaultKind::kTooMany: return 429;
    case FaultKind::kUnavailable: return 503;
    case FaultKind::kInternal: break;
  }
  // Also catches values outside the enum.
  return 500;
}
