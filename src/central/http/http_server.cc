#include "central/http/http_server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "base/env.h"
#include "central/config/settings.h"
#include "central/http/service_metrics.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUpkeepPeriod = std::chrono::minutes(5);


constexpr uint32_t kHeaderLimit = 16 * 1024;

std::mutex g_out;

// Printable ASCII only, at most 200 bytes: request paths come from anyone.
std::string logSafe(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x21 || u > 0x7e) ? '?' : c;
  }
  return out.empty() ? "-" : out;
}

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return fmt::format("{}.{:03d}Z", utcTimeText(now, "%Y-%m-%dT%H:%M:%S"), ms);
}

// A fixed set of threads taking jobs from a bounded queue. A job that
// waited past the request time limit is answered busy instead of run: its
// client has most likely given up, and running it would only delay others.
class WorkPool {
 public:
  WorkPool(int threads, size_t queue_limit) : limit_(queue_limit) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkPool() { stop(); }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // False, and nothing queued, when the queue is full.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= limit_) return false;
      queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t limit_;
  bool stopping_ = false;
};

struct Shared {
  const RequestHandlers& handlers;
  size_t max_body;
  std::chrono::seconds limit;
  WorkPool* agents;
  WorkPool* readers;
  int max_connections;
  size_t max_inflight;
  std::atomic<int> connections{0};
  std::atomic<size_t> inflight{0};

  WorkPool* poolFor(RunOn where) const {
    return where == RunOn::kAgents ? agents : where == RunOn::kReaders ? readers : nullptr;
  }
  // Takes `bytes` of the budget for bodies, or nothing when it would pass it.
  bool reserve(size_t bytes) {
    size_t now = inflight.load();
    do {
      if (bytes > 0 && now + bytes > max_inflight) return false;
    } while (!inflight.compare_exchange_weak(now, now + bytes));
    return true;
  }
};

