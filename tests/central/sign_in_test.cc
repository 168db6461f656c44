// Sign-in and the pages' transport security. In-process: the failure guard
// with the times it is given, the password rule, the digest pool, and the
// route dispatch against a throw-away database (a full digest pool, the
// security headers, /metrics over plain HTTP). As a process: failed
// sign-ins limited per account and per source address (curl from several
// loopback addresses), the figures that count them, and password changes
// from the command line ending the tenant's sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "central/central_service.h"
#include "central/config/context.h"
#include "central/http/http_types.h"
#include "central/pages/sign_in.h"
#include "central/routes/routes.h"
#include "central/store/db.h"
#include "central/store/store.h"

using namespace std::chrono_literals;

namespace {

// These suites go from the smallest piece to the running program. SignInGuard gets made-up time
// points, so no test sleeps through a wait. Gate and fillPool hold a digest pool full, first a
// pool of the test's own and later the one that dispatch uses. SignInDispatchTest shares one
// database and context among its tests, so rows left by one are there for the next.
// SignInServiceTest starts a new database, certificates and service for each test and reaches them
// through curl and the command line. Both fixtures skip their tests without PostgreSQL and root.
constexpr const char* kMetricsToken = "sign-in-test-scrape-token-0123456789";

// ---- the failure guard, with times passed in ----

TEST(SignInGuardTest, FreeFailuresThenGrowingWaitsThenRefusal) {
  // check() alone adds no failure; the count grows through failed(). The rows below share this one
  // guard, so each verdict depends on the rows before it and their order matters.
  SignInGuard guard;
  using V = SignInGuard::Verdict;
  // The base lies far from the clock's zero, so taking a 900 s window off it still gives a
  // positive time.
  auto t0 = SignInGuard::Clock::time_point{} + 100000s;
  struct Step {
    std::chrono::seconds at;  // after t0
    bool fail;                // a wrong password at `at` (else only a check)
    V::Kind kind;             // the check's verdict at `at`
    int retry_after_s;
  };
  // 5 failures allowed. Three are free; after the third the next attempt
  // waits 1 s, after the fourth 2 s; at the fifth every attempt is refused
  // for the window.
  const Step steps[] = {
      {0s, true, V::kAdmit, 0},     {1s, true, V::kAdmit, 0},     {2s, true, V::kAdmit, 0},
      {2s, false, V::kTooSoon, 1},  {3s, true, V::kAdmit, 0},     {4s, false, V::kTooSoon, 1},
      {5s, true, V::kAdmit, 0},     {6s, false, V::kTooMany, 900}, {600s, false, V::kTooMany, 900},
  };
  // The fourth failure, at 3 s, sets a 2 s wait: a check at 4 s is told 1 s, the part still to
  // run, and one at 5 s is admitted. That fifth failure brings the refusal. Unlike the short
  // waits, it names the full 900 s at 6 s and at 600 s alike, not the time left.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    // The mixed case and trailing space are deliberate. The checks after the loop use the plain
    // lower-case address and must meet the same count, so the guard has to treat both spellings as
    // one account.
    V v = guard.check("Owner@Example.test ", "127.0.0.2", 5, t0 + s.at);
    EXPECT_EQ(v.kind, s.kind);
    EXPECT_EQ(v.retry_after_s, s.retry_after_s);
    // A failure is recorded only after an admitted check. Refused attempts therefore add nothing
    // to the five.
    if (s.fail && v.kind == V::kAdmit) guard.failed("Owner@Example.test ", "127.0.0.2", t0 + s.at);
  }
  // The account is held from any source, the source for any account; a new
  // pair is not.
  EXPECT_EQ(guard.check("owner@example.test", "127.0.0.3", 5, t0 + 7s).kind, V::kTooMany);
  // This account has no failures of its own, so the refusal can come only from the count held
  // against 127.0.0.2.
  EXPECT_EQ(guard.check("other@example.test", "127.0.0.2", 5, t0 + 7s).kind, V::kTooMany);
  EXPECT_EQ(guard.check("other@example.test", "127.0.0.3", 5, t0 + 7s).kind, V::kAdmit);
  // Two windows later the failures have passed.
  EXPECT_EQ(guard.check("owner@example.test", "127.0.0.2", 5, t0 + 1810s).kind, V::kAdmit);
}

