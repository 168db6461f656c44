/*
 * Turns stored payload texts into Prometheus exposition text, driven by the pattern table.
 * renderFleet parses each payload, matches its value lines against the patterns, and collects the
 * resulting labels and samples in Families, which groups them so that a family's HELP and TYPE are
 * written once however many servers contribute. The Markdown export reads the same patterns with
 * its own loop, so a change to the pattern syntax has to be made in both places.
 */
#include "central/exposition.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "protocol/payload_format.h"

namespace {

// Series a server may contribute per metric: lists longer than this are cut,
// so one host cannot flood the exposition.
constexpr size_t kMaxSeriesPerMetric = 64;

// Returns at least one element: "" gives one empty field and "a||b" gives three. matchLine relies
// on this when it calls back(). The views point into the caller's text.
std::vector<std::string_view> splitBars(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

struct Sample {
  std::string family;  // full name
  double value = 0;
};

// The label views point into the pattern table and the payload line, so a Match must not outlive
// either.
struct Match {
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  std::vector<Sample> samples;
};

// Metric "wal" with value name "bytes" gives pg_vardell_wal_bytes; an empty value name leaves no
// trailing underscore.
std::string familyName(std::string_view metric, std::string_view value_name) {
  return value_name.empty() ? fmt::format("pg_vardell_{}", metric)
                            : fmt::format("pg_vardell_{}_{}", metric, value_name);
}

// Matches one field against its pattern; false when the text does not fit.
bool matchField(std::string_view pattern, std::string_view text, std::string_view metric, Match& m) {
  if (pattern == "-") return true;
  if (pattern.size() >= 2 && pattern.front() == '<' && pattern.back() == '>') {
    m.labels.emplace_back(pattern.substr(1, pattern.size() - 2), text);
    return true;
  }
  // `p` walks the pattern and `t` the text; each round consumes a literal and then a number. With
  // "{used*1024}kB" against "8kB", the first literal is empty, 8 is read and stored as 8192, then
  // "kB" matches and `t` ends at 3, the text's size.
  size_t p = 0, t = 0;
  while (p < pattern.size()) {
    size_t open = pattern.find('{', p);
    std::string_view literal = pattern.substr(p, open == std::string_view::npos ? std::string_view::npos : open - p);
    // `t` grows only by matched literals and parsed numbers, so it never passes the end of the
    // text and substr cannot throw.
    if (text.substr(t, literal.size()) != literal) return false;
    t += literal.size();
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open);
    std::string_view placeholder = pattern.substr(open + 1, close - open - 1);
    p = close + 1;
    double scale = 1;
    if (size_t star = placeholder.find('*'); star != std::string_view::npos) {
      std::from_chars(placeholder.data() + star + 1, placeholder.data() + placeholder.size(), scale);
      placeholder = placeholder.substr(0, star);
    }
    double v = 0;
    auto [end, ec] = std::from_chars(text.data() + t, text.data() + text.size(), v);
    // from_chars accepts "inf" and "nan", hence the finite test. It skips no leading blanks, so a
    // space before the number also fails the match.
    if (ec != std::errc() || end == text.data() + t || !std::isfinite(v)) return false;
    t = static_cast<size_t>(end - text.data());
    m.samples.push_back({familyName(metric, placeholder), v * scale});
  }
  // Text left over is a mismatch: "12 MB" does not fit "{}".
  return t == text.size();
}

bool matchLine(const ExpositionRow& row, std::string_view line, Match& m) {
  std::vector<std::string_view> pats = splitBars(row.pattern);
  std::vector<std::string_view> fields = splitBars(line);
  // The closing "*" is removed and the remaining patterns become a minimum: "<db>|{size}|*"
  // accepts "app|5" and "app|5|x|y" but not "app".
  bool rest = pats.back() == "*";
  if (rest) pats.pop_back();
  if (rest ? fields.size() < pats.size() : fields.size() != pats.size()) return false;
  for (size_t i = 0; i < pats.size(); ++i) {
    // A mismatch in a later field leaves `m` partly filled, so the caller must discard it.
    // renderFleet uses a fresh Match for every line.
    if (!matchField(pats[i], fields[i], row.metric, m)) return false;
  }
  return true;
}

std::string labelSet(const ServerPayload& s, const Match& m) {
  std::string out = fmt::format("server_id=\"{}\",host=\"{}\"", escapeLabelValue(s.server_id), escapeLabelValue(s.host));
  for (auto [name, value] : m.labels) out += fmt::format(",{}=\"{}\"", name, escapeLabelValue(value));
  return out;
}

struct Family {
  std::string help, type;
  std::vector<std::string> lines;
};

// Families in order of first appearance.
class Families {
 public:
  // Help and type are fixed by the first call for a name; a different help text passed later is
  // ignored.
  Family& get(const std::string& name, std::string_view help) {
    auto [it, fresh] = byName_.try_emplace(name);
    if (fresh) {
      order_.push_back(name);
      it->second.help = std::string(help);
      it->second.type = name.ends_with("_total") ? "counter" : "gauge";
    }
    return it->second;
  }
  void add(const std::string& name, std::string_view help, const std::string& labels, double value) {
    // The key is the name plus the full label set. Two lines that differ only in a field marked
    // "-" therefore collapse into one series, which matters because the format allows a series
    // only once.
    if (!seen_.insert(name + "{" + labels + "}").second) return;  // a repeated block: first one wins
    get(name, help).lines.push_back(fmt::format("{}{{{}}} {}\n", name, labels, value));
  }
  std::string render() const {
    std::string out;
    for (const std::string& name : order_) {
      const Family& f = byName_.at(name);
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, f.help, name, f.type);
      for (const std::string& l : f.lines) out += l;
    }
    return out;
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Family> byName_;
  std::set<std::string> seen_;
};

// For metric "wal", help "WAL" and family pg_vardell_wal_sent_bytes, the prefix and its underscore
// are cut and the result is "WAL: sent bytes." The family must have been built from the same row's
// metric, or the cut falls in the wrong place.
std::string valueHelp(const ExpositionRow& row, const std::string& family) {
  std::string prefix = familyName(row.metric, "");
  if (family == prefix) return std::string(row.help) + ".";
  std::string field = family.substr(prefix.size() + 1);
  for (char& c : field) c = c == '_' ? ' ' : c;
  return fmt::format("{}: {}.", row.help, field);
}

}  // namespace

