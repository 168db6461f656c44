/*
 * Turns tenants' passwords into scrypt digests, checks sign-ins against them and slows down
 * repeated failures. signIn looks up the stored digest, hands the comparison to a DigestPool
 * thread through checkPasswordOn, waits until the deadline, and stores a session only on a match.
 * It never consults SignInGuard, so a caller has to ask check() before it and report the outcome
 * with failed() or succeeded() after it. The pool and the guard are process-wide singletons, each
 * with its own mutex.
 */
#include "central/pages/sign_in.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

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
// Has to exceed the 32 MiB that N and r call for, since scrypt needs a little working space
// besides; OpenSSL's default limit of 32 MiB would refuse these costs. It also caps what a stored
// hash can make a check allocate.
constexpr uint64_t kMaxMemory = 128ull << 20;

std::string toHex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// Reads lower-case digits only, as toHex writes them; an odd length or any other character gives
// nullopt, and empty input gives an empty string.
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

// The digest as 64 hex digits, or nullopt when OpenSSL refuses the costs, for instance an N that
// is no power of two or a need above kMaxMemory.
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
  // Catches a random source that failed or came up short, so no hash is made with a weak salt.
  if (!salt || salt->size() != 16) return fail("password: no random salt");
  auto digest = scrypt(password, *salt, kCostN, kBlockR, kParallelP);
  if (!digest) return fail("password: scrypt failed");
  // The costs are written beside the digest, so raising the constants later leaves older hashes
  // checkable with their own.
  return fmt::format("scrypt${}${}${}${}${}", kCostN, kBlockR, kParallelP,
                     toHex(reinterpret_cast<const unsigned char*>(salt->data()), salt->size()), *digest);
}

// Recomputes the digest from the salt and costs found in `stored`. Anything malformed counts as no
// match, never as an error.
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
  // Bounds the work before any is done. Costs inside these limits can still need too much memory:
  // N = 2^20 with r = 32 asks for 4 GiB, which kMaxMemory makes scrypt refuse.
  if (!salt || n < 2 || n > (1u << 20) || r < 1 || r > 32 || p < 1 || p > 4) return false;
  auto digest = scrypt(password, *salt, n, r, p);
  return digest && sameSecret(*digest, f[5]);
}

Status checkNewPassword(const std::string& password) {
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é", bytes C3 A9, is one
  // character.
  size_t chars = std::count_if(password.begin(), password.end(),
                               [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (chars < kMinPasswordChars) return fail(fmt::format("the password must be at least {} characters", kMinPasswordChars));
  return {};
}

Result<int> setTenantPassword(Db& db, const std::string& email, const std::string& password) {
  if (auto ok = checkNewPassword(password); !ok) return std::unexpected(ok.error());
  auto hash = hashPassword(password);
  if (!hash) return std::unexpected(hash.error());
  // Two layers of result: an error when the database fails, an empty optional when no tenant has
  // the address, else the number of sessions ended.
  auto set = setPasswordHash(db, email, *hash);
  if (!set) return std::unexpected(set.error());
  if (!*set) return fail("no tenant " + email);
  return **set;
}

// ---- the digest pool ----

DigestPool::DigestPool(int threads, size_t queue) : max_queue_(queue) {
  // At least one thread, or queued jobs would never run. threads_ is declared last in the class,
  // so the mutex, queue and flag exist before a thread touches them.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { work(); });
}

DigestPool::~DigestPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  // A job already running is finished first, so this can block for the length of one digest.
  for (std::thread& t : threads_) t.join();
}

bool DigestPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Counts waiting jobs only, as work() pops a job before running it: with one thread and a
    // queue of two, three can be in hand and a fourth is refused.
    if (stopping_ || queue_.size() >= max_queue_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void DigestPool::work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so submit() stays quick during a digest. A job must not throw: an
    // exception leaving a thread ends the process.
    job();
  }
}

DigestPool& signInDigestPool() {
  static DigestPool pool(kDigestThreads, kDigestQueue);
  return pool;
}

namespace {

// One comparison handed to the pool; shared, so the pool thread may finish
// it after the request thread has stopped waiting.
struct Comparison {
  // `mu` guards `done` and `match`; `abandoned` is atomic because the pool thread reads it without
  // the lock. The password copy is wiped when the last holder lets go.
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false, match = false;
  std::atomic<bool> abandoned{false};
  std::string password, stored;
  ~Comparison() { OPENSSL_cleanse(password.data(), password.size()); }
};

}  // namespace

PasswordCheck checkPasswordOn(DigestPool& pool, const std::string& password, const std::string& stored,
                              std::chrono::steady_clock::time_point deadline) {
  auto c = std::make_shared<Comparison>();
  c->password = password;
  c->stored = stored;
  bool queued = pool.submit([c] {
    // Nobody waits for it any more: the digest would be thrown away.
    bool match = !c->abandoned.load() && passwordMatches(c->password, c->stored);
    std::lock_guard lock(c->mu);
    c->done = true;
    c->match = match;
    c->done_cv.notify_all();
  });
  if (!queued) return PasswordCheck::kBusy;
  std::unique_lock lock(c->mu);
  // The predicate covers a comparison that finished before the wait began, and spurious wake-ups.
  // A job dropped by the pool's destructor never sets `done`, so its waiter leaves at the
  // deadline.
  if (!c->done_cv.wait_until(lock, deadline, [&c] { return c->done; })) {
    c->abandoned = true;
    return PasswordCheck::kBusy;
  }
  return c->match ? PasswordCheck::kMatch : PasswordCheck::kNoMatch;
}