TEST(SignInGuardTest, AGoodSignInClearsTheAccountButNotTheSource) {
  SignInGuard guard;
  using V = SignInGuard::Verdict;
  auto t = SignInGuard::Clock::time_point{} + 5000s;
  for (int i = 0; i < 3; ++i) guard.failed("ops@example.test", "127.0.0.8", t);
  EXPECT_EQ(guard.check("ops@example.test", "127.0.0.9", 10, t).kind, V::kTooSoon);
  guard.succeeded("ops@example.test");
  EXPECT_EQ(guard.check("ops@example.test", "127.0.0.9", 10, t).kind, V::kAdmit);
  EXPECT_EQ(guard.check("ops@example.test", "127.0.0.8", 10, t).kind, V::kTooSoon);
}

// Doubling without a cap from 1 s at the third failure would give 2^37 s at the fortieth, more
// than a 32-bit int holds. The limit of 100 stays above the 40 failures, so the verdict is a wait
// and not kTooMany.
TEST(SignInGuardTest, TheWaitStopsGrowingAtAMinute) {
  SignInGuard guard;
  auto t = SignInGuard::Clock::time_point{} + 5000s;
  for (int i = 0; i < 40; ++i) guard.failed("ops@example.test", "127.0.0.2", t);
  SignInGuard::Verdict v = guard.check("ops@example.test", "127.0.0.2", 100, t);
  EXPECT_EQ(v.kind, SignInGuard::Verdict::kTooSoon);
  EXPECT_EQ(v.retry_after_s, 60);
  // The end of the wait is inclusive: exactly 60 s after the last failure the attempt is admitted.
  EXPECT_EQ(guard.check("ops@example.test", "127.0.0.2", 100, t + 60s).kind, SignInGuard::Verdict::kAdmit);
}

// ---- passwords ----

TEST(PasswordRuleTest, AtLeastTwelveCharactersCountedAsCharacters) {
  struct Case {
    std::string password;
    bool accepted;
  };
  // The cases sit on both sides of the limit, 11 and 12 characters, and a space counts as one.
  // Eleven two-byte characters make 22 bytes, so a rule that counted bytes would wrongly accept
  // them.
  const Case cases[] = {
      {"", false},
      {"elevenchars", false},
      {"twelve chars", true},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},  // 11 "é", 22 bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Status s = checkNewPassword(c.password);
    EXPECT_EQ(s.has_value(), c.accepted);
    if (!s) {
      EXPECT_EQ(s.error().message, "the password must be at least 12 characters");
    }
  }
}

