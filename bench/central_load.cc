// Load generator for pg_vardell_central: registers N synthetic servers, then
// for `seconds` sends what a fleet sends, from `clients` concurrent clients:
// per upload one health request and one ingest POST, each on a new TLS
// connection with a full handshake (no session reuse, as the agent's fresh
// client per exchange), every envelope sealed from a real payload made
// distinct by one value line and sealed before the measured window. The
// client is GnuTLS with the CA loaded once: OpenSSL 3.0 builds a key decoder
// for every certificate it parses, which made the generator spend more CPU
// per handshake than the service it shares the machine with. The clients
// are state machines on one epoll loop per core, not a thread each: on a
// machine the service shares, dozens of blocking threads cost the
// generator a context switch at every step of every handshake.
//   vardell_central_load HOST:PORT PASSPHRASE PAYLOAD_FILE SERVERS SECONDS CLIENTS SERVICE_PID
//                        [GUESSERS STREAMERS EMAIL]
// Prints "accepted N", "refused N", "failed N", "seconds S", "p50_ms X",
// "p99_ms Y" (latency of health + ingest together), and the CPU seconds of
// the service, of every "postgres" process and of the generator itself over
// the measured window ("service_cpu_s", "postgres_cpu_s", "generator_cpu_s"),
// one per line.
//
// With GUESSERS and STREAMERS, hostile clients run beside the fleet for the
// same window, each on a thread of its own, one attempt after another with
// no pause: a guesser does what a browser does on the sign-in page (GET the
// form, POST it back with its CSRF token and cookie) with a wrong password
// for the tenant EMAIL; a streamer POSTs an 8 MB body to the ingest route
// with a bearer token no agent holds (and an original size the service
// takes, so that only the token can refuse it), reading while it sends so that an
// early refusal ends the attempt. Their answers are printed by status:
// "signin_STATUS N" and "stream_STATUS N" (STATUS 0: no answer); their CPU
// counts in the generator's.
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <gnutls/gnutls.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <zstd.h>

#include <dirent.h>
#include <cstdlib>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "protocol/envelope.h"
#include "protocol/messages.h"
#include "protocol/wire.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Sealed like the agent's envelope, at a fast compression level: the
// service does not care about the level, and the generator must not eat the
// CPU it measures.
std::string seal(const std::string& text, const EnvelopeKey& key) {
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 1));
  std::string sealed(12 + frame.size() + 16, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  RAND_bytes(out, 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out);
  EVP_EncryptUpdate(ctx, out + 12, &n, reinterpret_cast<const unsigned char*>(frame.data()),
                    static_cast<int>(frame.size()));
  EVP_EncryptFinal_ex(ctx, out + 12 + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + frame.size());
  EVP_CIPHER_CTX_free(ctx);
  return base64Encode(sealed);
}

struct Sealed {
  std::string envelope;
  size_t text_size = 0;
};

// The payload made distinct by one value line carrying `n`, sealed.
Sealed sealOne(const std::string& payload, size_t header_end, long n, const EnvelopeKey& key) {
  std::string text = payload.substr(0, header_end) + "BENCH_SEQUENCE|" + std::to_string(n) + "|0.001\n" +
                     payload.substr(header_end);
  return {seal(text, key), text.size()};
}

std::string request(const std::string& method, const std::string& path, const HttpHeaders& headers,
                    const std::string& body) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

struct Answer {
  int status = 0;  // 0: no reply
  std::string body;
};

Answer answerOf(const std::string& reply) {
  Answer a;
  if (reply.starts_with("HTTP/1.1 ") && reply.size() >= 12) {
    a.status = std::stoi(reply.substr(9, 3));
    size_t body = reply.find("\r\n\r\n");
    if (body != std::string::npos) a.body = reply.substr(body + 4);
  }
  return a;
}

struct Load {
  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_priority_t priority = nullptr;
  int port = 0;
  std::vector<RegisterResult> fleet;
  std::vector<Sealed> sealed;
  std::string payload;
  size_t header_end = 0;
  EnvelopeKey key{};
  std::string collector_id;
  Clock::time_point deadline;
  std::atomic<long> accepted{0}, refused{0}, failed{0}, sequence{0};
};

