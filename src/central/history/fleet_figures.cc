/*
 * Picks single figures out of a payload's value blocks and converts the texts they are written in.
 * keyFigures finds each block by name through valuesOf, splits a line into fields and passes the
 * wanted one to numberOf. A block that is absent, failed or malformed leaves its figure empty,
 * which keeps it apart from a real 0.
 */
#include "central/history/fleet_figures.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace {

// Failed and empty blocks are passed over, so a later block of the same name can still serve. The
// pointer leads into `p` and lasts no longer than its blocks.
const std::vector<std::string>* valuesOf(const ParsedPayload& p, std::string_view name) {
  for (const ValueBlock& b : p.blocks) {
    if (b.name == name && !b.error && !b.values.empty()) return &b.values;
  }
  return nullptr;
}

std::optional<double> firstField(const ParsedPayload& p, std::string_view name, size_t field) {
  const auto* v = valuesOf(p, name);
  if (!v) return std::nullopt;
  std::vector<std::string> f = splitString((*v)[0], "|");
  if (field >= f.size()) return std::nullopt;
  return numberOf(f[field]);
}

}  // namespace

std::optional<double> numberOf(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops quietly at trailing text and accepts "inf" and "nan", so both are ruled out
  // here: "12%" is no number.
  if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

KeyFigures keyFigures(const ParsedPayload& p) {
  KeyFigures k;
  k.cpu_pct = firstField(p, "CPU_USAGE", 0);
  k.memory_pct = firstField(p, "MEMORY_USAGE", 2);
  k.load1 = firstField(p, "SYSTEM_LOAD", 0);
  if (!k.load1) k.load1 = firstField(p, "LOAD_AVERAGE", 0);
  for (std::string_view name : {"CONNECTIONS", "CONNECTIONS_MINI"}) {
    const auto* v = valuesOf(p, name);
    // The second name is tried only while connections is empty. A line "37/100" gives 37 and 100.
    if (!v || k.connections) continue;
    std::vector<std::string> f = splitString((*v)[0], "/");
    if (f.size() == 2) {
      k.connections = numberOf(f[0]);
      k.max_connections = numberOf(f[1]);
    }
  }
  k.cache_hit_pct = firstField(p, "CACHE_HIT", 0);
  k.replication_lag_s = firstField(p, "REPLICATION_LAG", 0);
  if (const auto* v = valuesOf(p, "DISK_SPACE")) {
    for (const std::string& line : *v) {
      std::vector<std::string> f = splitString(line, "|");
      // The fifth field must be a percentage and the sixth is the mount point; other lines are
      // skipped. On a tie the earlier file system stays.
      if (f.size() < 6 || !f[4].ends_with("%")) continue;
      auto pct = numberOf(std::string_view(f[4]).substr(0, f[4].size() - 1));
      if (pct && (!k.disk_pct || *pct > *k.disk_pct)) {
        k.disk_pct = pct;
        k.disk_mount = f[5];
      }
    }
  }
  return k;
}

int frequencyMinutes(std::string_view freq) {
  if (freq.size() < 2) return 0;
  auto n = numberOf(freq.substr(0, freq.size() - 1));
  // "03m" is 3, "01h" 60 and "01d" 1440; a fraction is cut after multiplying, so "1.5h" is 90.
  if (!n || *n <= 0) return 0;
  switch (freq.back()) {
    case 'm': case 'M': return static_cast<int>(*n);
    case 'h': case 'H': return static_cast<int>(*n * 60);
    case 'd': case 'D': return static_cast<int>(*n * 1440);
    default: return 0;
  }
}
