// Includes point one way: base <- protocol <- agent <- collect <- metrics <-
// transport <- enroll <- control <- cmd. Enrollment sweeps with the health
// check, and control acts on enrollment (re-registration, regions), never
// the other way round. The central service
// (central) stands beside the agent: it sees only base and protocol, so the
// wire format is the one thing the two programs share.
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

// True when `layer` may include `target`.
bool mayInclude(const std::string& layer, const std::string& target) {
  if (auto only = kOnlyFrom.find(layer); only != kOnlyFrom.end()) {
    return only->second.contains(target);
  }
  return target != "central" && kLayerLevel.at(target) <= kLayerLevel.at(layer);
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

}  // namespace

TEST(LayeringTest, IncludesPointOnlyDownward) {
  namespace fs = std::filesystem;
  fs::path src = fs::path(builtSourceDir()) / "src";
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    if (ext != ".cc" && ext != ".h") continue;
    std::string layer = fs::relative(entry.path(), src).begin()->string();
    ASSERT_TRUE(kLayerLevel.contains(layer)) << "folder outside the layers: " << layer;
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
    }
  }
  EXPECT_GT(files, 50);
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
}
