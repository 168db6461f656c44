// Streaming a download into a file against the fake central service over TLS.

#include "base/download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_central.h"
#include "test_support.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(10);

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
  mode_t mask = umask(0);
  umask(mask);
  struct stat sb;
  ASSERT_EQ(stat(dir.file("agent").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);

  ASSERT_TRUE(httpDownloadToFile(fake.url("https", "/empty"), dir.file("empty"), kLimit, 1024));
  EXPECT_TRUE(std::filesystem::exists(dir.file("empty")));
  EXPECT_EQ(readTestFile(dir.file("empty")), "");
}

TEST_F(DownloadTest, OtherStatusWritesNothing) {
  fake.setRoute("GET /missing", {textReply(404, "no such build")});
  writeTestFile(dir.file("kept"), "earlier content");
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

  fake.clearRequests();
  auto got = httpDownloadToFile(fake.url("https", "/release/plain"), dir.file("b"), kLimit, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "HTTP 302");
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(DownloadTest, NoReplyAndUnsetAddress) {
  RefusingPort refusing;
  std::string url = "https://" + refusing.hostPort() + "/agent";
  auto got = httpDownloadToFile(url, dir.file("x"), kLimit, 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("Get \"" + url + "\": ")) << got.error().message;
  got = httpDownloadToFile("https://<unset:br_download_host>/pg_vardell", dir.file("x"), kLimit,
                           1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            "Get \"https://<unset:br_download_host>/pg_vardell\": address not configured: set "
            "br_download_host in pg_vardell.conf");
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

}  // namespace
