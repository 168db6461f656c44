#include "central/pages/sign_in.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "central/store/secrets.h"
#include "central/store/store.h"

namespace {

// 32 MiB of memory per digest (128 * N * r bytes) and about a tenth of a
// second: cheap for one sign-in, dear for a guesser.
constexpr uint64_t kCostN = 1u << 15;
constexpr uint64_t kBlockR = 8;
constexpr uint64_t kParallelP = 1;
constexpr size_t kDigestBytes = 32;
constexpr uint64_t kMaxMemory = 128ull << 20;

std::string toHex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (char c : hex.substr(i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else return std::nullopt;
    }
    out += static_cast<char>(v);
  }
  return out;
}

std::optional<std::string> scrypt(const std::string& password, const std::string& salt, uint64_t n,
                                  uint64_t r, uint64_t p) {
  unsigned char key[kDigestBytes];
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, kMaxMemory, key, sizeof key) != 1) {
    return std::nullopt;
  }
  return toHex(key, sizeof key);
}

}  // namespace

Result<std::string> hashPassword(const std::string& password) {
  auto salt = fromHex(randomHex(16));
  if (!salt || salt->size() != 16) return fail("password: no random salt");
  auto digest = scrypt(password, *salt, kCostN, kBlockR, kParallelP);
  if (!digest) return fail("password: scrypt failed");
  return fmt::format("scrypt${}${}${}${}${}", kCostN, kBlockR, kParallelP,
                     toHex(reinterpret_cast<const unsigned char*>(salt->data()), salt->size()), *digest);
}

bool passwordMatches(const std::string& password, const std::string& stored) {
  std::vector<std::string> f = splitString(stored, "$");
  if (f.size() != 6 || f[0] != "scrypt") return false;
  uint64_t n = 0, r = 0, p = 0;
  try {
    n = std::stoull(f[1]);
    r = std::stoull(f[2]);
    p = std::stoull(f[3]);
  } catch (...) {
    return false;
  }
  auto salt = fromHex(f[4]);
  if (!salt || n < 2 || n > (1u << 20) || r < 1 || r > 32 || p < 1 || p > 4) return false;
  auto digest = scrypt(password, *salt, n, r, p);
  return digest && sameSecret(*digest, f[5]);
}

Status setTenantPassword(Db& db, const std::string& email, const std::string& password) {
  auto hash = hashPassword(password);
  if (!hash) return std::unexpected(hash.error());
  auto set = setPasswordHash(db, email, *hash);
  if (!set) return std::unexpected(set.error());
  if (!*set) return fail("no tenant " + email);
  return {};
}

Result<std::optional<std::string>> signIn(Db& db, const std::string& email, const std::string& password) {
  auto tenant = tenantPassword(db, email);
  if (!tenant) return std::unexpected(tenant.error());
  // An unknown address costs the same digest as a wrong password.
  std::string stored = *tenant ? (*tenant)->hash : "scrypt$32768$8$1$00000000000000000000000000000000$00";
  bool ok = passwordMatches(password, stored) && *tenant;
  if (!ok) return std::optional<std::string>();
  std::string cookie = randomText(43, kTokenAlphabet);
  std::string csrf = randomText(43, kTokenAlphabet);
  if (cookie.size() != 43 || csrf.size() != 43) return fail("sign-in: no random session");
  if (auto added = addSession(db, (*tenant)->email, cookie, csrf, kSessionHours); !added) {
    return std::unexpected(added.error());
  }
  return std::optional<std::string>(cookie);
}

Result<std::optional<PageSession>> findSession(Db& db, const std::string& cookie) {
  if (cookie.empty()) return std::optional<PageSession>();
  return storedSession(db, cookie);
}

Status endSession(Db& db, const std::string& cookie) { return deleteSession(db, cookie); }
