// Answers in gzip made of pieces deflated apart: the joined pieces are one
// gzip member that gzip itself reads back as the whole text, and which
// clients' Accept-Encoding values take gzip.
#include "central/http/gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "test_support.h"

namespace {

// Exposition-like lines, each different, `count` of them.
std::string lines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "pg_vardell_cpu_usage_user_ratio{server_id=\"srvB" + std::to_string(100000 + i) + "\",host=\"db" +
           std::to_string(i) + "\"} " + std::to_string(i * 0.37) + "\n";
  }
  return out;
}

std::string everyByte() {
  std::string out;
  for (int i = 0; i < 256 * 300; ++i) out += static_cast<char>((i * 131 + i / 256) & 0xff);
  return out;
}

TEST(Gzip, PiecesDeflatedApartAreOneMemberOfTheirJoinedText) {
  struct Case {
    const char* name;
    std::vector<std::string> head, tail;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one line", {"a 1\n"}, {}},
      {"a tail alone", {}, {"pg_vardell_central_up 1\n"}},
      {"empty pieces among others", {"", "x 1\n", "", "y 2\n"}, {""}},
      {"pieces larger than the window", {lines(3000), lines(10), lines(5000)}, {lines(7)}},
      {"every byte value", {everyByte(), "\n"}, {everyByte()}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces of one text go through one deflater, as a scrape's do; the
    // tail through another, as each answer's own part does.
    Deflater deflater(1), other(6);
    DeflatedText head, tail;
    std::string want;
    for (const std::string& p : c.head) {
      DeflatedText piece;
      deflater.append(piece, p);
      appendDeflated(head, piece);
      want += p;
    }
    for (const std::string& p : c.tail) {
      other.append(tail, p);
      want += p;
    }
    EXPECT_EQ(head.plain_size + tail.plain_size, want.size());
    std::string member = gzipMember(head, tail);
    auto back = gunzip(member);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(*back == want);
    // gzip itself: the CRC and length of the trailer are checked too.
    writeTestFile(dir.file("t.gz"), member);
    auto unpacked = runProgram({"gzip", "-dc", dir.file("t.gz")});
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
    EXPECT_TRUE(*unpacked == want);
  }
}

TEST(Gzip, AMemberCutShortOrWithBytesAfterItIsRefused) {
  Deflater deflater(6);
  DeflatedText text;
  deflater.append(text, lines(100));
  std::string member = gzipMember(text);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"cut in its blocks", member.substr(0, member.size() / 2), "gunzip: truncated member"},
      {"without its trailer", member.substr(0, member.size() - 8), "gunzip: truncated member"},
      {"a wrong CRC", member.substr(0, member.size() - 8) + std::string(8, '\x01'), "gunzip: incorrect data check"},
      {"bytes after it", member + "x", "gunzip: bytes after the member"},
  };
  for (const Case& c : cases) {
    auto back = gunzip(c.bytes);
    ASSERT_FALSE(back.has_value()) << c.name;
    EXPECT_EQ(back.error().message, c.error) << c.name;
  }
}

TEST(Gzip, AcceptEncodingValuesThatTakeGzip) {
  struct Case {
    const char* value;
    bool takes;
  };
  const Case cases[] = {
      {"gzip", true},
      {"gzip, deflate", true},          // Prometheus, Go's client
      {"deflate, gzip, br, zstd", true},  // curl --compressed
      {"GZIP", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {" gzip ; q=0.001", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*, gzip;q=0", false},
      {"*;q=0", false},
      {"gzipped", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptsGzip(c.value), c.takes) << "\"" << c.value << "\"";
}

}  // namespace
