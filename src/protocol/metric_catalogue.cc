#include "protocol/metric_catalogue.h"

#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace {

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

bool plainName(std::string_view n) {
  for (char c : n) {
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The unit a number's name ends in; counters are named for what they count.
std::string unitOf(std::string_view name) {
  if (name == "total") return "count";
  if (name.ends_with("_total")) name.remove_suffix(6);
  static constexpr std::pair<std::string_view, std::string_view> kEndings[] = {
      {"bits_per_second", "bits per second"}, {"per_second", "per second"}, {"bytes", "bytes"},
      {"seconds", "seconds"}, {"ratio", "ratio"}, {"celsius", "degrees Celsius"}, {"hertz", "hertz"},
  };
  for (auto [ending, unit] : kEndings) {
    if (name == ending || name.ends_with("_" + std::string(ending))) return std::string(unit);
  }
  return "count";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// The fields of one "|"-separated part: one for a label, a text, a literal
// or the rest; one per number where numbers stand between literal texts.
Result<std::vector<FieldDef>> parsePart(std::string_view p, size_t part) {
  FieldDef f{};
  f.part = part;
  if (p.size() >= 2 && p.front() == '<' && p.back() == '>') {
    f.kind = FieldKind::kLabel;
    f.name = std::string(p.substr(1, p.size() - 2));
  } else if (p.size() >= 2 && p.front() == '[' && p.back() == ']') {
    f.kind = FieldKind::kText;
    std::string_view inner = p.substr(1, p.size() - 2);
    if (size_t colon = inner.find(':'); colon != std::string_view::npos) {
      f.note = std::string(inner.substr(colon + 1));
      if (f.note != "size" && f.note != "free") return fail(fmt::format("unknown text note in {}", p));
      inner = inner.substr(0, colon);
    }
    f.name = std::string(inner);
  } else if (p == "*") {
    f.kind = FieldKind::kRest;
    return std::vector<FieldDef>{f};
  } else if (p.find('{') != std::string_view::npos) {
    std::vector<FieldDef> out;
    size_t at = 0;
    while (true) {
      size_t open = p.find('{', at);
      if (open == std::string_view::npos) break;
      size_t close = p.find('}', open);
      if (close == std::string_view::npos) return fail(fmt::format("unclosed brace in {}", p));
      FieldDef n{};
      n.part = part;
      n.prefix = std::string(p.substr(at, open - at));
      if (!out.empty() && n.prefix.empty()) return fail(fmt::format("two numbers need text between them: {}", p));
      std::string_view inner = p.substr(open + 1, close - open - 1);
      if (size_t star = inner.find('*'); star != std::string_view::npos) {
        std::string_view k = inner.substr(star + 1);
        auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), n.scale);
        if (ec != std::errc() || end != k.data() + k.size() || !(n.scale > 0)) {
          return fail(fmt::format("bad scale in {}", p));
        }
        inner = inner.substr(0, star);
      }
      n.name = std::string(inner);
      if (!plainName(n.name) || (n.name.empty() && p != "{}")) {
        return fail(fmt::format("number name must be lower snake case: {}", p));
      }
      n.kind = n.name == "total" || n.name.ends_with("_total") ? FieldKind::kCounter : FieldKind::kGauge;
      n.unit = unitOf(n.name);
      // Text after a number may not read as more of it.
      if (n.prefix.find_first_of("{}") != std::string::npos || n.prefix.starts_with(".") ||
          (!out.empty() && n.prefix[0] >= '0' && n.prefix[0] <= '9')) {
        return fail(fmt::format("malformed text between numbers in {}", p));
      }
      out.push_back(std::move(n));
      at = close + 1;
    }
    std::string rest(p.substr(at));
    if (rest.find_first_of("{}") != std::string::npos || rest.starts_with(".") ||
        (!rest.empty() && rest[0] >= '0' && rest[0] <= '9')) {
      return fail(fmt::format("the text after a number may not read as more of it: {}", p));
    }
    out.back().suffix = rest;
    return out;
  } else {
    if (p.find_first_of("<>[]{}") != std::string_view::npos) return fail(fmt::format("malformed field {}", p));
    f.kind = FieldKind::kLiteral;
    f.prefix = std::string(p);
    return std::vector<FieldDef>{f};
  }
  if (f.name.empty() || !plainName(f.name)) return fail(fmt::format("field name must be lower snake case: {}", p));
  return std::vector<FieldDef>{f};
}


}  // namespace