void logRequest(std::string_view method, std::string_view path, int status, Clock::time_point start,
                const std::string& server_id) {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  printLine(fmt::format("{} {} {} {} {:.1f}ms {}", utcNow(), logSafe(method), logSafe(path), status, ms,
                        server_id.empty() ? "-" : server_id));
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

HttpResponse busyResponse() {
  HttpResponse r = errorResponse(503, "service busy, try again later");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

// What both kinds of connection share: reading a request within the time
// limit, answering it and reading the next one.
template <class Derived>
class Session {
 public:
  explicit Session(Shared& shared) : shared_(shared) { shared_.connections.fetch_add(1); }
  ~Session() {
    release();
    shared_.connections.fetch_sub(1);
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(shared_.max_body);
    body_limit_ = shared_.max_body;
    started_ = Clock::now();
    // One deadline for header and body together: a client that trickles
    // bytes is cut off when it passes, however steadily it sends. It is a
    // timer of its own rather than the stream's expiry (which closes the
    // socket), so a client that sent part of a request is told 408.
    beast::get_lowest_layer(self().stream()).expires_never();
    if (!deadline_) deadline_.emplace(self().stream().get_executor());
    reading_ = true;
    timed_out_ = false;
    deadline_->expires_after(shared_.limit);
    deadline_->async_wait([self = self().shared_from_this()](beast::error_code ec) {
      if (ec || !self->reading_) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->stream()).socket().cancel(ignored);
    });
    http::async_read_header(self().stream(), buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHeader, self().shared_from_this()));
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return failRead(ec);
    auto& msg = parser_->get();
    head_ = HttpRequest{};
    head_.method = std::string(msg.method_string());
    std::string target(msg.target());
    head_.path = target.substr(0, target.find('?'));
    if (size_t q = target.find('?'); q != std::string::npos) head_.query = target.substr(q + 1);
    for (const auto& field : msg) head_.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    head_.secure = Derived::kSecure;
    beast::error_code peer_ec;
    auto peer = beast::get_lowest_layer(self().stream()).socket().remote_endpoint(peer_ec);
    if (!peer_ec) head_.peer = peer.address().to_string();
    plan_ = shared_.handlers.plan ? shared_.handlers.plan(head_) : RequestPlan{};
    size_t limit = plan_.body_limit > 0 ? std::min(plan_.body_limit, shared_.max_body) : shared_.max_body;
    parser_->body_limit(limit);
    body_limit_ = limit;
    auto length = parser_->content_length();
    if (length && *length > limit) return refuse(413, fmt::format("body exceeds {} bytes", limit));
    // A body's bytes are counted from before they are read until the reply:
    // many large bodies at once are refused rather than held in memory.
    size_t want = length ? static_cast<size_t>(*length) : parser_->chunked() ? limit : 0;
    if (!shared_.reserve(want)) return refuseWith(busyResponse());
    reserved_ = want;
    if (plan_.precheck && shared_.handlers.precheck) {
      WorkPool* pool = shared_.poolFor(plan_.run_on);
      auto job = [self = self().shared_from_this()] {
        std::optional<HttpResponse> verdict;
        try {
          verdict = self->shared_.handlers.precheck(self->head_);
        } catch (const std::exception&) {
          verdict = errorResponse(500, "internal error");
        }
        net::post(self->stream().get_executor(),
                  [self, verdict = std::move(verdict)]() mutable { self->afterPrecheck(std::move(verdict)); });
      };
      if (pool == nullptr) return job();
      if (!pool->post(std::move(job))) return refuseWith(busyResponse());
      return;
    }
    continueBody();
  }

  void afterPrecheck(std::optional<HttpResponse> verdict) {
    if (verdict) return refuseWith(std::move(*verdict), true);
    if (timed_out_) return refuse(408, "request not received in time");
    continueBody();
  }

  void continueBody() {
    if (parser_->get()[http::field::expect] == "100-continue") {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(self().stream(), *cont,
                        [self = self().shared_from_this(), cont](beast::error_code e, std::size_t) {
                          if (e) return;
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(self().stream(), buffer_, *parser_,
                     beast::bind_front_handler(&Session::onRead, self().shared_from_this()));
  }

  void failRead(beast::error_code ec) {
    reading_ = false;
    deadline_->cancel();
    if (timed_out_) {
      // An idle connection just goes; a request begun and not finished is refused.
      if (parser_->got_some() || buffer_.size() > 0) return refuse(408, "request not received in time");
      return self().close();
    }
    if (ec == http::error::body_limit) {
      return refuse(413, fmt::format("body exceeds {} bytes", body_limit_));
    }
    if (ec == http::error::header_limit) return refuse(431, "request header too large");
    if (isParseError(ec)) return refuse(400, "malformed HTTP request");
    // Time limit, a closed connection or a TLS failure: nobody to answer.
  }

  void refuse(int status, const std::string& message) { refuseWith(errorResponse(status, message)); }

  // Answers a request whose body was not read (whole) and ends the connection.
  void refuseWith(HttpResponse r, bool counted = false) {
    reading_ = false;
    if (deadline_) deadline_->cancel();
    std::string method, path;
    if (parser_) {
      method = std::string(parser_->get().method_string());
      path = std::string(parser_->get().target());
    }
    path = path.substr(0, path.find('?'));
    if (!counted) countUnroutedRefusal(r.status);
    logRequest(method, path, r.status, started_, r.server_id);
    unread_ = true;
    send(std::move(r), false);
  }

  // After refusing a request whose rest was not read: discard what the
  // client still sends for a short while, so closing does not reset the
  // connection before it has read the refusal.
  void drain() {
    self().stream().async_read_some(net::buffer(scratch_), [self = self().shared_from_this()](
                                                               beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return failRead(ec);
    reading_ = false;
    deadline_->cancel();
    auto& msg = parser_->get();
    auto req = std::make_shared<HttpRequest>(std::move(head_));
    req->body = std::move(msg.body());
    req->read_ms = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    bool keep_alive = msg.keep_alive();
    WorkPool* pool = shared_.poolFor(plan_.run_on);
    if (pool == nullptr) return answer(*req, keep_alive);
    auto queued = Clock::now();
    bool posted = pool->post([self = self().shared_from_this(), req, keep_alive, queued] {
      HttpResponse r = Clock::now() - queued > self->shared_.limit ? busyResponse() : self->callHandler(*req);
      net::post(self->stream().get_executor(), [self, req, keep_alive, r = std::move(r)]() mutable {
        logRequest(req->method, req->path, r.status, self->started_, r.server_id);
        self->send(std::move(r), keep_alive);
      });
    });
    if (!posted) {
      HttpResponse r = busyResponse();
      countUnroutedRefusal(r.status);
      logRequest(req->method, req->path, r.status, started_, "");
      send(std::move(r), keep_alive);
    }
  }

  HttpResponse callHandler(const HttpRequest& req) {
    try {
      return shared_.handlers.handle(req);
    } catch (const std::exception&) {
      countUnroutedRefusal(500);
      return errorResponse(500, "internal error");
    }
  }

  void answer(const HttpRequest& req, bool keep_alive) {
    HttpResponse r = callHandler(req);
    logRequest(req.method, req.path, r.status, started_, r.server_id);
    send(std::move(r), keep_alive);
  }

  void release() {
    if (reserved_ > 0) shared_.inflight.fetch_sub(reserved_);
    reserved_ = 0;
  }

  void send(HttpResponse r, bool keep_alive) {
    release();
    // Over TLS every answer, a refusal before routing too, tells browsers to
    // come back only over TLS.
    if (Derived::kSecure && std::none_of(r.headers.begin(), r.headers.end(),
                                         [](const auto& h) { return h.first == "Strict-Transport-Security"; })) {
      r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    }
    if (!r.file.empty()) {
      http::file_body::value_type file;
      beast::error_code ec;
      file.open(r.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, 11);
        res->set(http::field::server, "pg_vardell_central");
        res->set(http::field::content_type, r.content_type);
        for (const auto& [name, value] : r.headers) res->insert(name, value);
        res->keep_alive(keep_alive);
        res->body() = std::move(file);
        res->prepare_payload();
        // A download may take far longer than a request: agents allow 60 s.
        return write(res, keep_alive, std::max<std::chrono::seconds>(shared_.limit, std::chrono::seconds(120)));
      }
      r = errorResponse(404, "no release published");
    }
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), 11);
    res->set(http::field::server, "pg_vardell_central");
    res->set(http::field::content_type, r.content_type);
    for (const auto& [name, value] : r.headers) res->insert(name, value);
    res->keep_alive(keep_alive);
    res->body() = std::move(r.body);
    res->prepare_payload();
    write(res, keep_alive, shared_.limit);
  }

  template <class Response>
  void write(std::shared_ptr<Response> res, bool keep_alive, std::chrono::seconds limit) {
    beast::get_lowest_layer(self().stream()).expires_after(limit);
    http::async_write(self().stream(), *res,
                      [self = self().shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (keep_alive) return self->readRequest();
                        if (!self->unread_) return self->close();
                        beast::get_lowest_layer(self->stream()).expires_after(std::chrono::seconds(2));
                        self->drain();
                      });
  }

 protected:
  Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest head_;
  RequestPlan plan_;
  size_t reserved_ = 0;
  size_t body_limit_ = 0;
  Clock::time_point started_;
  bool unread_ = false;
  std::array<char, 16384> scratch_;
  std::optional<net::steady_timer> deadline_;
  bool reading_ = false, timed_out_ = false;
};

class PlainSession : public Session<PlainSession>, public std::enable_shared_from_this<PlainSession> {
 public:
  static constexpr bool kSecure = false;
  PlainSession(tcp::socket&& socket, Shared& shared) : Session(shared), stream_(std::move(socket)) {}
  beast::tcp_stream& stream() { return stream_; }
  void run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&PlainSession::readRequest, shared_from_this()));
  }
  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

 private:
  beast::tcp_stream stream_;
};