std::string escapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's top bits give the sequence length: 0xC3 shifted right by 5 is 6, so two
    // bytes. A stray continuation byte such as 0x80 gives 0 and is invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += "\xEF\xBF\xBD";
      // Only the offending byte is skipped, so valid text right after it survives: 0xC3 followed
      // by "a" becomes U+FFFD and "a".
      ++i;
      continue;
    }
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string renderFleet(const std::vector<ServerPayload>& servers) {
  std::map<std::string_view, const ExpositionRow*> rows;
  for (const ExpositionRow& r : expositionTable()) {
    // Metrics without a numeric value are left out here, which makes the second pass skip their
    // blocks. If two rows shared a payload name, emplace would keep the first.
    if (!r.pattern.empty()) rows.emplace(r.payload_name, &r);
  }
  Families families;
  std::vector<Result<ParsedPayload>> parsed_all;
  parsed_all.reserve(servers.size());
  // Parsed once for both passes; parsed_all[i] belongs to servers[i].
  for (const ServerPayload& s : servers) parsed_all.push_back(parsePayload(s.text));
  // The payload-level families first, so they lead the exposition.
  for (size_t i = 0; i < servers.size(); ++i) {
    const ServerPayload& s = servers[i];
    std::string labels = labelSet(s, Match{});
    families.add("pg_vardell_payload_received_timestamp_seconds",
                 "Time the service received the server's latest payload.", labels, s.received_unix);
    const auto& parsed = parsed_all[i];
    // A payload that cannot be parsed still exposes its receive time, but nothing else.
    if (!parsed) continue;
    const FooterFields& f = parsed->footer;
    families.add("pg_vardell_payload_metrics_attempted", "Metrics the latest run attempted.", labels, f.attempted);
    families.add("pg_vardell_payload_metrics_succeeded", "Metrics the latest run collected.", labels, f.succeeded);
    families.add("pg_vardell_payload_metrics_failed", "Metrics the latest run failed to collect.", labels, f.failed);
    families.add("pg_vardell_payload_collection_seconds", "Duration of the latest run's collection.", labels,
                 f.collection_seconds);
  }
  for (size_t i = 0; i < servers.size(); ++i) {
    const ServerPayload& s = servers[i];
    const auto& parsed = parsed_all[i];
    if (!parsed) continue;
    std::map<std::string_view, size_t> per_metric;
    for (const ValueBlock& b : parsed->blocks) {
      auto row = rows.find(b.name);
      if (b.error || row == rows.end()) continue;
      for (const std::string& line : b.values) {
        Match m;
        if (!matchLine(*row->second, line, m)) continue;
        // Counts matching lines, not samples, so a line with three numbers counts once. The 65th
        // match ends the block, and blocks of the same name from one server share the count.
        if (++per_metric[b.name] > kMaxSeriesPerMetric) break;
        std::string labels = labelSet(s, m);
        for (const Sample& sample : m.samples) {
          families.add(sample.family, valueHelp(*row->second, sample.family), labels, sample.value);
        }
      }
    }
  }
  return families.render();
}

std::string expositionTableMarkdown() {
  std::string out =
      "| Payload block | Value line pattern | Labels besides `server_id`, `host` | Families |\n"
      "|---|---|---|---|\n";
  for (const ExpositionRow& r : expositionTable()) {
    std::string labels, values, pattern;
    // An unescaped bar would end the Markdown table cell.
    for (char c : r.pattern) pattern += c == '|' ? "\\|" : std::string(1, c);
    for (std::string_view p : splitBars(r.pattern)) {
      if (p.size() >= 2 && p.front() == '<' && p.back() == '>') {
        labels += fmt::format("{}`{}`", labels.empty() ? "" : ", ", p.substr(1, p.size() - 2));
        continue;
      }
      for (size_t open = p.find('{'); open != std::string_view::npos; open = p.find('{', open + 1)) {
        std::string_view placeholder = p.substr(open + 1, p.find('}', open) - open - 1);
        size_t star = placeholder.find('*');
        std::string fam = familyName(r.metric, placeholder.substr(0, star));
        values += fmt::format("{}`{}` {}{}", values.empty() ? "" : "<br>", fam,
                              fam.ends_with("_total") ? "counter" : "gauge",
                              star == std::string_view::npos ? "" : fmt::format(" (× {})", placeholder.substr(star + 1)));
      }
    }
    // An empty pattern splits into one empty field and yields no families, so the help text fills
    // the cell.
    if (r.pattern.empty()) values = "no numeric value: " + std::string(r.help);
    out += fmt::format("| `{}` | {} | {} | {} |\n", r.payload_name, pattern.empty() ? "-" : "`" + pattern + "`",
                       labels.empty() ? "-" : labels, values);
  }
  return out;
}
