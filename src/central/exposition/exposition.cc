#include "central/exposition/exposition.h"

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

namespace {

std::string familyName(std::string_view block, std::string_view field) {
  std::string b(block);
  for (char& ch : b) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  return field.empty() ? fmt::format("pg_vardell_{}", b) : fmt::format("pg_vardell_{}_{}", b, field);
}

std::string labelSet(const ServerLatest& s, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = fmt::format("server_id=\"{}\",host=\"{}\"", escapeLabelValue(s.server_id), escapeLabelValue(s.host));
  for (const auto& [name, value] : extra) out += fmt::format(",{}=\"{}\"", name, escapeLabelValue(value));
  return out;
}

// A family's text is deflated a piece at a time as its lines come: what a
// scrape holds is every family's deflated text and at most one piece of
// plain lines each, never the fleet's plain text.
constexpr size_t kPiece = 64 * 1024;

struct Family {
  std::string pending;  // its HELP and TYPE, then lines, not yet deflated
  DeflatedText done;
};

// Families in order of first appearance.
class Families {
 public:
  explicit Families(Deflater& deflater) : deflater_(deflater) {}
  Family& get(const std::string& name, std::string_view help) {
    auto [it, fresh] = byName_.try_emplace(name);
    if (fresh) {
      order_.push_back(name);
      std::string_view type = name.ends_with("_total") ? "counter" : "gauge";
      it->second.pending = fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    return it->second;
  }
  void add(const std::string& name, std::string_view help, const std::string& labels, double value) {
    // Two lines with one label set (a repeated line): the first one wins.
    if (!seen_.insert(name + "{" + labels + "}").second) return;
    Family& f = get(name, help);
    fmt::format_to(std::back_inserter(f.pending), "{}{{{}}} {}\n", name, labels, value);
    if (f.pending.size() >= kPiece) {
      deflater_.append(f.done, f.pending);
      f.pending.clear();
    }
  }
  void endServer() { seen_.clear(); }
  // Every family in turn; each one's memory goes as it joins the whole.
  DeflatedText render() {
    size_t size = 0;
    for (auto& [name, f] : byName_) {
      deflater_.append(f.done, f.pending);
      f.pending = std::string();
      size += f.done.blocks.size();
    }
    DeflatedText out;
    out.blocks.reserve(size);
    for (const std::string& name : order_) {
      Family& f = byName_.at(name);
      appendDeflated(out, f.done);
      f = Family();
    }
    return out;
  }

 private:
  Deflater& deflater_;
  std::vector<std::string> order_;
  std::map<std::string, Family> byName_;
  std::set<std::string> seen_;
};

// Lines told apart by a process, a statement, a table or an index make
// series that come and go with them: kept in the history and the API, not
// offered to Prometheus, whose every series is a cost for as long as it
// keeps it.
bool exposed(const MetricDef& d) {
  static constexpr std::string_view kChurning[] = {"pid",     "blocked_pid", "blocking_pid", "query", "gid",
                                                   "command", "rank",        "client_addr",  "table", "index"};
  for (const FieldDef& f : fieldsOf(d)) {
    if (f.kind != FieldKind::kLabel) continue;
    for (std::string_view c : kChurning) {
      if (f.name == c) return false;
    }
  }
  return true;
}

std::string valueHelp(const MetricDef& d, const FieldDef& f) {
  std::string field = f.name;
  for (char& ch : field) ch = ch == '_' ? ' ' : ch;
  return field.empty() ? fmt::format("{}.", d.help) : fmt::format("{}: {}.", d.help, field);
}

}  // namespace

std::string escapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += "\xEF\xBF\xBD";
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

struct FleetExposition::Parts {
  Deflater deflater{kExpositionGzipLevel};
  Families families{deflater};
};

FleetExposition::FleetExposition() : parts_(std::make_unique<Parts>()) {}
FleetExposition::~FleetExposition() = default;

void FleetExposition::add(const ServerLatest& s) {
  Families& families = parts_->families;
  families.add("pg_vardell_payload_received_timestamp_seconds",
               "Time the service received the server's newest payload.", labelSet(s, {}), s.received_unix);
  for (const LatestRun& r : s.view.runs) {
    std::string labels = labelSet(s, {{"frequency", r.frequency}});
    families.add("pg_vardell_payload_collected_timestamp_seconds",
                 "Collection time of the newest run of each frequency.", labels, r.collected_unix);
    families.add("pg_vardell_payload_metrics_attempted", "Metrics the newest run of each frequency attempted.",
                 labels, r.attempted);
    families.add("pg_vardell_payload_metrics_succeeded", "Metrics the newest run of each frequency collected.",
                 labels, r.succeeded);
    families.add("pg_vardell_payload_metrics_failed", "Metrics the newest run of each frequency failed to collect.",
                 labels, r.failed);
    families.add("pg_vardell_payload_collection_seconds", "Duration of the newest run of each frequency.", labels,
                 r.collection_seconds);
  }
  for (const LatestMetric& m : s.view.metrics) {
    if (!m.def) continue;
    families.add("pg_vardell_metric_failing", "1 while a metric's newest run failed to collect it.",
                 labelSet(s, {{"metric", std::string(m.def->name)}}), m.failed_unix ? 1 : 0);
  }
  for (const LatestMetric& m : s.view.metrics) {
    if (!m.def || !m.has_value || !exposed(*m.def)) continue;
    const std::vector<FieldDef>& fields = fieldsOf(*m.def);
    size_t series = 0;
    for (const std::string& line : m.lines) {
      auto decoded = decodeLine(fields, line);
      if (!decoded || decoded->numbers.empty()) continue;
      if (++series > kMaxLinesPerMetric) break;
      std::string labels = labelSet(s, decoded->labels);
      for (const auto& [name, value] : decoded->numbers) {
        const FieldDef* f = nullptr;
        for (const FieldDef& fd : fields) {
          if ((fd.kind == FieldKind::kGauge || fd.kind == FieldKind::kCounter) && fd.name == name) f = &fd;
        }
        families.add(familyName(m.def->block, name), valueHelp(*m.def, *f), labels, value);
      }
    }
  }
  // Every line carries the server's labels: no later server can repeat one.
  families.endServer();
}

DeflatedText FleetExposition::finish() { return parts_->families.render(); }

std::string renderFleet(const std::vector<ServerLatest>& servers) {
  FleetExposition out;
  for (const ServerLatest& s : servers) out.add(s);
  auto text = gunzip(gzipMember(out.finish()));
  return text ? *text : std::string();
}
