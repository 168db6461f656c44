// Envelopes opened by the fake central service's own code (Python's
// cryptography and zstandard), and their layout checked with OpenSSL's Base64.
#include "protocol/envelope.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include "agent/state.h"
#include "base/base64.h"
#include "base/http.h"
#include "fake_central.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

Settings withPassphrase(const std::string& p = kTestPassphrase) {
  Settings s;
  s.values[kPassphraseKey] = p;
  return s;
}

std::string decodeBase64(const std::string& text) {
  // EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
  // so the buffer takes the full size and the padding is cut afterwards: "Zg==" decodes to 3
  // bytes, less 2, leaving "f".
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "";
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string encodeBase64(const std::string& data) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but leaves out of its
  // returned length.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Posts an envelope to the fake and returns what it recorded.
RecordedRequest openAtFake(FakeCentral& fake, const std::string& envelope) {
  // Cleared first, so that the single request expected below is the one just posted.
  fake.clearRequests();
  auto reply = httpRequest("POST", fake.url("http", "/open"), {{"X-Encrypted", kEnvelopeLabel}},
                           envelope, 10s);
  EXPECT_TRUE(reply) << reply.error().message;
  auto reqs = fake.requests();
  EXPECT_EQ(reqs.size(), 1u);
  // A helper that returns a value cannot use ASSERT, so an empty record stands in when nothing
  // arrived and the index is not reached.
  return reqs.empty() ? RecordedRequest{} : reqs[0];
}

}  // namespace

TEST(Base64Test, BothAlphabets) {
  // The last input encodes to "+" and "/", the two characters that the URL alphabet replaces; the
  // others differ only in padding.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& [in, std_form, url_form] : cases) {
    EXPECT_EQ(base64Encode(in), std_form) << in;
    EXPECT_EQ(base64UrlEncodeNoPad(in), url_form) << in;
  }
}

TEST(EnvelopeTest, OpensToThePayloadWithTheDocumentedLayout) {
  FakeCentral fake;
  const std::string payloads[] = {
      "", "#AALL1\nuptime|12|0.001\n#F03M\n", std::string(100000, 'z') + "ñ|ü\n",
  };
  for (const std::string& payload : payloads) {
    // Sealed twice from the same input, so that the nonce is the only thing that can tell the
    // envelopes apart.
    auto a = CompressAndEncrypt(payload, withPassphrase());
    auto b = CompressAndEncrypt(payload, withPassphrase());
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b) << "two envelopes of one payload must differ (fresh nonce)";
    for (const std::string* env : {&*a, &*b}) {
      RecordedRequest r = openAtFake(fake, *env);
      EXPECT_EQ(r.open_error, "");
      EXPECT_TRUE(r.opened);
      EXPECT_EQ(r.opened_text, payload);
    }
    // One line, standard alphabet, length 4 * ceil((12 + n + 16) / 3).
    std::string frame(ZSTD_compressBound(payload.size()), '\0');
    // Compresses the payload again, apart from the code under test, to learn n. The length check
    // then holds only if the envelope used the same compression level. With n = 20 the sealed
    // bytes number 12 + 20 + 16 = 48, which makes 64 characters.
    size_t n = ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(),
                             ZSTD_maxCLevel());
    ASSERT_FALSE(ZSTD_isError(n));
    EXPECT_EQ(a->size(), 4 * ((12 + n + 16 + 2) / 3)) << payload.size();
    EXPECT_EQ(a->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    std::string sealed = decodeBase64(*a);
    EXPECT_EQ(sealed.size(), 12 + n + 16);
    // The nonce leads: the two envelopes start differently.
    EXPECT_NE(sealed.substr(0, 12), decodeBase64(*b).substr(0, 12));
  }
}

TEST(EnvelopeTest, AnyChangedByteFailsToOpen) {
  FakeCentral fake;
  auto env = CompressAndEncrypt("#AALL1\nuptime|12|0.001\n", withPassphrase());
  ASSERT_TRUE(env);
  std::string sealed = decodeBase64(*env);
  // The positions cover each region and its edges: first and last nonce byte (0, 11), first and
  // last ciphertext byte (12, size - 17), the middle, and first and last tag byte (size - 16, size
  // - 1).
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, sealed.size() / 2, sealed.size() - 17,
                     sealed.size() - 16, sealed.size() - 1}) {
    std::string bad = sealed;
    // Flipping one bit makes sure the byte differs, whatever its value was.
    bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
    RecordedRequest r = openAtFake(fake, encodeBase64(bad));
    EXPECT_FALSE(r.opened) << pos;
    // The tag covers nonce and ciphertext alike, so damage anywhere gives the same error: the
    // Python exception's name with an empty message.
    EXPECT_EQ(r.open_error, "InvalidTag: ") << pos;
  }
  // Sealed under another passphrase: the service cannot open it either.
  auto other = CompressAndEncrypt("x", withPassphrase("another-passphrase-of-35-characters"));
  ASSERT_TRUE(other);
  EXPECT_EQ(openAtFake(fake, *other).open_error, "InvalidTag: ");
}

TEST(EnvelopeTest, MissingPassphraseSealsNothing) {
  auto env = CompressAndEncrypt("payload", Settings{});
  ASSERT_FALSE(env);
  // The message names both the key and the file, which is what an operator needs to mend the
  // setup.
  EXPECT_EQ(env.error().message,
            "erro ao criar cipher AES: envelope_passphrase is not set in pg_vardell.conf");
}

TEST(EnvelopeTest, WarnsWhenTheSettingsFileHoldingThePassphraseIsReadable) {
  TempDir dir;
  std::string path = dir.file("pg_vardell.conf");
  // writeTestFile sets the mode with chmod, so the 0644 quoted in the warning does not depend on
  // the umask.
  writeTestFile(path, "envelope_passphrase = x\n", 0644);
  EXPECT_EQ(passphraseExposureWarning(path, withPassphrase()),
            path + " holds envelope_passphrase and is readable by group or others (mode 0644); "
                   "chmod 600 it");
  chmod(path.c_str(), 0600);
  EXPECT_EQ(passphraseExposureWarning(path, withPassphrase()), "");
  // The group can read the file again, so the empty result below can only come from the missing
  // passphrase.
  chmod(path.c_str(), 0640);
  EXPECT_EQ(passphraseExposureWarning(path, Settings{}), "");  // no passphrase, nothing to warn
}