Step<SignInOutcome> signIn(TenantStore& store, DigestPool& pool, const std::string& email, const std::string& password,
                           std::chrono::steady_clock::time_point deadline) {
  auto tenant = store.tenantPassword(email);
  if (!tenant) return std::unexpected(tenant.error());
  // An unknown address costs the same digest as a wrong password.
  std::string stored = *tenant ? (*tenant)->hash : "scrypt$32768$8$1$00000000000000000000000000000000$00";
  PasswordCheck check = checkPasswordOn(pool, password, stored, deadline);
  if (check == PasswordCheck::kBusy) return SignInOutcome{SignInOutcome::kBusy, ""};
  if (check != PasswordCheck::kMatch || !*tenant) return SignInOutcome{SignInOutcome::kWrong, ""};
  std::string cookie = randomText(43, kTokenAlphabet);
  std::string csrf = randomText(43, kTokenAlphabet);
  // A short text means the random source failed; no session is stored with a guessable value.
  if (cookie.size() != 43 || csrf.size() != 43) return refuse(FaultKind::kInternal, "sign-in: no random session");
  if (auto added = store.addSession((*tenant)->email, cookie, csrf, kSessionHours); !added) {
    return std::unexpected(added.error());
  }
  return SignInOutcome{SignInOutcome::kOpened, cookie};
}

Step<std::optional<PageSession>> findSession(TenantStore& store, const std::string& cookie) {
  if (cookie.empty()) return std::optional<PageSession>();
  return store.storedSession(cookie);
}

// ---- failed sign-ins ----

SignInGuard::SignInGuard(size_t max_keys)
    : accounts_(1, kWindow, max_keys), sources_(1, kWindow, max_keys), max_keys_(max_keys == 0 ? 1 : max_keys) {}

std::string SignInGuard::accountKey(std::string_view account) {
  // As the tenants table compares addresses; bounded, whatever is typed.
  return toLower(trimSpace(std::string(account.substr(0, 320))));
}

SignInGuard::Clock::time_point SignInGuard::readyAt(const std::string& key, double failures) {
  // The count is fractional; the small addend keeps a rounding error from turning 3 into 2.
  int n = static_cast<int>(std::floor(failures + 1e-9));
  if (n < kFreeFailures) return Clock::time_point::min();
  std::lock_guard lock(mu_);
  auto it = last_failure_.find(key);
  if (it == last_failure_.end()) return Clock::time_point::min();
  // The third failure gives 1 s, the fifth 4 s, and the ninth 64 s, cut to 60. The cap of 16 keeps
  // the shift within an int however high the count.
  int doublings = std::min(n - kFreeFailures, 16);
  auto delay = std::min<Clock::duration>(std::chrono::seconds(1) * (1 << doublings), kLongestDelay);
  return it->second + delay;
}

// Judges by the worse of the two counts and the later of the two ready times. The window limit
// comes first, so its longer wait of 900 s is the one reported.
SignInGuard::Verdict SignInGuard::check(std::string_view account, std::string_view source, int allowed,
                                        Clock::time_point now) {
  std::string a = accountKey(account);
  double by_account = accounts_.count(a, now), by_source = sources_.count(source, now);
  if (std::max(by_account, by_source) + 1e-9 >= allowed) {
    return {Verdict::kTooMany, static_cast<int>(kWindow.count())};
  }
  Clock::time_point ready = std::max(readyAt("a:" + a, by_account), readyAt("s:" + std::string(source), by_source));
  if (now < ready) {
    // Rounded up, so a client that waits as told is not early: 3.2 s left is reported as 4.
    auto wait = std::chrono::ceil<std::chrono::seconds>(ready - now).count();
    return {Verdict::kTooSoon, static_cast<int>(std::max<long>(1, wait))};
  }
  return {};
}

void SignInGuard::noteFailure(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Room for max_keys_ accounts and as many sources. A key already present needs no new room, so
  // it skips the sweep.
  if (!last_failure_.contains(key) && last_failure_.size() >= 2 * max_keys_) {
    // Failures older than the longest delay no longer hold anyone back.
    std::erase_if(last_failure_, [&](const auto& kv) { return now - kv.second >= kLongestDelay; });
    if (last_failure_.size() >= 2 * max_keys_) last_failure_.erase(last_failure_.begin());
  }
  last_failure_[key] = now;
}

void SignInGuard::failed(std::string_view account, std::string_view source, Clock::time_point now) {
  std::string a = accountKey(account);
  accounts_.record(a, now);
  sources_.record(source, now);
  // The prefixes keep an account and a source with the same text apart in the one map.
  noteFailure("a:" + a, now);
  noteFailure("s:" + std::string(source), now);
}

void SignInGuard::succeeded(std::string_view account) {
  std::string a = accountKey(account);
  accounts_.reset(a);
  std::lock_guard lock(mu_);
  last_failure_.erase("a:" + a);
}

std::string localNextPath(std::string_view next) {
  constexpr std::string_view kPages = "/tvx/";
  // The trailing slash in kPages rules out schemes and "//host" alike. Bytes from 0x80 up fail the
  // test below whether char is signed or not.
  if (next.size() > 1024 || !next.starts_with(kPages) || next.starts_with("/tvx/v3x/") ||
      next.starts_with("/tvx/signin") || next.starts_with("/tvx/signout")) {
    return "";
  }
  // Printable ASCII only: what a browser would percent-encode arrives encoded.
  bool plain = std::all_of(next.begin(), next.end(), [](char c) { return c > ' ' && c < 0x7f && c != '\\'; });
  return plain ? std::string(next) : "";
}

SignInGuard& signInGuard() {
  static SignInGuard guard;
  return guard;
}
