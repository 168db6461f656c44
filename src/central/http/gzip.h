#pragma once
// Answers in the gzip content coding, made of pieces deflated apart. Each
// piece starts from an empty dictionary and ends on a byte boundary (a sync
// flush, never a last block), so pieces made at different times, in any
// number, join end to end into one deflate stream; a gzip member is that
// stream, one empty last block, and the whole text's CRC-32 and length,
// which combine piece by piece. So a large answer is compressed while it is
// made, never held as plain text whole, and an answer kept for many clients
// can take a last piece of its own for each.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

// Deflate blocks of a text (none of them the last one), with what its gzip
// trailer needs.
struct DeflatedText {
  std::string blocks;
  uint32_t crc = 0;  // CRC-32 of the plain text
  uint64_t plain_size = 0;
};

class Deflater {
 public:
  // zlib's levels, 1 (fastest) to 9.
  explicit Deflater(int level);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Adds `plain` at the end of `to`, as a piece of its own.
  void append(DeflatedText& to, std::string_view plain);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Adds `more` at the end of `to`.
void appendDeflated(DeflatedText& to, const DeflatedText& more);

// `head` then `tail` as one gzip member.
std::string gzipMember(const DeflatedText& head, const DeflatedText& tail = {});

// The text of a gzip member (one, checked against its trailer).
Result<std::string> gunzip(std::string_view member);

// Whether an Accept-Encoding value takes gzip: named (or "*") with no q=0.
bool acceptsGzip(std::string_view accept_encoding);