// Jobs that hold a pool's threads until released; release() returns once
// every one of them has finished, so the pool is empty again.
class Gate {
 public:
  // Opens the gate on an early return from a failed assertion too, so no pool thread stays
  // blocked. After an explicit release() this returns at once, as nothing is outstanding.
  ~Gate() { release(); }
  // A job is counted when it is made, not when it starts, so release() also waits for jobs still
  // in the queue. One that will not run must be taken back with refused(), or release() would wait
  // without end. `started` is a plain pointer: the promise has to live until the job has set it,
  // and serves one job, since a second set_value() throws.
  std::function<void()> job(std::promise<void>* started = nullptr) {
    {
      std::lock_guard lock(state_->mu);
      ++state_->outstanding;
    }
    // The job holds its own share of the state, so the mutex and condition variable outlive the
    // Gate while the last job is still unlocking.
    return [s = state_, started] {
      if (started) started->set_value();
      std::unique_lock lock(s->mu);
      // With the predicate, a job that reaches this point after the gate has opened passes
      // straight through and misses no notification.
      s->cv.wait(lock, [&] { return s->open; });
      --s->outstanding;
      // Jobs and release() wait on the same condition variable. Waking a single waiter might pick
      // another job and leave release() asleep.
      s->cv.notify_all();
    };
  }
  // For a job the pool refused.
  void refused() {
    std::lock_guard lock(state_->mu);
    --state_->outstanding;
  }
  void release() {
    std::unique_lock lock(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
    // The wait gives up the mutex, which the jobs need to see `open` and to count themselves out.
    state_->cv.wait(lock, [&] { return state_->outstanding == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Jobs made and neither finished nor refused.
    int outstanding = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Occupies the pool's thread and fills its queue with jobs of `gate`;
// returns once the pool takes nothing more.
void fillPool(DigestPool& pool, Gate& gate) {
  // The promise is local, which is sound because running.wait() returns only once the job has set
  // it.
  std::promise<void> started;
  auto running = started.get_future();
  ASSERT_TRUE(pool.submit(gate.job(&started)));
  // The first job must have left the queue before the queue is filled; otherwise it would still
  // take a place there and the last submit of the loop could be refused. This counts on a pool
  // with one thread: a second, idle one would take a queued job and make room for the submit that
  // must fail.
  running.wait();
  for (size_t i = 0; i < kDigestQueue; ++i) ASSERT_TRUE(pool.submit(gate.job()));
  ASSERT_FALSE(pool.submit(gate.job()));
  // job() has already counted the job the pool turned away, so its count is taken back here.
  gate.refused();
}

TEST(DigestPoolTest, DigestsRunOnThePoolAndAFullOrLatePoolAnswersBusy) {
  DigestPool pool(kDigestThreads, kDigestQueue);
  auto stored = hashPassword("correct horse battery");
  ASSERT_TRUE(stored);
  // Far enough off that a kBusy below comes from the full queue and not from the deadline.
  auto far = std::chrono::steady_clock::now() + 60s;
  EXPECT_EQ(checkPasswordOn(pool, "correct horse battery", *stored, far), PasswordCheck::kMatch);
  EXPECT_EQ(checkPasswordOn(pool, "correct horse battery!", *stored, far), PasswordCheck::kNoMatch);
  std::promise<std::thread::id> where;
  ASSERT_TRUE(pool.submit([&where] { where.set_value(std::this_thread::get_id()); }));
  // get() waits for the job, so `where` is still alive when it is set. Differing thread ids show
  // that the work leaves the caller's thread.
  EXPECT_NE(where.get_future().get(), std::this_thread::get_id());

  {
    // Declared after the pool and inside a block, so the gate opens and its jobs drain before the
    // next part uses the same pool.
    Gate gate;
    fillPool(pool, gate);
    // Full: refused at once, however long the caller would wait.
    EXPECT_EQ(checkPasswordOn(pool, "correct horse battery", *stored, far), PasswordCheck::kBusy);
  }
  {
    // Queued but not answered by the deadline.
    Gate gate;
    std::promise<void> started;
    auto running = started.get_future();
    ASSERT_TRUE(pool.submit(gate.job(&started)));
    running.wait();
    // One job holds the thread but the queue has room, so the check is accepted and waits behind
    // it. The deadline has already come, and the caller gets kBusy instead of blocking until the
    // gate opens.
    EXPECT_EQ(checkPasswordOn(pool, "correct horse battery", *stored, std::chrono::steady_clock::now()),
              PasswordCheck::kBusy);
  }
  // A busy answer leaves nothing behind that blocks the pool: with both gates gone the same check
  // matches again.
  EXPECT_EQ(checkPasswordOn(pool, "correct horse battery", *stored, far), PasswordCheck::kMatch);
}

// ---- the route dispatch in process, against a throw-away database ----

std::string headerOf(const HttpResponse& r, const std::string& name) {
  // Repeated fields are joined by a newline, so a header sent twice gives "DENY\nDENY" and fails
  // the comparison with "DENY". A missing one gives "". Names are compared with their case.
  std::string out;
  for (const auto& [n, v] : r.headers) {
    if (n == name) out += (out.empty() ? "" : "\n") + v;
  }
  return out;
}

// The database and context are made once for the suite. The digest pool test expects no rows in
// tenant_sessions before its own sign-in, so a new test here that signs in has to remove its
// session.
class SignInDispatchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves ctx_ null, which is what SetUp() looks at to skip each test.
    if (!postgresAvailableForTests() || !runningAsRoot()) return;
    db_ = new TestDatabase;
    dir_ = new TempDir;
    writeTestFile(dir_->file("central.conf"), "database = dbname=" + db_->name() + "\n", 0600);
    // Creates the tables through the program's own command, in the database that the context below
    // then names.
    BinaryRun init = runCentral({"-config", dir_->file("central.conf"), "init-db"});
    ASSERT_EQ(init.status, 0) << init.err;
    ctx_ = new ServiceContext;
    ctx_->settings.database = "dbname=" + db_->name();
    ctx_->settings.metrics_token = kMetricsToken;
    ctx_->settings.metrics_cache_s = 0;
  }
  static void TearDownTestSuite() {
    // On a skipped run these are null, and deleting null does nothing. The database goes last,
    // after what refers to it.
    delete ctx_;
    delete dir_;
    delete db_;
    ctx_ = nullptr;
  }
  void SetUp() override {
    if (!ctx_) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
  }

  // Dispatched on a thread of its own, as a request thread would (each holds
  // its own database connection).
  static HttpResponse call(const ServiceContext& ctx, HttpRequest req) {
    HttpResponse out;
    // Joining before the return keeps the captured references valid and makes the finished reply
    // visible to the caller.
    std::thread t([&] { out = dispatch(ctx, req); });
    t.join();
    return out;
  }
  static HttpRequest request(const std::string& method, const std::string& path, bool secure) {
    HttpRequest req;
    req.method = method;
    req.path = path;
    req.secure = secure;
    req.peer = "127.0.0.1";
    return req;
  }

  static TestDatabase* db_;
  static TempDir* dir_;
  static ServiceContext* ctx_;
};

TestDatabase* SignInDispatchTest::db_ = nullptr;
TempDir* SignInDispatchTest::dir_ = nullptr;
ServiceContext* SignInDispatchTest::ctx_ = nullptr;

TEST_F(SignInDispatchTest, AFullDigestPoolAnswers429WithRetryAfterAndTheFormAgain) {
  {
    auto db = Db::connect(ctx_->settings.database);
    ASSERT_TRUE(db);
    ASSERT_TRUE(addTenant(**db, "busy@example.test"));
    ASSERT_TRUE(setTenantPassword(**db, "busy@example.test", "a long enough password"));
  }
  HttpRequest req = request("POST", "/tvx/signin", true);
  req.peer = "127.0.0.7";
  req.headers["Cookie"] = "__Host-vardell-signin=form-token";
  // The csrf field has to equal the cookie's value. The rest is form encoding: %40 is "@" and "+"
  // a space, so this is the password stored above.
  req.body = "csrf=form-token&email=busy%40example.test&password=a+long+enough+password";
  auto figures = [] { return serviceExposition(); };
  std::string line = "pg_vardell_central_signin_refused_total{reason=\"busy\"} ";
  // The search text ends in a space, so what follows it is the number. A missing line gives -1,
  // which the check on `before` turns into a failure.
  auto busyCount = [&] {
    std::string text = figures();
    size_t at = text.find(line);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + line.size()));
  };
  // The figures belong to the whole process and may already count other tests' refusals, so the
  // test looks at the difference.
  int before = busyCount();
  ASSERT_GE(before, 0);
  {
    Gate gate;
    fillPool(signInDigestPool(), gate);
    HttpResponse r = call(*ctx_, req);
    // When this returns the held jobs have finished, so the second request finds the pool empty.
    gate.release();
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(headerOf(r, "Retry-After"), "5");
    EXPECT_NE(r.body.find("<p class=\"msg\" id=\"message\">Too many sign-ins at once: try again in a few seconds.</p>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<form method=\"post\" action=\"/tvx/signin\" id=\"signin\">"), std::string::npos);
    EXPECT_EQ(headerOf(r, "Location"), "");
  }
  EXPECT_EQ(busyCount(), before + 1);
  // A request turned away for a busy pool must not leave a session row.
  EXPECT_EQ(db_->query("SELECT count(*) FROM tenant_sessions"), "0");
  // With the pool free again the same request signs in.
  HttpResponse ok = call(*ctx_, req);
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(headerOf(ok, "Location"), "/tvx/fleet");
  EXPECT_EQ(db_->query("SELECT count(*) FROM tenant_sessions"), "1");
}

TEST_F(SignInDispatchTest, StrictTransportOnEveryTlsReplyAndNoFramingOfPages) {
  struct Case {
    const char* method;
    const char* path;
    bool secure;
    int status;
    std::string hsts, frame;
  };
  // The requests carry no cookie or token, hence the redirect from the fleet page and the 401 from
  // the API. An empty hsts or frame means that the header must be absent. The framing rule covers
  // what belongs to the pages, their redirect and style sheet included, but not the health, API
  // and unknown routes.
  const Case cases[] = {
      {"GET", "/tvx/signin", true, 200, "max-age=31536000", "DENY"},
      {"GET", "/tvx/fleet", true, 303, "max-age=31536000", "DENY"},
      {"GET", "/tvx/pages.css", true, 200, "max-age=31536000", "DENY"},
      {"GET", "/tvx/v3x/health", true, 200, "max-age=31536000", ""},
      {"GET", "/nothing/here", true, 404, "max-age=31536000", ""},
      {"GET", "/tvx/api/v1/servers", true, 401, "max-age=31536000", ""},
      // Plain HTTP: no pages, and no transport policy (a browser ignores it there).
      {"GET", "/tvx/signin", false, 404, "", ""},
      {"GET", "/tvx/v3x/health", false, 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.secure ? " over TLS" : " over HTTP"));
    HttpResponse r = call(*ctx_, request(c.method, c.path, c.secure));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(headerOf(r, "Strict-Transport-Security"), c.hsts);
    EXPECT_EQ(headerOf(r, "X-Frame-Options"), c.frame);
  }
}

