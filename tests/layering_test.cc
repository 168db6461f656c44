// Includes point one way: base <- protocol <- agent <- collect <- metrics <-
// transport <- enroll <- control <- cmd. Enrollment sweeps with the health
// check, and control acts on enrollment (re-registration, regions), never
// the other way round. The central service
// (central) stands beside the agent: it sees only base and protocol, so the
// wire format is the one thing the two programs share.
//
// Inside the central service the sub-folders point one way too:
// config <- http <- store <- history <- alerts <- (exchanges, exposition) <-
// pages <- api <- (routes, admin) <- main.cc. Alerts are judged on the
// history and shown by the exposition and the pages. Folders of one level know nothing of
// each other, so an include that points upward or sideways fails, and with
// it any cycle between folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "test_support.h"

namespace {

const std::map<std::string, int> kLayerLevel = {
    {"base", 0},      {"protocol", 1}, {"agent", 2},   {"collect", 3},
    {"metrics", 4},   {"transport", 5}, {"enroll", 6}, {"control", 7},
    {"cmd", 8},       {"central", 2},
};

// Folders a layer may include besides its own, where the levels alone say
// too little.
const std::map<std::string, std::set<std::string>> kOnlyFrom = {
    {"protocol", {"base", "protocol"}},
    {"central", {"base", "protocol", "central"}},
};

// The central service's sub-layers: its folders, and "" for the files at
// its top (main.cc).
const std::map<std::string, int> kCentralLevel = {
    {"config", 0},    {"http", 1},       {"store", 2}, {"history", 3}, {"alerts", 4},
    {"exchanges", 5}, {"exposition", 5}, {"pages", 6}, {"api", 7},     {"routes", 8},
    {"admin", 8},     {"", 9},
};

// True when `layer` may include `target`.
bool mayInclude(const std::string& layer, const std::string& target) {
  if (auto only = kOnlyFrom.find(layer); only != kOnlyFrom.end()) {
    return only->second.contains(target);
  }
  return target != "central" && kLayerLevel.at(target) <= kLayerLevel.at(layer);
}

// True when central's sub-layer `from` may include sub-layer `target`: its
// own, or one strictly below it.
bool centralMayInclude(const std::string& from, const std::string& target) {
  return from == target || kCentralLevel.at(target) < kCentralLevel.at(from);
}

// The project folder an include names ("collect" for "collect/psql.h"), or ""
// for a system or third-party header.
std::string includedLayer(const std::string& line) {
  const std::string prefix = "#include \"";
  if (line.rfind(prefix, 0) != 0) return "";
  size_t slash = line.find('/', prefix.size());
  if (slash == std::string::npos) return "";
  return line.substr(prefix.size(), slash - prefix.size());
}

// The central sub-layer an include of central names ("store" for
// "central/store/db.h", "" for a header at central's top).
std::string includedCentralLayer(const std::string& line) {
  const std::string prefix = "#include \"central/";
  size_t end = line.find('"', prefix.size());
  std::string path = line.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  size_t slash = path.find('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

TEST(LayeringTest, IncludesPointOnlyDownward) {
  namespace fs = std::filesystem;
  fs::path src = fs::path(builtSourceDir()) / "src";
  int files = 0, central_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    fs::path relative = fs::relative(entry.path(), src);
    std::string layer = relative.begin()->string();
    ASSERT_TRUE(kLayerLevel.contains(layer)) << "folder outside the layers: " << layer;
    std::string sub;  // the central sub-layer of a central file
    if (layer == "central") {
      fs::path inside = fs::relative(entry.path(), src / "central");
      sub = std::distance(inside.begin(), inside.end()) > 1 ? inside.begin()->string() : "";
      ASSERT_TRUE(kCentralLevel.contains(sub)) << "central folder outside the sub-layers: " << sub;
      ++central_files;
    }
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
      ++line_no;
      std::string target = includedLayer(line);
      if (target.empty()) continue;
      ASSERT_TRUE(kLayerLevel.contains(target)) << entry.path() << ":" << line_no << ": " << line;
      EXPECT_TRUE(mayInclude(layer, target))
          << entry.path() << ":" << line_no << " (" << layer << ") may not include: " << line;
      if (layer != "central" || target != "central") continue;
      std::string target_sub = includedCentralLayer(line);
      ASSERT_TRUE(kCentralLevel.contains(target_sub)) << entry.path() << ":" << line_no << ": " << line;
      EXPECT_TRUE(centralMayInclude(sub, target_sub))
          << entry.path() << ":" << line_no << " (central/" << sub << ") may not include: " << line;
    }
  }
  EXPECT_GT(files, 50);
  EXPECT_GT(central_files, 20);
}

TEST(LayeringTest, TheRulesThemselves) {
  EXPECT_TRUE(mayInclude("protocol", "base"));
  EXPECT_FALSE(mayInclude("protocol", "agent"));
  EXPECT_TRUE(mayInclude("central", "protocol"));
  EXPECT_FALSE(mayInclude("central", "agent"));
  EXPECT_FALSE(mayInclude("central", "transport"));
  EXPECT_FALSE(mayInclude("cmd", "central"));
  EXPECT_TRUE(mayInclude("transport", "protocol"));
  // The three run-time peers in their fixed order.
  EXPECT_TRUE(mayInclude("enroll", "transport"));
  EXPECT_TRUE(mayInclude("control", "enroll"));
  EXPECT_TRUE(mayInclude("control", "transport"));
  EXPECT_FALSE(mayInclude("transport", "enroll"));
  EXPECT_FALSE(mayInclude("transport", "control"));
  EXPECT_FALSE(mayInclude("enroll", "control"));
  // The central service sees base, protocol and itself, nothing else.
  for (const auto& [layer, level] : kLayerLevel) {
    bool allowed = layer == "base" || layer == "protocol" || layer == "central";
    EXPECT_EQ(mayInclude("central", layer), allowed) << layer;
  }
}

TEST(LayeringTest, TheCentralSubLayersHaveOneOrder) {
  EXPECT_TRUE(centralMayInclude("store", "store"));
  EXPECT_TRUE(centralMayInclude("store", "http"));
  EXPECT_TRUE(centralMayInclude("http", "config"));
  EXPECT_TRUE(centralMayInclude("exchanges", "store"));
  EXPECT_TRUE(centralMayInclude("exposition", "history"));
  EXPECT_TRUE(centralMayInclude("pages", "store"));
  EXPECT_TRUE(centralMayInclude("api", "pages"));
  EXPECT_TRUE(centralMayInclude("routes", "exchanges"));
  EXPECT_TRUE(centralMayInclude("routes", "api"));
  EXPECT_TRUE(centralMayInclude("admin", "pages"));
  EXPECT_TRUE(centralMayInclude("", "routes"));
  EXPECT_TRUE(centralMayInclude("", "admin"));
  // Upward.
  EXPECT_FALSE(centralMayInclude("http", "store"));
  EXPECT_FALSE(centralMayInclude("store", "pages"));
  EXPECT_FALSE(centralMayInclude("exchanges", "routes"));
  EXPECT_FALSE(centralMayInclude("pages", "api"));
  EXPECT_FALSE(centralMayInclude("routes", ""));
  // Sideways, between folders of one level.
  EXPECT_FALSE(centralMayInclude("exchanges", "exposition"));
  EXPECT_FALSE(centralMayInclude("exposition", "exchanges"));
  EXPECT_FALSE(centralMayInclude("admin", "routes"));
  // No two sub-layers may include each other, so no cycle between folders
  // can pass.
  for (const auto& [a, level_a] : kCentralLevel) {
    for (const auto& [b, level_b] : kCentralLevel) {
      if (a == b) continue;
      EXPECT_FALSE(centralMayInclude(a, b) && centralMayInclude(b, a)) << a << " and " << b;
    }
  }
  EXPECT_EQ(includedCentralLayer("#include \"central/store/db.h\""), "store");
  EXPECT_EQ(includedCentralLayer("#include \"central/main.h\""), "");
}
