#include "central/http/gzip.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

namespace {

// A member's fixed header: deflate, no name or comment, no time, Unix.
constexpr unsigned char kHeader[] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
// An empty last block (fixed Huffman codes, only the end-of-block code).
constexpr unsigned char kLastBlock[] = {0x03, 0x00};

void putLittleEndian32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct Deflater::Stream {
  z_stream z{};
  bool ready = false;
};

Deflater::Deflater(int level) : stream_(std::make_unique<Stream>()) {
  // Raw deflate (no zlib wrapper): the gzip header and trailer are written
  // once for the joined pieces.
  stream_->ready = deflateInit2(&stream_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (stream_->ready) deflateEnd(&stream_->z);
}

void Deflater::append(DeflatedText& to, std::string_view plain) {
  if (plain.empty()) return;
  z_stream& z = stream_->z;
  if (!stream_->ready) {
    // Without zlib's memory: the piece in stored blocks, as a sync flush
    // ends one (each at most 65535 bytes: type 0, then LEN and NLEN).
    for (size_t at = 0; at < plain.size(); at += 65535) {
      size_t n = std::min<size_t>(65535, plain.size() - at);
      to.blocks += '\0';
      to.blocks += static_cast<char>(n & 0xff);
      to.blocks += static_cast<char>(n >> 8);
      to.blocks += static_cast<char>(~n & 0xff);
      to.blocks += static_cast<char>((~n >> 8) & 0xff);
      to.blocks.append(plain.substr(at, n));
    }
  } else {
    // An empty dictionary for every piece: it must not refer back into
    // whatever precedes it where it ends up.
    deflateReset(&z);
    size_t at = 0;
    while (at < plain.size()) {
      size_t n = std::min<size_t>(plain.size() - at, std::numeric_limits<uInt>::max() / 2);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data() + at));
      z.avail_in = static_cast<uInt>(n);
      int flush = at + n == plain.size() ? Z_SYNC_FLUSH : Z_NO_FLUSH;
      do {
        size_t old = to.blocks.size();
        size_t room = deflateBound(&z, z.avail_in) + 64;
        to.blocks.resize(old + room);
        z.next_out = reinterpret_cast<Bytef*>(to.blocks.data() + old);
        z.avail_out = static_cast<uInt>(room);
        deflate(&z, flush);  // Z_OK, or Z_BUF_ERROR when nothing was left to do
        to.blocks.resize(old + room - z.avail_out);
      } while (z.avail_out == 0 || z.avail_in > 0);
      at += n;
    }
  }
  uint32_t crc = 0;
  for (size_t at = 0; at < plain.size();) {
    size_t n = std::min<size_t>(plain.size() - at, std::numeric_limits<uInt>::max() / 2);
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(plain.data() + at), static_cast<uInt>(n)));
    at += n;
  }
  to.crc = static_cast<uint32_t>(crc32_combine(to.crc, crc, static_cast<z_off_t>(plain.size())));
  to.plain_size += plain.size();
}

void appendDeflated(DeflatedText& to, const DeflatedText& more) {
  to.blocks += more.blocks;
  to.crc = static_cast<uint32_t>(crc32_combine(to.crc, more.crc, static_cast<z_off_t>(more.plain_size)));
  to.plain_size += more.plain_size;
}

std::string gzipMember(const DeflatedText& head, const DeflatedText& tail) {
  std::string out;
  out.reserve(sizeof kHeader + head.blocks.size() + tail.blocks.size() + sizeof kLastBlock + 8);
  out.append(reinterpret_cast<const char*>(kHeader), sizeof kHeader);
  out += head.blocks;
  out += tail.blocks;
  out.append(reinterpret_cast<const char*>(kLastBlock), sizeof kLastBlock);
  putLittleEndian32(out, static_cast<uint32_t>(crc32_combine(head.crc, tail.crc, static_cast<z_off_t>(tail.plain_size))));
  putLittleEndian32(out, static_cast<uint32_t>(head.plain_size + tail.plain_size));  // modulo 2^32, as gzip has it
  return out;
}

Result<std::string> gunzip(std::string_view member) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return fail("gunzip: zlib has no memory");
  std::string out;
  if (member.size() >= 18) {
    // The trailer's length (modulo 2^32) as the first guess of the size.
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<unsigned char>(member[member.size() - 4 + i])) << (8 * i);
    // (no more than deflate can pack into the member's bytes, should its
    // trailer be wrong)
    out.reserve(std::min<size_t>(size, member.size() * 1032) + (1 << 16));
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(member.size(), std::numeric_limits<uInt>::max()));
  int rc = Z_OK;
  while (rc == Z_OK) {
    size_t old = out.size();
    size_t room = out.capacity() - old >= 4096 ? out.capacity() - old : std::max<size_t>(old, 1 << 16);
    out.resize(old + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(std::min<size_t>(room, std::numeric_limits<uInt>::max()));
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(old + (room - z.avail_out));
  }
  bool whole = rc == Z_STREAM_END && z.avail_in == 0 && member.size() <= std::numeric_limits<uInt>::max();
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(std::string("gunzip: ") + (z.msg ? z.msg : "truncated member"));
  if (!whole) return fail("gunzip: bytes after the member");
  return out;
}

bool acceptsGzip(std::string_view accept_encoding) {
  // -1: not named; otherwise whether its weight is above zero.
  int gzip = -1, any = -1;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trimmed(item.substr(0, semi));
    bool wanted = true;
    while (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      semi = params.find(';');
      std::string_view param = trimmed(params.substr(0, semi));
      item = params;
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = trimmed(param.substr(2));
        // A weight of zero ("0", "0.0", "0.000") refuses the coding.
        wanted = !(!q.empty() && q[0] == '0' && q.find_first_not_of("0.") == std::string_view::npos);
      }
    }
    auto is = [coding](std::string_view name) {
      return coding.size() == name.size() && strncasecmp(coding.data(), name.data(), name.size()) == 0;
    };
    if (is("gzip") || is("x-gzip")) gzip = wanted;
    else if (coding == "*") any = wanted;
  }
  return gzip >= 0 ? gzip == 1 : any == 1;
}
