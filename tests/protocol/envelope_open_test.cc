// Opening envelopes the way the central service does: whatever was sealed
// opens to the same bytes, and every damaged or hostile envelope is refused.
#include "protocol/envelope.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace {

// Each call derives the key anew, so sealing and opening share nothing but the passphrase.
EnvelopeKey key(const std::string& passphrase = "open-test-passphrase-of-35-chars-xy") {
  auto k = envelopeKey(passphrase);
  EXPECT_TRUE(k) << k.error().message;
  return *k;
}

}  // namespace

TEST(EnvelopeOpenTest, OpensWhatWasSealed) {
  // An empty payload, a short one, and one of 300,003 bytes (ñ takes two in UTF-8), all below the
  // cap of 1,048,576.
  for (const std::string& payload : {std::string(), std::string("#AALL\nX|1|0.001\n"),
                                     std::string(300000, 'q') + "ñ\n"}) {
    auto sealed = sealEnvelope(payload, key());
    ASSERT_TRUE(sealed) << sealed.error().message;
    auto opened = openEnvelope(*sealed, key(), 1 << 20);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, payload);
  }
}

TEST(EnvelopeOpenTest, RefusesDamagedEnvelopes) {
  auto sealed = sealEnvelope("#AALL\nX|1|0.001\n", key());
  ASSERT_TRUE(sealed);
  std::string raw = *base64Decode(*sealed);
  std::string flipped = raw;
  // The bit is flipped in the decoded bytes and the result encoded again, so the text is still
  // valid Base64 and the damage is left for authentication to find.
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  struct Case {
    std::string text;
    std::string error;
  };
  // Cutting three characters leaves a length that is no multiple of four. The later cases decode
  // well and fail at the length check and at authentication.
  const Case cases[] = {
      {sealed->substr(0, sealed->size() - 3), "envelope is not standard Base64"},
      {"@@@@", "envelope is not standard Base64"},
      {base64Encode("short"), "envelope is too short"},
      {base64Encode(flipped), "envelope does not authenticate under the shared key"},
  };
  for (const Case& c : cases) {
    auto opened = openEnvelope(c.text, key(), 1 << 20);
    ASSERT_FALSE(opened) << c.error;
    EXPECT_EQ(opened.error().message, c.error);
  }
  // A wrong key gives the same message as damaged bytes.
  auto other = openEnvelope(*sealed, key("another-passphrase-of-thirty-five-c"), 1 << 20);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "envelope does not authenticate under the shared key");
}

TEST(EnvelopeOpenTest, RefusesAFrameThatExpandsPastTheCap) {
  // 64 MiB of zeros compress to a few kilobytes.
  std::string big(64 << 20, '\0');
  auto sealed = sealEnvelope(big, key());
  ASSERT_TRUE(sealed);
  // The sealed text is small, so the refusal below comes from the expanded size: 67,108,864 bytes
  // against a cap of 8,388,608.
  EXPECT_LT(sealed->size(), 100000u);
  auto opened = openEnvelope(*sealed, key(), 8 << 20);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "payload expands past 8388608 bytes");
}

TEST(Base64DecodeTest, StrictStandardForm) {
  EXPECT_EQ(base64Decode(""), "");
  EXPECT_EQ(base64Decode("Zg=="), "f");
  EXPECT_EQ(base64Decode("Zm8="), "fo");
  EXPECT_EQ(base64Decode("+//+"), "\xfb\xff\xfe");
  // Besides bad padding and foreign characters, the list has unused bits that are not zero: the h
  // in "Zh==" is 33, binary 100001, and its low four bits belong to no byte.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "====", "Zm=v", "Zg==Zg==", "Zm 9v", "-__-", "Zm9v\n"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  // The lengths run 0, 37, 74 and on to 222; as 37 leaves 1 when divided by 3, they cover all
  // three padding forms.
  for (size_t n = 0; n <= every_byte.size(); n += 37) {
    EXPECT_EQ(base64Decode(base64Encode(every_byte.substr(0, n))), every_byte.substr(0, n)) << n;
  }
}