TEST_F(SignInDispatchTest, MetricsOverPlainHttpOnlyWhenTheSettingAllowsIt) {
  // A copy, so that the shared context keeps its default for the other rows and tests.
  ServiceContext over_http = *ctx_;
  over_http.settings.metrics_over_http = true;
  struct Case {
    const ServiceContext* ctx;
    bool secure;
    std::string token;
    int status;
    std::string body_start;
  };
  // With the default setting, plain HTTP gives the same 404 for a right, missing or wrong token,
  // as if the route did not exist. The token matters there only once the setting is on: 200 or
  // 401.
  const Case cases[] = {
      {ctx_, true, kMetricsToken, 200, "# HELP "},
      {ctx_, false, kMetricsToken, 404, R"({"error":"no such route"})"},
      {ctx_, false, "", 404, R"({"error":"no such route"})"},
      {ctx_, false, "wrong-token-wrong-token", 404, R"({"error":"no such route"})"},
      {&over_http, false, kMetricsToken, 200, "# HELP "},
      {&over_http, false, "wrong-token-wrong-token", 401, R"({"error":"wrong bearer token"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ctx == ctx_ ? "default" : "metrics_over_http = yes") +
                 (c.secure ? ", TLS, " : ", HTTP, ") + c.token);
    HttpRequest req = request("GET", "/metrics", c.secure);
    if (!c.token.empty()) req.headers["Authorization"] = "Bearer " + c.token;
    HttpResponse r = call(*c.ctx, req);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body.substr(0, 200);
    // The figures vary, so a 200 is compared by its start; the 404 has to match to the last byte.
    if (c.status == 404) {
      EXPECT_EQ(r.body, c.body_start);
    }
  }
}

