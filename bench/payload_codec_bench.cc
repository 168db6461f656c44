// The stored form of payloads, for the storage benchmarks.
// Usage:
//   vardell_payload_codec levels PAYLOAD_FILE...
//     for each zstd level, the frame's size and the median time to make it
//     and to read it back per payload (what the service would spend if it
//     compressed the text itself instead of keeping the agent's frame)
//   vardell_payload_codec copy
//     rows of COPY's text format on stdin whose last column is a payload's
//     text (bytea, hex), the same on stdout with that column the frame the
//     agent sends (zstd at its best level), as the ingest stores it
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "central/store/payload_codec.h"

namespace {

// One zstd frame of `text` at `level` (with its content size), as the agent
// makes it at its best level.
Result<std::string> zstdFrame(std::string_view text, int level) {
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return fail("cannot allocate a zstd compression context");
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compressCCtx(cctx.get(), frame.data(), frame.size(), text.data(), text.size(), level);
  if (ZSTD_isError(n)) return fail(std::string("zstd: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

double medianMicros(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int levels(int argc, char** argv) {
  std::vector<std::string> texts;
  size_t total = 0;
  for (int i = 2; i < argc; ++i) {
    auto t = readWholeFile(argv[i]);
    if (!t) {
      fprintf(stderr, "%s\n", t.error().message.c_str());
      return 1;
    }
    total += t->size();
    texts.push_back(std::move(*t));
  }
  if (texts.empty()) return 2;
  printf("%zu payloads, %.0f B each on average\n", texts.size(), static_cast<double>(total) / texts.size());
  for (int level : {1, 3, 6, 9, 12, 15, 19, 22}) {
    std::vector<double> make, read;
    size_t bytes = 0;
    for (int round = 0; round < 15; ++round) {
      for (const std::string& t : texts) {
        auto start = std::chrono::steady_clock::now();
        auto frame = zstdFrame(t, level);
        auto made = std::chrono::steady_clock::now();
        auto back = payloadText("zstd", *frame, t.size());
        auto done = std::chrono::steady_clock::now();
        if (!frame || !back || *back != t) {
          fprintf(stderr, "level %d: no round trip\n", level);
          return 1;
        }
        make.push_back(std::chrono::duration<double, std::micro>(made - start).count());
        read.push_back(std::chrono::duration<double, std::micro>(done - made).count());
        if (round == 0) bytes += frame->size();
      }
    }
    printf("level %2d: %6.0f B per payload (%.2f of the text), compress %7.1f us, decompress %5.1f us (median)\n",
           level, static_cast<double>(bytes) / texts.size(), static_cast<double>(bytes) / total, medianMicros(make),
           medianMicros(read));
  }
  return 0;
}

int hexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

int copy() {
  static const char* kHex = "0123456789abcdef";
  std::string line, last_text, last_frame;
  while (std::getline(std::cin, line)) {
    size_t tab = line.rfind('\t');
    size_t at = tab == std::string::npos ? 0 : tab + 1;
    if (line.compare(at, 3, "\\\\x") != 0) {
      fprintf(stderr, "the last column is not bytea in hex\n");
      return 1;
    }
    std::string text;
    for (size_t i = at + 3; i + 1 < line.size(); i += 2) {
      text += static_cast<char>(hexDigit(line[i]) * 16 + hexDigit(line[i + 1]));
    }
    if (text != last_text) {  // the fleet's rows repeat one payload
      auto frame = zstdFrame(text, ZSTD_maxCLevel());
      if (!frame) {
        fprintf(stderr, "%s\n", frame.error().message.c_str());
        return 1;
      }
      last_text = text;
      last_frame = *frame;
    }
    std::string out = line.substr(0, at) + "\\\\x";
    for (unsigned char c : last_frame) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    out += '\n';
    fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "levels" && argc > 2) return levels(argc, argv);
  if (mode == "copy") return copy();
  fprintf(stderr, "usage: %s levels PAYLOAD_FILE... | copy\n", argv[0]);
  return 2;
}