// One agent of the fleet, uploading again as soon as an upload ends: each
// upload is a health exchange then an ingest exchange, each on a new
// non-blocking connection that its loop's epoll reports on (edge-triggered,
// so every step goes on until the socket would block).
struct Client {
  enum class Step { kIdle, kConnecting, kHandshake, kSending, kReceiving, kDone };
  Step step = Step::kIdle;
  bool ingest = false;  // the upload's second exchange is under way
  int fd = -1;
  gnutls_session_t session = nullptr;
  std::string request;
  size_t sent = 0;
  std::string reply;
  long n = 0;  // the upload's sequence number
  Sealed late;  // sealed here once the sealed-before-the-window ones run out
  Clock::time_point t0;
};

Sealed& envelopeOf(Client& c, Load& load) {
  return static_cast<size_t>(c.n) < load.sealed.size() ? load.sealed[c.n] : c.late;
}

void closeExchange(Client& c) {
  if (c.session) gnutls_deinit(c.session);
  c.session = nullptr;
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// Starts one exchange on a new connection to 127.0.0.1; a socket that cannot
// be made or a refused connection ends the exchange at once, unanswered.
void openExchange(Client& c, Load& load, int epfd, std::string request) {
  c.request = std::move(request);
  c.sent = 0;
  c.reply.clear();
  c.step = Client::Step::kReceiving;  // unanswered unless the connection opens
  c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return;
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &c;
  epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(load.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) c.step = Client::Step::kHandshake;
  else if (errno == EINPROGRESS) c.step = Client::Step::kConnecting;
  else closeExchange(c);
}

void startUpload(Client& c, Load& load, int epfd) {
  c.n = load.sequence++;
  if (static_cast<size_t>(c.n) >= load.sealed.size()) c.late = sealOne(load.payload, load.header_end, c.n, load.key);
  const RegisterResult& who = load.fleet[c.n % load.fleet.size()];
  c.ingest = false;
  c.t0 = Clock::now();
  openExchange(c, load, epfd,
               request("GET", kHealthPath,
                       {{kHeaderAuthorization, kBearerPrefix + who.token_main},
                        {kHeaderTokenMain, who.token_main},
                        {kHeaderTokenBack, who.token_back}},
                       ""));
}

void startIngest(Client& c, Load& load, int epfd, const Answer& health) {
  const RegisterResult& who = load.fleet[c.n % load.fleet.size()];
  Sealed& one = envelopeOf(c, load);
  HttpHeaders headers = {{"Content-Type", "application/octet-stream"},
                         {kHeaderAuthorization, kBearerPrefix + who.token_main},
                         {kHeaderEncrypted, kEnvelopeLabel},
                         {kHeaderOriginalSize, std::to_string(one.text_size)},
                         {kHeaderFrequency, "03m"},
                         {kHeaderServerId, who.server_id_ext},
                         {kHeaderCollectorId, load.collector_id}};
  auto h = parseHealthResponse(health.body);
  if (health.status == 200 && h) {
    headers[kHeaderHealthNanoId] = h->nano_id;
    headers[kHeaderRttMs] = "1";
  }
  c.ingest = true;
  openExchange(c, load, epfd, request("POST", kIngestPath, headers, one.envelope));
  std::string().swap(one.envelope);
}

// Moves the client on until its socket would block; past the deadline an
// idle client stops (kDone).
void drive(Client& c, Load& load, int epfd, std::vector<double>& latencies) {
  using Step = Client::Step;
  for (;;) {
    switch (c.step) {
      case Step::kDone:
        return;
      case Step::kIdle:
        if (Clock::now() >= load.deadline) {
          c.step = Step::kDone;
          return;
        }
        startUpload(c, load, epfd);
        break;
      case Step::kConnecting: {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (err != 0) {
          closeExchange(c);
          c.step = Step::kReceiving;
        } else if (getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
          return;  // still connecting
        } else {
          c.step = Step::kHandshake;
        }
        break;
      }
      case Step::kHandshake: {
        if (!c.session) {
          gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS | GNUTLS_NONBLOCK);
          gnutls_priority_set(c.session, load.priority);
          gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, load.creds);
          gnutls_session_set_verify_cert(c.session, "127.0.0.1", 0);
          gnutls_transport_set_int(c.session, c.fd);
        }
        int rc = gnutls_handshake(c.session);
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return;
        if (rc < 0) closeExchange(c);
        c.step = rc < 0 ? Step::kReceiving : Step::kSending;
        break;
      }
      case Step::kSending: {
        ssize_t n = gnutls_record_send(c.session, c.request.data() + c.sent, c.request.size() - c.sent);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return;
        if (n < 0) {
          closeExchange(c);
          c.step = Step::kReceiving;
          break;
        }
        c.sent += static_cast<size_t>(n);
        if (c.sent == c.request.size()) c.step = Step::kReceiving;
        break;
      }
      case Step::kReceiving: {
        if (c.session) {
          char buf[16384];
          ssize_t n = gnutls_record_recv(c.session, buf, sizeof buf);
          if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) return;
          if (n > 0) {
            c.reply.append(buf, static_cast<size_t>(n));
            break;
          }
          closeExchange(c);  // the end of the reply (the request asked the server to close)
        }
        Answer answer = answerOf(c.reply);
        if (!c.ingest) {
          startIngest(c, load, epfd, answer);
          break;
        }
        if (answer.status == 0) ++load.failed;
        else if (answer.status == 200) ++load.accepted;
        else ++load.refused;
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.t0).count());
        c.step = Step::kIdle;
        break;
      }
    }
  }
}

