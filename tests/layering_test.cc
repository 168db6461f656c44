// Includes point one way: base <- agent <- collect <- metrics <-
// transport, enroll, control (one level, peers) <- cmd.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

const std::map<std::string, int> kLayerLevel = {
    {"base", 0},      {"agent", 1},  {"collect", 2}, {"metrics", 3},
    {"transport", 4}, {"enroll", 4}, {"control", 4}, {"cmd", 5},
};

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
  fs::path src = fs::path(VARDELL_SOURCE_DIR) / "src";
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
      EXPECT_LE(kLayerLevel.at(target), kLayerLevel.at(layer))
          << entry.path() << ":" << line_no << " (" << layer << ") includes upward: " << line;
    }
  }
  EXPECT_GT(files, 50);
}
