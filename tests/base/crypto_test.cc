/*
 * Both digests must come out as lowercase hex, checked with the standard "abc" vectors.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

TEST(CryptoTest, KnownDigests) {
  EXPECT_EQ(md5Hex("abc").value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(sha256Hex("abc").value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