// One loop: `clients` clients on one epoll, until every one of them has
// finished its last upload after the deadline (or a minute more has passed).
std::vector<double> runLoop(Load& load, int clients) {
  std::vector<double> latencies;
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> fleet(static_cast<size_t>(clients));
  for (auto& c : fleet) drive(c, load, epfd, latencies);
  auto give_up = load.deadline + 60s;
  epoll_event events[64];
  while (std::any_of(fleet.begin(), fleet.end(), [](const Client& c) { return c.step != Client::Step::kDone; }) &&
         Clock::now() < give_up) {
    int n = epoll_wait(epfd, events, 64, 1000);
    for (int i = 0; i < n; ++i) drive(*static_cast<Client*>(events[i].data.ptr), load, epfd, latencies);
  }
  for (auto& c : fleet) {
    if (c.step != Client::Step::kDone) ++load.failed;
    closeExchange(c);
  }
  close(epfd);
  return latencies;
}

// One exchange of a hostile client on a new TLS connection (blocking, with
// poll): sends `req` while reading, and stops once a whole reply has come
// (its head and Content-Length bytes of body), the connection ended, or
// `limit` passed. Returns what was read.
std::string hostileExchange(const Load& load, const std::string& req, Clock::time_point limit) {
  std::string reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(load.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_TICKETS);
  gnutls_priority_set(session, load.priority);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, load.creds);
  gnutls_session_set_verify_cert(session, "127.0.0.1", 0);
  gnutls_transport_set_int(session, fd);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = gnutls_handshake(session);
  size_t sent = 0;
  auto whole = [&] {
    size_t head = reply.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    std::string lower = toLower(reply.substr(0, head));
    size_t cl = lower.find("\r\ncontent-length:");
    size_t length = cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
    return reply.size() >= head + 4 + length;
  };
  bool open = rc >= 0;
  while (open && !whole() && Clock::now() < limit) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < req.size() ? POLLOUT : 0)), 0};
    bool pending = gnutls_record_check_pending(session) > 0;
    if (!pending && poll(&p, 1, 1000) <= 0) continue;
    if (pending || (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[16384];
      ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
      else if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) open = false;
      continue;
    }
    if (p.revents & POLLOUT) {
      size_t chunk = std::min<size_t>(req.size() - sent, 16384);
      ssize_t n = gnutls_record_send(session, req.data() + sent, chunk);
      if (n > 0) sent += static_cast<size_t>(n);
      else if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) open = false;
    }
  }
  gnutls_deinit(session);
  close(fd);
  return reply;
}

// What the hostile clients were answered, by status.
struct Tally {
  std::mutex mu;
  std::map<int, long> by_status;
  void add(int status) {
    std::lock_guard<std::mutex> lock(mu);
    ++by_status[status];
  }
};

