// Streaming a download into a file against the fake central service over TLS.

#include "base/download.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fake_central.h"
#include "test_support.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(10);

// Each test gets its own service, trust setting and directory. The order of the members matters:
// the trust variable is built from the certificate file of the service, so the service has to be
// declared first.
class DownloadTest : public testing::Test {
 protected:
  FakeCentral fake;
  ScopedEnv trust{"SSL_CERT_FILE", fake.caFile()};
  TempDir dir;
};

TEST_F(DownloadTest, OkReplyIsWrittenWithTheUsualMode) {
  fake.setRoute("GET /agent", {textReply(200, "binary\x01\x02 bytes")});
  fake.setRoute("GET /empty", {textReply(200, "")});
  ASSERT_TRUE(httpDownloadToFile(fake.url("https", "/agent"), dir.file("agent"), kLimit, 1024));
  EXPECT_EQ(readTestFile(dir.file("agent")), "binary\x01\x02 bytes");
  // umask can only be read by setting it, so it is zeroed for a moment and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  struct stat sb;
  ASSERT_EQ(stat(dir.file("agent").c_str(), &sb), 0);
  // The file gets the mode an ordinary newly created file would have: with a umask of 022 that is
  // 0644, not the 0600 of a private temporary file.
  EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);

  ASSERT_TRUE(httpDownloadToFile(fake.url("https", "/empty"), dir.file("empty"), kLimit, 1024));
  // An empty body is still a successful download and has to leave a file of zero bytes.
  EXPECT_TRUE(std::filesystem::exists(dir.file("empty")));
  EXPECT_EQ(readTestFile(dir.file("empty")), "");
}

// Whatever someone left under the target name is removed, never written
// through: a symlink to another file, a hard link of it, a directory.
TEST_F(DownloadTest, OldEntryUnderTheNameIsReplacedNotFollowed) {
  fake.setRoute("GET /agent", {textReply(200, "fresh body")});
  std::string url = fake.url("https", "/agent");
  std::string victim = dir.file("victim");
  struct Case {
    const char* name;
    // Puts an entry at the target name that leads to the victim file, before the download runs.
    void (*plant)(const std::string& victim, const std::string& target);
  };
  const Case cases[] = {
      {"symlink to a file",
       [](const std::string& v, const std::string& t) { std::filesystem::create_symlink(v, t); }},
      {"hard link of a file",
       [](const std::string& v, const std::string& t) { std::filesystem::create_hard_link(v, t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = dir.file(std::string("target-") + c.name);
    // The victim is written afresh for each case, so damage done in one round cannot show up in
    // the next.
    writeTestFile(victim, "victim content", 0600);
    c.plant(victim, target);
    ASSERT_TRUE(httpDownloadToFile(url, target, kLimit, 1024));
    EXPECT_EQ(readTestFile(victim), "victim content");
    // symlink_status looks at the name itself; a plain status would follow a surviving link and
    // report a regular file as well.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
    EXPECT_EQ(readTestFile(target), "fresh body");
    // A count of 1 shows the target is a file of its own and no longer shares its data with the
    // victim.
    EXPECT_EQ(std::filesystem::hard_link_count(target), 1u);
  }
  // A dangling symlink creates nothing at its far end.
  std::string nowhere = dir.file("nowhere");
  std::filesystem::create_symlink(nowhere, dir.file("dangling"));
  ASSERT_TRUE(httpDownloadToFile(url, dir.file("dangling"), kLimit, 1024));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
  EXPECT_EQ(readTestFile(dir.file("dangling")), "fresh body");
  // A directory is not removed; the download says why it failed.
  std::filesystem::create_directory(dir.file("subdir"));
  auto got = httpDownloadToFile(url, dir.file("subdir"), kLimit, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "remove " + dir.file("subdir") + ": is a directory");
}

TEST_F(DownloadTest, OtherStatusWritesNothing) {
  fake.setRoute("GET /missing", {textReply(404, "no such build")});
  writeTestFile(dir.file("kept"), "earlier content");
  // The status is judged before the target is touched, so a 404 neither replaces the earlier file
  // nor, below, creates a new one.
  auto got = httpDownloadToFile(fake.url("https", "/missing"), dir.file("kept"), kLimit, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "HTTP 404");
  EXPECT_EQ(readTestFile(dir.file("kept")), "earlier content");
  got = httpDownloadToFile(fake.url("https", "/missing"), dir.file("new"), kLimit, 1024);
  EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
}

TEST_F(DownloadTest, BodyPastTheCapFails) {
  fake.setRoute("GET /big", {textReply(200, std::string(4096, 'x'))});
  std::string url = fake.url("https", "/big");
  auto got = httpDownloadToFile(url, dir.file("big"), kLimit, 1000);
  ASSERT_FALSE(got);
  // The error names the cap that was passed in, not the 4096 bytes the service had to offer.
  EXPECT_EQ(got.error().message, "Get \"" + url + "\": download exceeds 1000 bytes");
  // Exactly at the cap is fine.
  EXPECT_TRUE(httpDownloadToFile(url, dir.file("big"), kLimit, 4096));
}

TEST_F(DownloadTest, RedirectsAreFollowedButNeverDownToPlainHttp) {
  FakeReply moved = textReply(302, "");
  moved.headers["Location"] = fake.url("https", "/storage/agent");
  FakeReply downgraded = textReply(302, "");
  downgraded.headers["Location"] = fake.url("http", "/storage/agent");
  fake.setRoute("GET /release/agent", {moved});
  fake.setRoute("GET /release/plain", {downgraded});
  fake.setRoute("GET /storage/agent", {textReply(200, "stored build")});
  ASSERT_TRUE(httpDownloadToFile(fake.url("https", "/release/agent"), dir.file("a"), kLimit, 1024));
  EXPECT_EQ(readTestFile(dir.file("a")), "stored build");

  // Forgets the requests of the first redirect, so that the count below covers the second download
  // alone.
  fake.clearRequests();
  auto got = httpDownloadToFile(fake.url("https", "/release/plain"), dir.file("b"), kLimit, 1024);
  ASSERT_FALSE(got);
  // The refused redirect is reported as the final reply, by its own status.
  EXPECT_EQ(got.error().message, "HTTP 302");
  // One request means the plain HTTP address was never contacted.
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(DownloadTest, NoReplyAndUnsetAddress) {
  RefusingPort refusing;
  std::string url = "https://" + refusing.hostPort() + "/agent";
  auto got = httpDownloadToFile(url, dir.file("x"), kLimit, 1024);
  ASSERT_FALSE(got);
  // Only the start is compared, because the rest is the reason given for the failed connection.
  EXPECT_TRUE(got.error().message.starts_with("Get \"" + url + "\": ")) << got.error().message;
  // An address that was never configured carries its settings key inside the URL, and the error
  // tells the operator which key to set.
  got = httpDownloadToFile("https://<unset:br_download_host>/pg_vardell", dir.file("x"), kLimit,
                           1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Get \"https://<unset:br_download_host>/pg_vardell\": address not configured: set "
            "br_download_host in pg_vardell.conf");
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

}  // namespace