const MetricDef* findMetric(std::string_view name) {
  static const std::map<std::string, const MetricDef*, std::less<>> byName = [] {
    std::map<std::string, const MetricDef*, std::less<>> m;
    for (const MetricDef& d : metricCatalogue()) m.emplace(std::string(d.name), &d);
    return m;
  }();
  auto it = byName.find(lower(name));
  return it == byName.end() ? nullptr : it->second;
}

const std::vector<const MetricDef*>& metricsOfBlock(std::string_view block) {
  // Built once: the ingest asks for every block of every payload.
  static const std::map<std::string_view, std::vector<const MetricDef*>, std::less<>> byBlock = [] {
    std::map<std::string_view, std::vector<const MetricDef*>, std::less<>> m;
    for (const MetricDef& d : metricCatalogue()) m[d.block].push_back(&d);
    return m;
  }();
  static const std::vector<const MetricDef*> kNone;
  auto it = byBlock.find(block);
  return it == byBlock.end() ? kNone : it->second;
}

std::vector<std::string_view> catalogueFamilies() {
  std::vector<std::string_view> out;
  for (const MetricDef& d : metricCatalogue()) {
    if (out.empty() || out.back() != d.family) out.push_back(d.family);
  }
  return out;
}

std::string_view sourceName(MetricSource s) {
  switch (s) {
    case MetricSource::kPostgres: return "PostgreSQL";
    case MetricSource::kSystem: return "operating system";
    case MetricSource::kHighAvailability: return "Patroni, backup or pooler";
    case MetricSource::kAgent: return "agent";
  }
  return "";
}

