#pragma once
// Tenants' passwords and sessions for the pages. Passwords are kept as
// scrypt digests with their salt and cost parameters; sessions only as the
// SHA-256 digest of the cookie's random value.
//
// A digest costs a tenth of a second of CPU and 32 MiB, so digests are made
// on a small pool of threads of their own, never on the threads that answer
// agents, and failed sign-ins are limited per account and per source address.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "central/history/tenant_store.h"
#include "central/http/fault.h"
#include "central/http/rate_limit.h"
#include "central/store/db.h"
#include "central/store/store.h"

// "scrypt$N$r$p$<salt hex>$<digest hex>" for the password, with a new
// random salt.
[[nodiscard]] Result<std::string> hashPassword(const std::string& password);
// True when `password` gives `stored` again with its own salt and costs.
bool passwordMatches(const std::string& password, const std::string& stored);

// The shortest password a tenant may be given, in characters (UTF-8 code
// points, not bytes).
inline constexpr size_t kMinPasswordChars = 12;
// Fails with "the password must be at least 12 characters" for a shorter one.
[[nodiscard]] Status checkNewPassword(const std::string& password);

// Sets the tenant's password and ends all of its page sessions; fails when
// the password is too short or no tenant has that address. The number of
// sessions ended.
[[nodiscard]] Result<int> setTenantPassword(Db& db, const std::string& email, const std::string& password);

// A few threads that run queued jobs, with a short queue: what waits is
// bounded, and so is the memory of the digests running at once (one per
// thread). Jobs left when it is destroyed are dropped.
class DigestPool {
 public:
  DigestPool(int threads, size_t queue);
  ~DigestPool();
  DigestPool(const DigestPool&) = delete;
  DigestPool& operator=(const DigestPool&) = delete;

  // Queues `job`; false at once, nothing queued, when the queue is full.
  bool submit(std::function<void()> job);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t max_queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The service's pool for sign-ins: one thread (one digest, 32 MiB, at a
// time), two waiting.
DigestPool& signInDigestPool();
inline constexpr int kDigestThreads = 1;
inline constexpr size_t kDigestQueue = 2;

enum class PasswordCheck { kMatch, kNoMatch, kBusy };
// Compares `password` with `stored` on `pool`; the calling thread only
// waits, until `deadline` at most. kBusy when the queue is full or the
// deadline passes first (the comparison, if not started, is then skipped).
PasswordCheck checkPasswordOn(DigestPool& pool, const std::string& password, const std::string& stored,
                              std::chrono::steady_clock::time_point deadline);

// How a sign-in ended.
struct SignInOutcome {
  enum Kind { kOpened, kWrong, kBusy } kind = kWrong;
  std::string cookie;  // of the new session, when opened
};

// Checks the address and password on `pool`; on success opens a session
// and returns its cookie's value.
[[nodiscard]] Step<SignInOutcome> signIn(TenantStore& store, DigestPool& pool, const std::string& email,
                                         const std::string& password, std::chrono::steady_clock::time_point deadline);
// The live session of a cookie value, nullopt when none (unknown or expired).
[[nodiscard]] Step<std::optional<PageSession>> findSession(TenantStore& store, const std::string& cookie);

// Failed sign-ins per account (the address as typed, lower-cased) and per
// source address, over a sliding 15 minutes. A few failures are free; past
// them each further attempt must wait twice as long as the one before after
// the last failure (1 s, 2 s, 4 s ... up to a minute), and once either count
// reaches the allowed number every attempt is refused until it falls. Times
// are passed in, so tests need no clock.
class SignInGuard {
 public:
  using Clock = RateLimiter::Clock;
  static constexpr std::chrono::seconds kWindow{15 * 60};
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kLongestDelay{60};

  explicit SignInGuard(size_t max_keys = 65536);

  struct Verdict {
    enum Kind { kAdmit, kTooSoon, kTooMany } kind = kAdmit;
    int retry_after_s = 0;  // for kTooSoon and kTooMany
  };
  // Whether an attempt may be checked now, with `allowed` failures per window.
  Verdict check(std::string_view account, std::string_view source, int allowed, Clock::time_point now);
  // A wrong address or password.
  void failed(std::string_view account, std::string_view source, Clock::time_point now);
  // A good sign-in clears the account's failures (not the source's, or one
  // tenant could clear the way for guesses at another's account).
  void succeeded(std::string_view account);

 private:
  // The key an account is counted under.
  static std::string accountKey(std::string_view account);
  // When `key` may try again after its `failures`, counted in `limiter`.
  Clock::time_point readyAt(const std::string& key, double failures);
  void noteFailure(const std::string& key, Clock::time_point now);

  RateLimiter accounts_, sources_;
  std::mutex mu_;
  size_t max_keys_;
  std::unordered_map<std::string, Clock::time_point> last_failure_;  // "a:..." and "s:..."
};

// The service's guard, shared by every request thread.
SignInGuard& signInGuard();

// The sign-in's parameter naming the page to go on to.
inline constexpr std::string_view kNextParam = "next";
// `next` when it is a path of these pages on this site ("/tvx/server/x?code=Y"),
// "" for anything else: whatever could lead off the site (a scheme, "//host",
// a backslash, which browsers read as a slash, blanks and control
// characters, which they drop) or to the agents' API, the sign-in itself or
// past 1024 characters.
std::string localNextPath(std::string_view next);

// The cookie that carries a page session.
inline constexpr std::string_view kSessionCookie = "__Host-vardell-session";

// Hours a session lasts.
inline constexpr int kSessionHours = 12;