// ---- the real service ----

struct CurlReply {
  // Stays 0 when curl itself failed, which matches no expected status.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // Gives the first field of that name. `name` must be lower-case, as the stored names are.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "";
  }
  // The sign-in page's message, "" when it has none.
  std::string message() const {
    std::string open = "<p class=\"msg\" id=\"message\">";
    size_t at = body.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    // Without a closing tag the subtraction still leaves a huge count, and substr() then returns
    // the rest of the body.
    return body.substr(at, body.find("</p>", at) - at);
  }
};

// One request with curl (TLS checked against the test CA), from the loopback
// address `source`; the status, header fields and body.
CurlReply curl(const TestCertificates& certs, const std::string& source, const std::string& url,
               const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--cacert", certs.caFile(), "--interface", source};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto out = runProgram(argv);
  CurlReply r;
  if (!out) return r;
  // The first blank line ends the headers. If there is none, `end` is npos, the whole output
  // becomes the head and the body stays empty.
  size_t end = out->find("\r\n\r\n");
  std::string head = out->substr(0, end);
  r.body = end == std::string::npos ? "" : out->substr(end + 4);
  std::vector<std::string> lines = splitString(head, "\r\n");
  if (lines.empty()) return r;
  // Takes the three digits after the first space: "HTTP/1.1 303 See Other" gives 303, and "HTTP/2
  // 303" does too.
  r.status = std::stoi(lines[0].substr(lines[0].find(' ') + 1, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splitting at the first colon keeps values that contain colons, such as a full URL, in one
    // piece.
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace_back(toLower(lines[i].substr(0, colon)), trimSpace(lines[i].substr(colon + 1)));
  }
  return r;
}

// POST of the sign-in form from `source`, its token paired with its cookie.
CurlReply signInFrom(const CentralService& service, const TestCertificates& certs, const std::string& source,
                     const std::string& email, const std::string& password) {
  // --data-urlencode makes the request a POST and encodes only what follows the first "=", so
  // addresses and passwords can be passed as they are.
  return curl(certs, source, service.url("/tvx/signin"),
              {"-H", "Cookie: __Host-vardell-signin=form-token", "--data-urlencode", "csrf=form-token",
               "--data-urlencode", "email=" + email, "--data-urlencode", "password=" + password});
}

// The session cookie's value a sign-in set, "" when none.
std::string sessionCookie(const CurlReply& r) {
  for (const auto& [n, v] : r.headers) {
    std::string prefix = "__Host-vardell-session=";
    // For a field "__Host-vardell-session=abc; Path=/" this returns "abc": the position of the ";"
    // less the prefix's length is the value's length.
    if (n == "set-cookie" && v.starts_with(prefix)) return v.substr(prefix.size(), v.find(';') - prefix.size());
  }
  return "";
}

// Unlike the dispatch suite, each test gets a new service process, so failures counted for an
// address or source in one test cannot refuse a sign-in in another.
class SignInServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgresAvailableForTests() || !runningAsRoot()) GTEST_SKIP() << "needs VARDELL_TEST_PG=1 and root";
    db_ = std::make_unique<TestDatabase>();
    certs_ = std::make_unique<TestCertificates>();
    service_ = std::make_unique<CentralService>(
        *db_, *certs_, std::string("signin_failures = 3\nmetrics_token = ") + kMetricsToken + "\n");
  }

  // Members are destroyed in reverse order: the service goes first, while its certificates and
  // database still exist. Keep it declared last.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<TestCertificates> certs_;
  std::unique_ptr<CentralService> service_;
};

