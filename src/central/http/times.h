#pragma once
// Instants as the service's addresses carry them and its pages print them.

#include <optional>
#include <string>
#include <string_view>

// A time as RFC 3339 ("2026-12-15T03:00:00Z", "...+02:00", fractions
// allowed) or Unix seconds, as Unix seconds; nullopt for anything else.
std::optional<double> parseTimeText(std::string_view text);

// Unix seconds as "2026-12-15T03:00:00Z" (whole seconds).
std::string rfc3339Text(double unix);
