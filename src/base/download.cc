/*
 * Streams an HTTP reply into a file with libcurl. httpDownloadToFile sets up the transfer, and
 * writeBody receives the pieces and records in a shared Sink why it stopped. After the transfer
 * the Sink is examined before curl's own code, since a stop made by writeBody reaches curl only as
 * a generic write error.
 */
#include "base/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/http_client.h"

namespace {

// Where the body goes; the file is opened only once a 200 reply starts.
struct Sink {
  CURL* curl = nullptr;
  std::string path;
  uint64_t max_bytes = 0;
  uint64_t written = 0;
  int fd = -1;
  long status = 0;
  bool too_large = false;
  std::string write_error;

  // Closes the file on the early error returns; fd is -1 when there is nothing to close.
  ~Sink() {
    if (fd >= 0) close(fd);
  }

  bool open() {
    auto created = createFreshFile(path, 0666);
    if (!created) {
      write_error = created.error().message;
      return false;
    }
    fd = *created;
    return true;
  }
};

// Returning fewer bytes than were offered makes libcurl abort the transfer, so each 0 below is a
// deliberate stop whose cause is left in the Sink.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  Sink& sink = *static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink.fd < 0) {
    curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.status);
    if (sink.status != 200) return 0;  // stop: nothing of a refused reply is kept
    if (!sink.open()) return 0;
  }
  // Checked before writing, so the file never grows past the limit: with a limit of 100 and 90
  // written, a piece of 20 is refused whole and the file stays at 90.
  if (sink.written + n > sink.max_bytes) {
    sink.too_large = true;
    return 0;
  }
  if (Status w = writeAll(sink.fd, sink.path, {data, n}); !w) {
    sink.write_error = w.error().message;
    return 0;
  }
  sink.written += n;
  return n;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Status httpDownloadToFile(const std::string& url, const std::string& path,
                          std::chrono::milliseconds time_limit, uint64_t max_bytes) {
  // A function-local static is initialised once, on the first call, even when threads race to it.
  static CurlGlobal global;  // curl_global_init must run once per process
  if (std::string key = unsetSettingOf(url); !key.empty()) {
    return fail(fmt::format("Get \"{}\": address not configured: set {} in pg_vardell.conf", url,
                            key));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("http: cannot create client");
  CURL* h = curl.get();
  Sink sink;
  sink.curl = h;
  sink.path = path;
  sink.max_bytes = max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  OptionSetter set{h};
  std::string no_proxy;
  setCommonClientOptions(set, url, time_limit, errbuf, no_proxy);
  // Release links commonly redirect to a storage host; never from https to http.
  set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L);
  set(CURLOPT_MAXREDIRS, "MAXREDIRS", 10L);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR",
      url.starts_with("https:") ? "https" : "http,https");
  set(CURLOPT_MAXFILESIZE_LARGE, "MAXFILESIZE_LARGE", static_cast<curl_off_t>(max_bytes));
  set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", writeBody);
  set(CURLOPT_WRITEDATA, "WRITEDATA", &sink);
  if (set.first_error != CURLE_OK) {
    return fail(fmt::format("Get \"{}\": cannot set option {}: {}", url, set.failed_option,
                            curl_easy_strerror(set.first_error)));
  }

  CURLcode rc = curl_easy_perform(h);
  // Read again here because writeBody never runs for a reply without a body, such as an empty 404.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &sink.status);
  // curl refuses a size announced above the limit by itself; too_large covers bodies whose length
  // was not known beforehand.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("Get \"{}\": download exceeds {} bytes", url, max_bytes));
  }
  if (!sink.write_error.empty()) return fail(sink.write_error);
  // Status 0 means no reply arrived, which the curl code below explains better.
  if (sink.status != 0 && sink.status != 200) return fail(fmt::format("HTTP {}", sink.status));
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return fail(fmt::format("Get \"{}\": {}", url, reason));
  }
  if (sink.fd < 0 && !sink.open()) return fail(sink.write_error);  // an empty body
  // A delayed write error may surface only at close, so the result counts. fd is reset either way,
  // or the destructor would close the same number again.
  if (close(sink.fd) != 0) {
    sink.fd = -1;
    return fail(systemError("close", path, errno));
  }
  sink.fd = -1;
  return {};
}
