#pragma once
// Tenants' passwords and sessions for the pages. Passwords are kept as
// scrypt digests with their salt and cost parameters; sessions only as the
// SHA-256 digest of the cookie's random value.

#include <optional>
#include <string>

#include "base/error.h"
#include "central/store/db.h"
#include "central/store/store.h"

// "scrypt$N$r$p$<salt hex>$<digest hex>" for the password, with a new
// random salt.
[[nodiscard]] Result<std::string> hashPassword(const std::string& password);
// True when `password` gives `stored` again with its own salt and costs.
bool passwordMatches(const std::string& password, const std::string& stored);

// Sets the tenant's password; fails when no tenant has that address.
[[nodiscard]] Status setTenantPassword(Db& db, const std::string& email, const std::string& password);

// Checks the address and password; on success opens a session and returns
// the cookie's value, nullopt when they do not match.
[[nodiscard]] Result<std::optional<std::string>> signIn(Db& db, const std::string& email,
                                                       const std::string& password);
// The live session of a cookie value, nullopt when none (unknown or expired).
[[nodiscard]] Result<std::optional<PageSession>> findSession(Db& db, const std::string& cookie);
[[nodiscard]] Status endSession(Db& db, const std::string& cookie);

// The cookie that carries a page session.
inline constexpr std::string_view kSessionCookie = "__Host-vardell-session";

// Hours a session lasts.
inline constexpr int kSessionHours = 12;