Result<std::vector<FieldDef>> patternFields(std::string_view pattern) {
  std::vector<FieldDef> out;
  if (pattern.empty()) return out;
  std::vector<std::string_view> parts = splitBars(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto fields = parsePart(parts[i], i);
    if (!fields) return std::unexpected(fields.error());
    if (fields->front().kind == FieldKind::kRest && i + 1 != parts.size()) return fail("\"*\" may only end a pattern");
    for (FieldDef& f : *fields) {
      for (const FieldDef& seen : out) {
        if (!f.name.empty() && seen.name == f.name) return fail(fmt::format("field {} named twice", f.name));
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

const std::vector<FieldDef>& fieldsOf(const MetricDef& m) {
  // Every entry parsed once, at first use; read without a lock after that.
  static const std::vector<std::vector<FieldDef>> parsed = [] {
    std::vector<std::vector<FieldDef>> out;
    for (const MetricDef& d : metricCatalogue()) out.push_back(patternFields(d.pattern).value_or(std::vector<FieldDef>{}));
    return out;
  }();
  auto all = metricCatalogue();
  if (&m >= all.data() && &m < all.data() + all.size()) return parsed[static_cast<size_t>(&m - all.data())];
  // An entry from elsewhere (a test's): parsed on each call.
  thread_local std::vector<FieldDef> other;
  other = patternFields(m.pattern).value_or(std::vector<FieldDef>{});
  return other;
}

std::optional<DecodedLine> decodeLine(std::span<const FieldDef> fields, std::string_view line) {
  if (fields.empty()) return std::nullopt;
  std::vector<std::string_view> parts = splitBars(line);
  bool rest = fields.back().kind == FieldKind::kRest;
  size_t need = fields.back().part + (rest ? 0 : 1);
  if (rest ? parts.size() < need : parts.size() != need) return std::nullopt;
  DecodedLine out;
  size_t at = 0;  // where the next number's text starts within its part
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldDef& f = fields[i];
    if (f.kind == FieldKind::kRest) break;
    std::string_view text = parts[f.part];
    switch (f.kind) {
      case FieldKind::kLabel: out.labels.emplace_back(f.name, text); break;
      case FieldKind::kText: out.texts.emplace_back(f.name, text); break;
      case FieldKind::kLiteral:
        if (text != f.prefix) return std::nullopt;
        break;
      case FieldKind::kRest: break;
      case FieldKind::kGauge:
      case FieldKind::kCounter: {
        if (i == 0 || fields[i - 1].part != f.part) at = 0;
        if (text.substr(at, f.prefix.size()) != f.prefix) return std::nullopt;
        at += f.prefix.size();
        bool last = i + 1 == fields.size() || fields[i + 1].part != f.part;
        // The last number of a part runs to its suffix; an earlier one as
        // far as a number reads.
        std::string_view number = text.substr(at);
        if (last) {
          if (!number.ends_with(f.suffix) || number.size() < f.suffix.size()) return std::nullopt;
          number.remove_suffix(f.suffix.size());
        }
        double v = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
        if (ec != std::errc() || end == number.data() || !std::isfinite(v)) return std::nullopt;
        if (last && end != number.data() + number.size()) return std::nullopt;
        at += static_cast<size_t>(end - number.data());
        out.numbers.emplace_back(f.name, v * f.scale);
        break;
      }
    }
  }
  return out;
}

std::string catalogueMarkdown() {
  std::string out =
      "# Metrics\n\n"
      "Every metric the agent collects, generated from the metric catalogue\n"
      "(`pg_vardell_central metrics` prints this page). Each value line of a\n"
      "metric is read field by field: labels tell the lines of one metric\n"
      "apart, numbers are gauges or counters (a counter is shown as a rate),\n"
      "texts are kept as facts. Numbers are stored in the unit given.\n\n"
      "Default frequency is the section of the default configuration file that\n"
      "lists the metric (\"-\": collected only when a configuration lists it).\n";
  size_t count = 0;
  for (std::string_view family : catalogueFamilies()) {
    out += fmt::format("\n## {}\n", family);
    for (const MetricDef& d : metricCatalogue()) {
      if (d.family != family) continue;
      ++count;
      out += fmt::format("\n### `{}`\n\n{}.\n\nBlock `{}`, default frequency {}, source: {}.\n", d.name, d.help,
                         d.block, d.frequency.empty() ? "-" : d.frequency, sourceName(d.source));
      const std::vector<FieldDef>& fields = fieldsOf(d);
      if (fields.empty()) {
        out += "\nIts lines carry nothing to decode.\n";
        continue;
      }
      std::string shape;
      for (char c : d.pattern) shape += c == '|' ? std::string("\\|") : std::string(1, c);
      out += fmt::format("\nValue line: `{}`\n\n| # | Field | Kind | Unit |\n|---|---|---|---|\n", shape);
      for (size_t i = 0; i < fields.size(); ++i) {
        const FieldDef& f = fields[i];
        std::string name = f.name.empty() ? "value" : f.name, kind, unit = f.unit.empty() ? "-" : f.unit;
        switch (f.kind) {
          case FieldKind::kLabel: kind = "label"; break;
          case FieldKind::kGauge: kind = "gauge"; break;
          case FieldKind::kCounter: kind = "counter"; break;
          case FieldKind::kText:
            kind = f.note == "size" ? "text (a size written for people)"
                   : f.note == "free" ? "text (free text)"
                                      : "text fact";
            break;
          case FieldKind::kLiteral: kind = "fixed text"; name = "`" + f.prefix + "`"; break;
          case FieldKind::kRest: kind = "rest of the line, ignored"; name = "-"; break;
        }
        if (f.kind == FieldKind::kGauge || f.kind == FieldKind::kCounter) {
          if (f.scale != 1) unit += fmt::format(" (the line's number × {})", f.scale);
          if (f.name.empty()) name = "value";
        }
        out += fmt::format("| {} | {} | {} | {} |\n", i + 1, name, kind, unit);
      }
    }
  }
  out += fmt::format("\n{} metrics.\n", count);
  return out;
}