class TlsSession : public Session<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  static constexpr bool kSecure = true;
  TlsSession(tcp::socket&& socket, ssl::context& ctx, Shared& shared)
      : Session(shared), stream_(std::move(socket), ctx) {}
  beast::ssl_stream<beast::tcp_stream>& stream() { return stream_; }
  void run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&TlsSession::start, shared_from_this()));
  }
  // Sends close_notify and closes, without waiting for the client's own:
  // every reply here is framed by its length and ends the connection, so
  // nothing the client could still say is read, and waiting would hold a
  // read and a wake-up per connection.
  void close() {
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) {});
  }

 private:
  void start() {
    beast::get_lowest_layer(stream_).expires_after(shared_.limit);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->readRequest();
    });
  }
  beast::ssl_stream<beast::tcp_stream> stream_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, ssl::context* tls, Shared& shared)
      : ioc_(ioc), acceptor_(net::make_strand(ioc)), retry_(ioc), tls_(tls), shared_(shared) {}

  Result<tcp::endpoint> open(const HostPort& where) {
    beast::error_code ec;
    auto address = net::ip::make_address(where.host == "localhost" ? "127.0.0.1" : where.host, ec);
    if (ec) return fail(fmt::format("listen address {}: {}", where.host, ec.message()));
    tcp::endpoint endpoint(address, where.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen on {}:{}: {}", where.host, where.port, ec.message()));
    return acceptor_.local_endpoint();
  }

  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // Out of descriptors: pause instead of spinning; idle clients are
      // being timed out meanwhile.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
      return;
    }
    // Replies and handshake flights are written whole; waiting for more to
    // coalesce would only add a round trip's delay.
    beast::error_code ignored;
    // Past the cap a new connection is closed at once: it costs a descriptor
    // for a moment, never a session's buffers.
    if (shared_.connections.load() >= shared_.max_connections) {
      countUnroutedRefusal(503);
      socket.close(ignored);
      return accept();
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) std::make_shared<TlsSession>(std::move(socket), *tls_, shared_)->run();
    else std::make_shared<PlainSession>(std::move(socket), shared_)->run();
    accept();
  }

  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  ssl::context* tls_;
  Shared& shared_;
};