TEST_F(SignInServiceTest, FailedSignInsAreLimitedPerAccountAndPerSourceAndCounted) {
  const std::string owner = "owner@example.test", other = "other@example.test";
  const std::string password = "owner's long password";
  ASSERT_EQ(adminWithInput(*service_, {"tenant", "add", owner}, password).status, 0);
  ASSERT_EQ(adminWithInput(*service_, {"tenant", "add", other}, password).status, 0);
  const std::string wrong = "Wrong e-mail address or password.";
  const std::string refused = "Too many failed sign-ins: try again in 15 minutes.";
  struct Case {
    const char* what;
    std::string source, email, password;
    int status;
    std::string message, location, retry_after;
  };
  const Case cases[] = {
      {"1st wrong password", "127.0.0.2", owner, "guess one", 200, wrong, "", ""},
      {"2nd wrong password", "127.0.0.2", owner, "guess two", 200, wrong, "", ""},
      {"3rd wrong password", "127.0.0.2", owner, "guess three", 200, wrong, "", ""},
      {"the right password after 3 failures", "127.0.0.2", owner, password, 429, refused, "", "900"},
      {"the account from another source", "127.0.0.3", owner, password, 429, refused, "", "900"},
      {"another account from the source", "127.0.0.2", other, password, 429, refused, "", "900"},
      {"another account from another source", "127.0.0.3", other, password, 303, "", "/tvx/fleet", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurlReply r = signInFrom(*service_, *certs_, c.source, c.email, c.password);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.header("location"), c.location);
    EXPECT_EQ(r.header("retry-after"), c.retry_after);
    EXPECT_EQ(r.header("strict-transport-security"), "max-age=31536000");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
  }
  // A single row comes back, so none of the refused attempts with the right password opened a
  // session.
  EXPECT_EQ(db_->query("SELECT tenant_email FROM tenant_sessions"), other);

  // The figures count them, over TLS; over plain HTTP /metrics is answered
  // as the pages are there.
  CurlReply figures = curl(*certs_, "127.0.0.1", service_->url("/metrics"),
                           {"-H", std::string("Authorization: Bearer ") + kMetricsToken});
  ASSERT_EQ(figures.status, 200);
  // The reasons that did not occur are expected too, with the value 0 and not left out.
  for (std::string line :
       {"pg_vardell_central_signin_failures_total 3", "pg_vardell_central_signin_refused_total{reason=\"busy\"} 0",
        "pg_vardell_central_signin_refused_total{reason=\"too_soon\"} 0",
        "pg_vardell_central_signin_refused_total{reason=\"too_many_failures\"} 3",
        "# TYPE pg_vardell_central_signin_refused_total counter"}) {
    // The newlines around the text force a whole-line match; without them a value of 3 would also
    // be found in 30.
    EXPECT_NE(figures.body.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // The valid token is sent here as well, so the 404 comes from plain HTTP and not from a missing
  // token.
  for (std::string path : {"/metrics", "/tvx/signin"}) {
    CurlReply plain = curl(*certs_, "127.0.0.1", service_->httpUrl(path),
                           {"-H", std::string("Authorization: Bearer ") + kMetricsToken});
    EXPECT_EQ(plain.status, 404) << path;
    EXPECT_EQ(plain.body, R"({"error":"no such route"})") << path;
    EXPECT_EQ(plain.header("strict-transport-security"), "") << path;
  }
}

TEST_F(SignInServiceTest, AChangedPasswordEndsTheTenantsSessions) {
  const std::string owner = "owner@example.test";
  const std::string first = "first long password", second = "second long password", third = "third long password";
  ASSERT_EQ(adminWithInput(*service_, {"tenant", "add", owner}, first).status, 0);
  // Serves as the probe for a session: 200 while it lives, 303 to the sign-in page once it has
  // ended.
  auto fleet = [&](const std::string& cookie) {
    return curl(*certs_, "127.0.0.1", service_->url("/tvx/fleet"), {"-H", "Cookie: __Host-vardell-session=" + cookie});
  };
  // Signs in from two sources, giving two sessions at once, the number the passwd command reports
  // below. Each cookie is tried straight away, so a later 303 shows that the session was ended and
  // not that it never worked.
  auto openSessions = [&](const std::string& password) {
    std::vector<std::string> cookies;
    for (const char* source : {"127.0.0.4", "127.0.0.5"}) {
      CurlReply r = signInFrom(*service_, *certs_, source, owner, password);
      EXPECT_EQ(r.status, 303) << r.body;
      cookies.push_back(sessionCookie(r));
      EXPECT_EQ(fleet(cookies.back()).status, 200);
    }
    return cookies;
  };

  // tenant passwd: the old sessions end, the old password no longer signs in.
  std::vector<std::string> before = openSessions(first);
  BinaryRun changed = adminWithInput(*service_, {"tenant", "passwd", owner}, second);
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "password of owner@example.test changed; 2 page sessions ended\n");
  EXPECT_EQ(changed.err, "");
  for (const std::string& cookie : before) {
    CurlReply r = fleet(cookie);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("location"), "/tvx/signin");
  }
  EXPECT_EQ(signInFrom(*service_, *certs_, "127.0.0.6", owner, first).message(), "Wrong e-mail address or password.");

  // tenant add again with a password is a change too.
  std::vector<std::string> again = openSessions(second);
  BinaryRun readded = adminWithInput(*service_, {"tenant", "add", owner}, third);
  EXPECT_EQ(readded.status, 0) << readded.err;
  for (const std::string& cookie : again) EXPECT_EQ(fleet(cookie).status, 303);
  // Must come before the sign-in below, which opens a session again.
  EXPECT_EQ(db_->query("SELECT count(*) FROM tenant_sessions"), "0");
  EXPECT_EQ(signInFrom(*service_, *certs_, "127.0.0.6", owner, third).status, 303);
}