// A guesser: the sign-in form fetched, then posted back with its CSRF token
// and cookie and a wrong password, again and again.
void guess(const Load& load, const std::string& email, int who, Tally& tally) {
  long n = 0;
  while (Clock::now() < load.deadline) {
    auto limit = load.deadline + 10s;
    Answer form = answerOf(hostileExchange(
        load, request("GET", "/tvx/signin", {{"User-Agent", "Mozilla/5.0"}}, ""), limit));
    std::string csrf;
    size_t at = form.body.find("name=\"csrf\" value=\"");
    if (at != std::string::npos) {
      at += 20;
      csrf = form.body.substr(at, form.body.find('"', at) - at);
    }
    if (form.status != 200 || csrf.empty()) {
      tally.add(form.status == 200 ? 0 : form.status);
      continue;
    }
    std::string body = "csrf=" + csrf + "&email=" + email + "&password=guess-" + std::to_string(who) + "-" +
                       std::to_string(n++) + "-not-it";
    Answer a = answerOf(hostileExchange(
        load,
        request("POST", "/tvx/signin",
                {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Cookie", "__Host-vardell-signin=" + csrf},
                 {"User-Agent", "Mozilla/5.0"}},
                body),
        limit));
    tally.add(a.status);
  }
}

// A streamer: 8 MB bodies to the ingest route under a bearer token that no
// agent holds.
void stream(const Load& load, const std::string& body, int who, Tally& tally) {
  std::string token = "bogus" + std::to_string(who) + std::string(38, 'x');
  while (Clock::now() < load.deadline) {
    HttpHeaders headers = {{"Content-Type", "application/octet-stream"},
                           {kHeaderAuthorization, kBearerPrefix + token},
                           {kHeaderEncrypted, kEnvelopeLabel},
                           {kHeaderOriginalSize, "100000"},  // a size the service would take
                           {kHeaderFrequency, "03m"},
                           {kHeaderServerId, load.fleet[0].server_id_ext},
                           {kHeaderCollectorId, load.collector_id}};
    tally.add(answerOf(hostileExchange(load, request("POST", kIngestPath, headers, body), load.deadline + 10s))
                  .status);
  }
}

