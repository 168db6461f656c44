/*
 * Encodes and strictly decodes Base64. Both encoders share encodeWith and differ only in alphabet
 * and padding, while the decoder accepts just the padded standard form. Decoding handles all but
 * the last four characters in a plain loop, then treats the last quad apart because only it may
 * hold padding.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeWith(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The unsigned cast keeps bytes above 0x7F from being sign-extended into the neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // "Ma" is 0x4D 0x61, so v is 0x4D6100 and the six-bit groups 19, 22 and 4 give "TWE", plus "="
    // when padding.
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view data) {
  return encodeWith(data, kAlphabet, true);
}

std::string base64UrlEncodeNoPad(std::string_view data) {
  return encodeWith(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // A table lookup per character: every upload the central service takes
  // passes its whole envelope through here.
  static constexpr auto kValue = [] {
    std::array<int8_t, 256> t{};
    // "=" keeps -1 as well, so padding anywhere but the end is rejected like any foreign
    // character.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Four characters to 24 bits; false when one is outside the alphabet.
  auto quad = [](const char* q, unsigned& bits) {
    int a = kValue[static_cast<unsigned char>(q[0])], b = kValue[static_cast<unsigned char>(q[1])],
        c = kValue[static_cast<unsigned char>(q[2])], d = kValue[static_cast<unsigned char>(q[3])];
    bits = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    // A -1 sets the sign bit of the combined value, so one test covers all four; bits is
    // meaningless when this is false.
    return (a | b | c | d) >= 0;
  };
  // Must come before the lines below, which read the last characters and subtract four from the
  // size.
  if (text.empty()) return std::string();
  size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3 - pad, '\0');
  char* to = out.data();
  size_t whole = text.size() - 4;  // the last quad may carry padding
  unsigned bits = 0;
  for (size_t i = 0; i < whole; i += 4) {
    if (!quad(text.data() + i, bits)) return std::nullopt;
    to[0] = static_cast<char>(bits >> 16);
    to[1] = static_cast<char>(bits >> 8);
    to[2] = static_cast<char>(bits);
    to += 3;
  }
  char last[4] = {text[whole], text[whole + 1], text[whole + 2], text[whole + 3]};
  // "A" has value zero, so the padded quad decodes like a full one. "TWE=" becomes "TWEA", or
  // 0x4D6100, and passes the check below; "TWF=" gives 0x4D6140, whose low byte is not zero, and
  // is refused.
  for (size_t k = 4 - pad; k < 4; ++k) last[k] = 'A';
  if (!quad(last, bits)) return std::nullopt;
  // Padding stands for zero bits: anything else is not the one encoding.
  if ((pad == 2 && (bits & 0xffff) != 0) || (pad == 1 && (bits & 0xff) != 0)) return std::nullopt;
  to[0] = static_cast<char>(bits >> 16);
  if (pad < 2) to[1] = static_cast<char>(bits >> 8);
  if (pad < 1) to[2] = static_cast<char>(bits);
  return out;
}
