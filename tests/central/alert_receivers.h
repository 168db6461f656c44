/*
 * Starts notification receivers as child processes and lets a test steer and inspect them through
 * files in a temporary directory or over HTTP. Each constructor returns only once its receiver is
 * ready and throws with the receiver's log otherwise, so a finished object can be used at once.
 * The script's receivers report their port in a file and leave each message as a file, while
 * Alertmanager is given a port and asked for its alerts. Destroying the object kills the process
 * before its directory goes.
 */
#pragma once
// Real receivers of the service's notifications on loopback, each a process
// of its own: Debian's Alertmanager, a webhook receiver and an SMTP server
// (aiosmtpd), both of the latter from tests/central/alert_receivers.py.

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "test_support.h"

// Polls `done` every 100 ms for up to `limit`; true once it holds.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a limit of zero still tests once.
  return done();
}

// A child process with its output in files, killed at the end.
class BackgroundProcess {
 public:
  // The program must be given by its full path, because execv does not search PATH. A failed start
  // is not reported here; callers notice it when the receiver never becomes ready.
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(o, 1);
      dup2(o, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only if execv failed. _exit skips the exit handlers and stream buffers copied from
      // the test process, which would otherwise run or be written twice.
      _exit(127);
    }
  }
  ~BackgroundProcess() {
    // After a failed fork the id is -1, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    // Collects the child so that no zombie stays behind and it has really ended before its
    // directory is removed.
    waitpid(pid_, &status, 0);
  }
  // A copy would kill and wait for the same process id a second time, when it may already belong
  // to another process.
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

inline std::string alertReceiversScript() { return builtSourceDir() + "/tests/central/alert_receivers.py"; }

// The files of `dir` ending in `ext`, in name order.
inline std::vector<std::string> filesEndingIn(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().string().ends_with(ext)) out.push_back(e.path().string());
  }
  // A directory is read in no set order; the receivers' "oldest first" rests on this sort and on
  // file names that sort by arrival.
  std::sort(out.begin(), out.end());
  return out;
}

// A receiver of alert_receivers.py: `kind` is "webhook" or "smtp".
class ScriptReceiver {
 public:
  // If this throws, the members already built are destroyed, so the child is killed even though
  // the receiver never came to exist.
  explicit ScriptReceiver(const std::string& kind, const std::vector<std::string>& more = {})
      : process_(argvOf(kind, dir_.path, more), dir_.file("log")) {
    if (!waitUntil([&] { return std::filesystem::exists(dir_.file("port")); }, std::chrono::seconds(20))) {
      throw std::runtime_error(kind + " receiver did not start: " + readTestFile(dir_.file("log")));
    }
    port_ = std::stoi(readTestFile(dir_.file("port")));
  }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }

 private:
  // Static because it runs while the members are still being initialised, before there is a
  // complete object to use.
  static std::vector<std::string> argvOf(const std::string& kind, const std::string& dir,
                                         const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"/usr/bin/python3", alertReceiversScript(), kind, dir};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

 protected:
  // The order of these members matters: the directory must exist before the process that is given
  // its path, and it is destroyed after it.
  TempDir dir_;
  BackgroundProcess process_;
  int port_ = 0;
};

class WebhookReceiver : public ScriptReceiver {
 public:
  WebhookReceiver() : ScriptReceiver("webhook") {}
  // Over TLS with this certificate and key.
  WebhookReceiver(const std::string& cert, const std::string& key)
      : ScriptReceiver("webhook", {cert, key}), tls_(true) {}
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/hook";
  }
  void setSecret(const std::string& s) { writeTestFile(dir_.file("secret"), s + "\n"); }
  void setFailing(bool failing) {
    if (failing) {
      // The file's presence alone is the switch, so it stays empty; removing it when it is absent
      // is no error.
      writeTestFile(dir_.file("fail"), "");
    } else {
      std::filesystem::remove(dir_.file("fail"));
    }
  }
  // Every POST received, oldest first.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    for (const std::string& f : filesEndingIn(dir_.path, ".json")) out.push_back(nlohmann::json::parse(readTestFile(f)));
    return out;
  }

 private:
  bool tls_ = false;
};

class SmtpReceiver : public ScriptReceiver {
 public:
  SmtpReceiver() : ScriptReceiver("smtp") {}
  std::string url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& f : filesEndingIn(dir_.path, ".eml")) out.push_back(readTestFile(f));
    return out;
  }
};

// A loopback port nobody holds at this moment.
inline int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Port 0 in the bind let the kernel choose, so the number is read back here. Once the socket is
  // closed another process may take the port.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Debian's prometheus-alertmanager on a loopback port, clustering off,
// routing everything to a receiver that sends nothing.
class AlertmanagerProcess {
 public:
  // Tries up to five ports, since one found free can be taken before Alertmanager binds it. Each
  // attempt waits about 15 seconds at most, and storing the new process kills the one from the
  // attempt before.
  AlertmanagerProcess() {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freeLoopbackPort();
      writeTestFile(dir_.file("alertmanager.yml"),
                    "route:\n  receiver: quiet\n  group_by: ['alertname']\nreceivers:\n  - name: quiet\n");
      process_ = std::make_unique<BackgroundProcess>(
          std::vector<std::string>{"/usr/bin/prometheus-alertmanager", "--config.file=" + dir_.file("alertmanager.yml"),
                                   "--storage.path=" + dir_.file("data"),
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                   "--cluster.listen-address="},
          dir_.file("log"));
      ready_ = waitUntil(
          [&] { return httpExchange("GET", url() + "/-/ready", {}, "", std::chrono::seconds(2)).reply.status == 200; },
          std::chrono::seconds(15));
    }
    if (!ready_) throw std::runtime_error("alertmanager did not start: " + readTestFile(dir_.file("log")));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The alerts it holds (GET /api/v2/alerts).
  nlohmann::json alerts() const {
    HttpExchange e = httpExchange("GET", url() + "/api/v2/alerts", {}, "", std::chrono::seconds(5));
    // An answer that is not a JSON array gives an empty list instead of an exception, so polling
    // can go on; an empty result alone does not prove that Alertmanager answered.
    auto j = nlohmann::json::parse(e.reply.body, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
  }

 private:
  // Declared before the process so that it outlives it: Alertmanager keeps its data and log in
  // here.
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  bool ready_ = false;
};