TEST_F(SignInServiceTest, ShortPasswordsAndUnknownTenantsAreRefusedByTheCommands) {
  ASSERT_EQ(adminWithInput(*service_, {"tenant", "add", "kept@example.test"}, "kept long password").status, 0);
  // Kept to show at the end that the refused passwd commands left the stored hash as it was.
  std::string kept_hash = db_->query("SELECT password_hash FROM tenants WHERE email = 'kept@example.test'");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  };
  // An empty input gets the same message as one that is a character short. An unknown tenant is
  // tried with a long enough password, so its error can only be about the tenant.
  const Case cases[] = {
      {{"tenant", "add", "short@example.test"}, "elevenchars", 1, "",
       "pg_vardell_central: tenant add: the password must be at least 12 characters\n"},
      {{"tenant", "passwd", "kept@example.test"}, "elevenchars", 1, "",
       "pg_vardell_central: tenant passwd: the password must be at least 12 characters\n"},
      {{"tenant", "passwd", "kept@example.test"}, "", 1, "",
       "pg_vardell_central: tenant passwd: the password must be at least 12 characters\n"},
      {{"tenant", "passwd", "nobody@example.test"}, "twelve chars", 1, "",
       "pg_vardell_central: tenant passwd: no tenant nobody@example.test\n"},
      {{"tenant", "add", "twelve@example.test"}, "twelve chars", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2] + " <<< " + c.input);
    BinaryRun r = adminWithInput(*service_, c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(db_->query("SELECT string_agg(email, ',' ORDER BY email) FROM tenants"),
            "kept@example.test,twelve@example.test");
  EXPECT_EQ(db_->query("SELECT password_hash FROM tenants WHERE email = 'kept@example.test'"), kept_hash);
  // Leaving out the address is a usage error with status 2, apart from the 1 of a command that was
  // understood but refused.
  BinaryRun usage = service_->admin({"tenant", "passwd"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("  tenant passwd EMAIL      change a tenant's password (read from standard input)\n"
                           "                           and end all of its page sessions\n"),
            std::string::npos)
      << usage.err;
}

}  // namespace