// utime + stime of one process, in seconds (0 when it is gone).
double cpuSeconds(const std::string& pid) {
  auto stat = readWholeFile("/proc/" + pid + "/stat");
  if (!stat) return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < stat->size()) {
    size_t sp = stat->find(' ', at);
    f.push_back(stat->substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of every process named "postgres"; with VARDELL_BENCH_DB set,
// only of the backends serving that database (their process title names
// it), so that other users of a shared cluster are not counted.
double postgresCpuSeconds() {
  double total = 0;
  const char* only = std::getenv("VARDELL_BENCH_DB");
  std::string mark = only ? std::string(" ") + only + " " : "";
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string pid = e->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    auto comm = readWholeFile("/proc/" + pid + "/comm");
    if (!comm || *comm != "postgres\n") continue;
    if (!mark.empty()) {
      auto title = readWholeFile("/proc/" + pid + "/cmdline");
      if (!title || title->find(mark) == std::string::npos) continue;
    }
    total += cpuSeconds(pid);
  }
  closedir(d);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 11) {
    std::fprintf(stderr, "usage: vardell_central_load HOST:PORT PASSPHRASE PAYLOAD SERVERS SECONDS CLIENTS SERVICE_PID "
                         "[GUESSERS STREAMERS EMAIL]\n");
    return 2;
  }
  std::string base = std::string("https://") + argv[1];
  Load load;
  load.key = *envelopeKey(argv[2]);
  auto payload = readWholeFile(argv[3]);
  if (!payload || !payload->starts_with("#AALL")) {
    std::fprintf(stderr, "payload file unreadable or not a payload\n");
    return 1;
  }
  load.payload = *payload;
  int servers = std::stoi(argv[4]), seconds = std::stoi(argv[5]), clients = std::stoi(argv[6]);
  load.header_end = load.payload.find('\n') + 1;

  std::vector<RegisterResult>& fleet = load.fleet;
  fleet.resize(static_cast<size_t>(servers));
  for (int i = 0; i < servers; ++i) {
    RegisterRequest req{"bench-host-" + std::to_string(i), "10.1.0.1", "Debian GNU/Linux 12", "15.4",
                        "", "", "", {{"cpu_cores", "4"}}};
    char fp[17];
    std::snprintf(fp, sizeof fp, "%016x", i + 1);
    req.fingerprint = fp;
    HttpExchange ex = httpExchange("POST", base + kRegisterPath, {{"Content-Type", "application/json"}},
                                   registerRequestJson(req).dump(), 10s);
    auto r = decodeRegisterResult(ex.reply.body);
    if (ex.reply.status != 200 || !r) {
      std::fprintf(stderr, "registration %d failed: %ld %s\n", i, ex.reply.status, ex.error.c_str());
      return 1;
    }
    fleet[i] = *r;
  }

  load.port = std::stoi(std::string(argv[1]).substr(std::string(argv[1]).rfind(':') + 1));
  // The CA is read once; each connection is still a new session with a
  // full handshake (tickets refused, nothing resumed).
  gnutls_global_init();
  gnutls_certificate_credentials_t& creds = load.creds;
  gnutls_certificate_allocate_credentials(&creds);
  const char* ca = getenv("SSL_CERT_FILE");
  if (!ca || gnutls_certificate_set_x509_trust_file(creds, ca, GNUTLS_X509_FMT_PEM) <= 0) {
    std::fprintf(stderr, "SSL_CERT_FILE must name the service's CA\n");
    return 1;
  }
  gnutls_priority_t& priority = load.priority;
  // One key share (X25519), as the agent's OpenSSL client offers: GnuTLS by
  // default also makes a P-256 one that the service never uses.
  if (gnutls_priority_init(&priority, "NORMAL:-GROUP-ALL:+GROUP-X25519", nullptr) < 0) {
    std::fprintf(stderr, "TLS priority string refused\n");
    return 1;
  }

  // Envelopes are sealed before the window, so the generator's compression
  // and encryption do not take CPU from what it measures; each one is still
  // distinct (one value line) and freshly sealed. Enough for 700 uploads a
  // second; past them the workers seal as they go.
  std::vector<Sealed>& sealed = load.sealed;
  sealed.resize(static_cast<size_t>(seconds) * 700);
  {
    std::vector<std::thread> sealers;
    unsigned n_sealers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n_sealers; ++t) {
      sealers.emplace_back([&, t] {
        for (size_t i = t; i < sealed.size(); i += n_sealers) sealed[i] = sealOne(load.payload, load.header_end, static_cast<long>(i), load.key);
      });
    }
    for (auto& t : sealers) t.join();
  }
  load.collector_id = load.payload.substr(1, load.header_end - 2);

  // The hostile clients, for the same window.
  int guessers = argc == 11 ? std::stoi(argv[8]) : 0, streamers = argc == 11 ? std::stoi(argv[9]) : 0;
  std::string email = argc == 11 ? argv[10] : "";
  Tally signins, streams;
  std::string junk(8'000'000, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(junk.data()), static_cast<int>(junk.size()));
  // As a browser sends the form.
  for (size_t at; (at = email.find('@')) != std::string::npos;) email.replace(at, 1, "%40");
  std::string service_pid = argv[7];
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double service0 = cpuSeconds(service_pid), pg0 = postgresCpuSeconds();
  auto start = Clock::now();
  load.deadline = start + std::chrono::seconds(seconds);
  // One loop per core, the clients dealt out between them.
  unsigned loops = std::max(1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(clients)));
  std::mutex mu;
  std::vector<double> latencies;
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < loops; ++i) {
    int mine = clients / static_cast<int>(loops) + (static_cast<int>(i) < clients % static_cast<int>(loops) ? 1 : 0);
    pool.emplace_back([&, mine] {
      auto got = runLoop(load, mine);
      std::lock_guard<std::mutex> lock(mu);
      latencies.insert(latencies.end(), got.begin(), got.end());
    });
  }
  std::vector<std::thread> hostile;
  for (int i = 0; i < guessers; ++i) hostile.emplace_back([&, i] { guess(load, email, i, signins); });
  for (int i = 0; i < streamers; ++i) hostile.emplace_back([&, i] { stream(load, junk, i, streams); });
  for (auto& t : pool) t.join();
  for (auto& t : hostile) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double service_cpu = cpuSeconds(service_pid) - service0, pg_cpu = postgresCpuSeconds() - pg0;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto secondsOf = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double own_cpu = secondsOf(after) - secondsOf(before);
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  std::printf("accepted %ld\nrefused %ld\nfailed %ld\nseconds %.1f\np50_ms %.1f\np99_ms %.1f\n"
              "service_cpu_s %.1f\npostgres_cpu_s %.1f\ngenerator_cpu_s %.1f\n",
              load.accepted.load(), load.refused.load(), load.failed.load(), elapsed, pct(0.50), pct(0.99),
              service_cpu, pg_cpu, own_cpu);
  for (const auto& [status, n] : signins.by_status) std::printf("signin_%d %ld\n", status, n);
  for (const auto& [status, n] : streams.by_status) std::printf("stream_%d %ld\n", status, n);
  return 0;
}