// Room for many idle connections: the soft descriptor limit raised to the hard one.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Status setUpTls(ssl::context& ctx, const HttpServerConfig& config) {
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  // Agents open a fresh client for every exchange and never resume a
  // session: tickets would only cost an encryption and a write per
  // connection, and a server-side cache memory.
  SSL_CTX_set_num_tickets(ctx.native_handle(), 0);
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_OFF);
  beast::error_code ec;
  ctx.use_certificate_chain_file(config.tls_cert, ec);
  if (ec) return fail(fmt::format("tls_cert {}: {}", config.tls_cert, ec.message()));
  ctx.use_private_key_file(config.tls_key, ssl::context::pem, ec);
  if (ec) return fail(fmt::format("tls_key {}: {}", config.tls_key, ec.message()));
  return {};
}

}  // namespace

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Status runHttpServer(const HttpServerConfig& config, const RequestHandlers& handlers,
                     const std::function<void()>& upkeep) {
  raiseDescriptorLimit();
  // Declared in this order so that what is left queued at shutdown (holding
  // sessions) is destroyed while everything a session refers to still lives.
  WorkPool agents(config.workers, config.queue_limit);
  WorkPool readers(config.reader_workers, config.queue_limit);
  Shared shared{handlers, config.max_body_bytes, config.request_time_limit, &agents, &readers,
                config.max_connections, config.max_inflight_bytes};
  net::io_context ioc(config.io_threads);
  ssl::context tls(ssl::context::tls_server);
  if (auto s = setUpTls(tls, config); !s) return s;

  std::vector<std::shared_ptr<Listener>> listeners;
  auto add = [&](const std::string& where, ssl::context* ctx, const char* scheme) -> Status {
    auto hp = parseHostPort(where);
    if (!hp) return wrap(where, hp.error());
    auto listener = std::make_shared<Listener>(ioc, ctx, shared);
    auto bound = listener->open(*hp);
    if (!bound) return std::unexpected(bound.error());
    printLine(fmt::format("listening {} {}:{}", scheme, bound->address().to_string(), bound->port()));
    listeners.push_back(listener);
    return {};
  };
  if (auto s = add(config.https_listen, &tls, "https"); !s) return s;
  if (!config.http_listen.empty()) {
    if (auto s = add(config.http_listen, nullptr, "http"); !s) return s;
  }
  for (auto& l : listeners) l->accept();

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });
  // The upkeep (partitions, decoding samples) runs on a thread of its own
  // every few minutes, never on the threads that answer agents.
  std::mutex upkeep_mu;
  std::condition_variable upkeep_wake;
  bool stopping = false;
  std::thread upkeep_thread([&] {
    std::unique_lock lock(upkeep_mu);
    while (!stopping) {
      lock.unlock();
      upkeep();
      lock.lock();
      upkeep_wake.wait_for(lock, kUpkeepPeriod, [&] { return stopping; });
    }
  });

  auto work = [&ioc] {
    while (!ioc.stopped()) {
      try {
        ioc.run();
      } catch (const std::exception& e) {
        printLine(std::string("worker: ") + e.what());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 1; i < config.io_threads; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  agents.stop();
  readers.stop();
  {
    std::lock_guard lock(upkeep_mu);
    stopping = true;
  }
  upkeep_wake.notify_all();
  upkeep_thread.join();
  return {};
}
