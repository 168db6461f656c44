/*
 * Covers what registration sends and how it reads the answer: the host fingerprint, the probed
 * system details, the request body, the printed hardware summary and the decoding of replies.
 * Expected fingerprints come from a second XXH64 implementation kept here, which is itself checked
 * against a known value first. Tests that read host files or run tools go through a ProfileHost,
 * whose state points the probes at prepared files and commands. The remaining tests pass plain
 * values and need no host.
 */
#include "enroll/registration.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "enroll/profile_fixture.h"
#include "test_support.h"

namespace {

using nlohmann::json;

// XXH64 written from the algorithm's description, to check the library's use
// (seed, byte order, hex form) independently.
uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL,
                   P3 = 0x165667B19E3779F9ULL, P4 = 0x85EBCA77C2B2AE63ULL,
                   P5 = 0x27D4EB2F165667C5ULL;
// memcpy allows reads at unaligned positions. The bytes are taken in the machine's own order,
// which agrees with the algorithm on little-endian machines.
uint64_t read64(const unsigned char* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
uint32_t read32(const unsigned char* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
// Products and sums wrap modulo 2^64, as the algorithm requires. Rotation counts must stay between
// 1 and 63, because rotl also shifts by 64 minus the count.
uint64_t roundStep(uint64_t acc, uint64_t in) { return rotl(acc + in * P2, 31) * P1; }
uint64_t mergeStep(uint64_t acc, uint64_t v) { return (acc ^ roundStep(0, v)) * P1 + P4; }
// Input of 32 bytes or more runs through four parallel accumulators; shorter input starts from P5.
// What remains is taken in steps of eight, four and one bytes. A 32-digit machine id with ":db1"
// has 36 bytes: one full block, then one four-byte step. "abc:x" has five: one four-byte step and
// one single byte.
uint64_t referenceXXH64(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  uint64_t h;
  if (s.size() >= 32) {
    uint64_t v1 = P1 + P2, v2 = P2, v3 = 0, v4 = 0 - P1;
    while (p + 32 <= end) {
      v1 = roundStep(v1, read64(p));
      v2 = roundStep(v2, read64(p + 8));
      v3 = roundStep(v3, read64(p + 16));
      v4 = roundStep(v4, read64(p + 24));
      p += 32;
    }
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = mergeStep(mergeStep(mergeStep(mergeStep(h, v1), v2), v3), v4);
  } else {
    h = P5;
  }
  // The total length is added, not the length left over, and this must come before the tail is
  // mixed in.
  h += s.size();
  for (; p + 8 <= end; p += 8) h = rotl(h ^ roundStep(0, read64(p)), 27) * P1 + P4;
  if (p + 4 <= end) {
    h = rotl(h ^ (static_cast<uint64_t>(read32(p)) * P1), 23) * P2 + P3;
    p += 4;
  }
  for (; p < end; ++p) h = rotl(h ^ (*p * P5), 11) * P1;
  // The closing shifts and multiplications spread each input bit over the whole result. Their
  // order is part of the algorithm.
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

std::string thisHostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // Passing one byte less than the buffer holds keeps the final zero in place, even for a name of
  // the greatest length.
  gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(HostFingerprint, ReferenceHashSelfCheck) {
  // Anchors the reference to the known seed-0 hash of empty input, so a mismatch further down
  // points at the library's use and not at this copy.
  EXPECT_EQ(referenceXXH64(""), 0xEF46DB3751D8E999ULL);
}

TEST(HostFingerprint, MachineIdColonHostnameAsSixteenHexDigits) {
  // The colon is hashed even when both parts are empty, so that case hashes ":" and not the empty
  // string. Zero padding keeps the result at 16 digits when the hash has leading zeros.
  for (const auto& [machine, host] : std::vector<std::pair<std::string, std::string>>{
           {"0123456789abcdef0123456789abcdef", "db1"}, {"", ""}, {"abc", "x"}}) {
    EXPECT_EQ(fingerprintOf(machine, host),
              fmt::format("{:016x}", referenceXXH64(machine + ":" + host)));
  }
  EXPECT_EQ(fingerprintOf("", "").size(), 16u);
}

TEST(HostFingerprint, ReadsMachineIdThroughHostRoot) {
  ProfileHost host;
  // Just the machine id comes from the prepared files; the host name is the real one of the
  // machine running the test.
  EXPECT_EQ(getHostFingerprint(host.st),
            fingerprintOf("0123456789abcdef0123456789abcdef", thisHostname()));
}

TEST(HostFingerprint, WithoutMachineIdChangesEveryTime) {
  ProfileHost host;
  host.remove("/etc/machine-id");
  // With no machine id two calls on the same host disagree, so such a value can't recognise the
  // host again. The form stays the same: 16 lowercase hex digits.
  std::string a = getHostFingerprint(host.st), b = getHostFingerprint(host.st);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.size(), 16u);
}

TEST(SystemInfoProbe, PrettyNameAndClientVersion) {
  ProfileHost host;
  SystemInfo info = getSystemInfo(host.st);
  EXPECT_EQ(info.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.pg_version, "15.8");
}

TEST(SystemInfoProbe, UnameWhenNoPrettyNameNorLsbRelease) {
  ProfileHost host;
  // A file without PRETTY_NAME forces the fallback to uname. Exit status 127 is what a shell gives
  // for a command it can't find, so the version stays empty and the probe still succeeds.
  host.file("/etc/os-release", "NAME=Custom\n");
  host.tool("psql", "exit 127");
  SystemInfo info = getSystemInfo(host.st);
  EXPECT_EQ(info.os, "Linux 6.1.0-test");
  EXPECT_EQ(info.pg_version, "");
}

TEST(RegisterRequest, MembersInAscendingKeyOrderWithProfileTypes) {
  RegisterIdentity id{"db1", "10.0.0.5", "Debian GNU/Linux 12 (bookworm)", "", "00ab", "m1", ""};
  // Values keep their JSON types: cloud_region stays a number and ram_gb a string. The json type
  // sorts object members by key, so the dump is fixed whatever the order here. Empty members are
  // still sent, as "".
  json profile = {{"ram_gb", "8.0"},
                  {"cloud_region", 3},
                  {"ip_addresses", {"10.0.0.5", "10.0.0.6"}},
                  {"init_system", "systemd"}};
  EXPECT_EQ(buildRegisterRequest(id, profile).dump(),
            R"({"fingerprint":"00ab","hostname":"db1","ip_address":"10.0.0.5","machine_id":"m1",)"
            R"j("os":"Debian GNU/Linux 12 (bookworm)","pg_version":"","server_id_ext":"",)j"
            R"("system_profile":{"cloud_region":3,"init_system":"systemd",)"
            R"("ip_addresses":["10.0.0.5","10.0.0.6"],"ram_gb":"8.0"}})");
}

TEST(RegisterRequest, HardwareSummaryLines) {
  // The CPU, RAM, cloud and container lines drop out when their main member is absent, whereas an
  // absent detail inside a printed line shows as <nil>. The cloud region is left out together with
  // its brackets, and a numeric one prints without quotes. The PostgreSQL line stays in either
  // case.
  struct Case {
    json profile;
    std::string pg;
    std::string expected;
  } cases[] = {
      {{{"cpu_model", "Xeon"}, {"cpu_cores", "8"}, {"ram_gb", "31.2"}, {"disk_type", "ssd"},
        {"cloud_provider", "aws"}, {"cloud_region", "us-east-1"}, {"container", "docker"}},
       "15.8",
       "[INFO] Hardware: CPU: Xeon (8 cores)\n"
       "[INFO] Hardware: RAM: 31.2 GB | Disk: ssd (no mapped partition)\n"
       "[INFO] Hardware: Cloud: aws (us-east-1)\n"
       "[INFO] Hardware: Container: docker\n"
       "[INFO] Hardware: PostgreSQL: 15.8\n"},
      {{{"cpu_model", "Xeon"}, {"ram_gb", "1.0"}, {"cloud_provider", "ovh"}},
       "",
       "[INFO] Hardware: CPU: Xeon (<nil> cores)\n"
       "[INFO] Hardware: RAM: 1.0 GB | Disk: <nil> (no mapped partition)\n"
       "[INFO] Hardware: Cloud: ovh\n"
       "[INFO] Hardware: PostgreSQL: not detected (OS only mode)\n"},
      {{{"cloud_provider", "azure"}, {"cloud_region", 3}},
       "",
       "[INFO] Hardware: Cloud: azure (3)\n"
       "[INFO] Hardware: PostgreSQL: not detected (OS only mode)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(hardwareSummary(c.profile, c.pg), c.expected);
}

TEST(RegisterReply, DecodesKnownMembersAndIgnoresOthers) {
  auto r = parseRegisterResult(
      R"({"token_main":"tm","token_back":"tb","short_code":"K7","server_id_ext":"srvB1",)"
      R"("claim_url":"u","status":"ok","extra":5})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->token_main, "tm");
  EXPECT_EQ(r->token_back, "tb");
  EXPECT_EQ(r->short_code, "K7");
  EXPECT_EQ(r->server_id_ext, "srvB1");
  // A null member counts as absent and leaves an empty string, unlike a member of the wrong type,
  // which fails the decoding.
  auto empty = parseRegisterResult(R"({"server_id_ext":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->token_main, "");
}

TEST(RegisterReply, UndecodableBodies) {
  // Three ways to fail: text that isn't JSON, JSON that isn't an object, and a known member with
  // the wrong type.
  for (const char* body : {"not json", "[1]", R"({"token_main":5})"}) {
    auto r = parseRegisterResult(body);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().message.starts_with("❌ Error decoding response: ")) << r.error().message;
  }
}

TEST(RegisterReply, ValuesThatCouldBreakOutOfTheFilesAreDecodingErrors) {
  const std::string rule =
      "must be up to 512 bytes of printable ASCII without quotes, backslashes or blanks";
  struct Case {
    const char* key;
    std::string value;
  };
  // These values end up between quotes in line-based files. In the first case the quote would
  // close the value and the line break would start a setting of its own. 513 bytes is one over the
  // limit, and the last case holds a letter outside ASCII.
  const Case cases[] = {
      {"token_main", "tm\"\nauto_update = \"no"},
      {"token_back", "tb\\n"},
      {"server_id_ext", "srvB1\nregion        = \"au\""},
      {"token_main", "two words"},
      {"token_main", std::string(513, 't')},
      {"server_id_ext", "srv\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The other members stay valid, so the error has to name the one that was replaced.
    nlohmann::json reply = {{"token_main", "tm"}, {"token_back", "tb"}, {"server_id_ext", "srvB1"}};
    reply[c.key] = c.value;
    auto r = parseRegisterResult(reply.dump());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              std::string("❌ Error decoding response: \"") + c.key + "\" " + rule);
  }
  // Exactly 512 bytes still pass, and the absent token_back and server_id_ext aren't errors.
  nlohmann::json longest = {{"token_main", std::string(512, 'm')}, {"short_code", "a b\n"}};
  auto r = parseRegisterResult(longest.dump());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->token_main, std::string(512, 'm'));
  EXPECT_EQ(r->short_code, "a b\n");  // printed escaped, never written to a file
}

TEST(RegisterReply, NoReplyTexts) {
  // The detail text appears for the last kind alone; a refused connection names the address
  // instead, and a timeout names neither.
  EXPECT_EQ(noReplyText(NoReplyKind::kRefused, "https://h:1", "x"), "❌ API offline at https://h:1");
  EXPECT_EQ(noReplyText(NoReplyKind::kTimeout, "https://h:1", "x"), "❌ Connection timeout");
  EXPECT_EQ(noReplyText(NoReplyKind::kOther, "https://h:1", "TLS broke"),
            "❌ Connection error: TLS broke");
}

}  // namespace
