/*
 * Decides one alert round from the data in EvalInput and returns what to write as an
 * AlertRoundWrite. For each server, evaluateRound parses its latest metrics and runs the built-in
 * and tenant rules, which raise active alerts and remember values for later rounds. It then
 * matches those alerts with the stored states by server and key: new ones start pending, old ones
 * may turn firing, and ones not raised again end. Last, it builds the outbox messages for
 * Alertmanager, webhooks and mail from the alerts that fired or resolved.
 */
#include "central/alerts/evaluate.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "central/alerts/rules.h"
#include "central/history/fleet_figures.h"
#include "central/history/latest.h"
#include "central/http/times.h"
#include "protocol/metric_catalogue.h"

using nlohmann::json;


double versionsBehind(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long> out;
    long n = 0;
    bool digit = false;
    for (char c : v) {
      if (c >= '0' && c <= '9') {
        n = n * 10 + (c - '0');
        digit = true;
        if (n > 1000000000) return std::vector<long>();
      } else if (c == '.' && digit) {
        out.push_back(n);
        n = 0;
        digit = false;
      } else {
        // A foreign character, a leading dot or a doubled dot makes the whole version unreadable,
        // so "3.13-rc1" counts as 0 behind.
        return std::vector<long>();
      }
    }
    // Catches an empty version and one that ends in a dot.
    if (!digit) return std::vector<long>();
    out.push_back(n);
    return out;
  };
  std::vector<long> x = parts(a), y = parts(b);
  if (x.empty() || y.empty()) return 0;
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Missing components count as 0, so 3.13 equals 3.13.0.
    long p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? static_cast<double>(q - p) : 0;
  }
  return 0;
}

// How far ahead a firing alert's endsAt is set. Alertmanager resolves an alert by itself once
// endsAt passes, so the margin spans several rounds or resends: an eval_s of 600, if above
// kResendSeconds, gives 2400 seconds.
double alertmanagerHold(int eval_s) { return 4 * std::max<double>(eval_s, kResendSeconds); }

namespace {

// Invalid UTF-8 is replaced, as dump would otherwise throw and end the round.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The series of one metric: each decoded line's labels and its numbers and texts.
std::vector<DecodedLine> linesOf(const LatestMetric& m) {
  std::vector<DecodedLine> out;
  if (!m.def) return out;
  for (const std::string& line : m.lines) {
    // A line that does not decode is skipped and the others still count.
    if (auto d = decodeLine(fieldsOf(*m.def), line)) out.push_back(std::move(*d));
  }
  return out;
}

std::optional<double> numberIn(const DecodedLine& d, std::string_view field) {
  for (const auto& [name, v] : d.numbers) {
    // A number without a name answers to "value". Infinities and NaN are passed over, so they
    // reach no threshold.
    if ((name.empty() ? "value" : name) == field && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

std::string textIn(const DecodedLine& d, std::string_view field) {
  for (const auto& [name, v] : d.texts) {
    if (name == field) return v;
  }
  return "";
}

// What one server's round reads and remembers.
struct ServerRound {
  const AlertServerRow& server;
  LatestView view;
  double now;
  const std::string& released;
  const std::map<std::string, AlertMemoryRow>& memory;  // by memory key
  // The list shared by the whole round. Values remembered go here and not into `memory`, so recall
  // keeps returning what earlier rounds stored.
  std::vector<AlertMemoryRow>& remembered;
  std::vector<ActiveAlert> active;

  const LatestMetric* metric(std::string_view name) const {
    for (const LatestMetric& m : view.metrics) {
      // A metric without a value is treated as absent, even when failed runs are known.
      if (m.key == name && m.has_value) return &m;
    }
    return nullptr;
  }
  const AlertMemoryRow* recall(const std::string& key) const {
    auto it = memory.find(key);
    return it == memory.end() ? nullptr : &it->second;
  }
  void remember(const std::string& key, double ts, double value, double extra) {
    const AlertMemoryRow* m = recall(key);
    // Unchanged values are not written again.
    if (m && m->ts == ts && m->value == value && m->extra == extra) return;
    remembered.push_back({server.server_id, key, ts, value, extra});
  }
  // Adds an active alert. Its key is the rule key plus the series labels, taken before the
  // identity labels are added, so a changed host name or severity continues the same alert instead
  // of starting another.
  void raise(std::string alertname, std::string severity, std::string summary, std::string rule_key,
             std::map<std::string, std::string> series, double value, int for_s) {
    ActiveAlert a;
    json key_labels = json::object();
    for (const auto& [k, v] : series) key_labels[k] = v;
    a.key = rule_key + "|" + dump(key_labels);
    a.labels = std::move(series);
    // Set after the series labels, so these five replace a series label of the same name.
    a.labels["alertname"] = alertname;
    a.labels["server_id"] = server.server_id;
    a.labels["host"] = server.hostname;
    a.labels["severity"] = severity;
    a.labels["tenant"] = server.tenant;
    a.alertname = std::move(alertname);
    a.severity = std::move(severity);
    a.summary = std::move(summary);
    a.value = value;
    a.for_s = for_s;
    active.push_back(std::move(a));
  }
};

std::map<std::string, std::string> labelMap(const DecodedLine& d) {
  return {d.labels.begin(), d.labels.end()};
}

// `threshold` and `for_s` already include the tenant's override. Returning without a raise is how
// an alert ends: evaluateRound closes stored states that were not raised again.
void judgeBuiltin(ServerRound& s, const BuiltinRule& rule, double threshold, int for_s) {
  std::string name(rule.name), severity(rule.severity), summary(rule.meaning);
  switch (rule.kind) {
    case BuiltinKind::kStopped: {
      if (s.view.runs.empty()) return;
      double newest = 0;
      for (const LatestRun& r : s.view.runs) newest = std::max(newest, r.received_unix);
      int minutes = 0;
      for (const LatestRun& r : s.view.runs) {
        int m = frequencyMinutes(r.frequency);
        // The shortest positive period sets the limit: with runs every 3 and 60 minutes and a
        // threshold of 3, the alert is raised after 3 * 3 * 60 = 540 seconds without a run.
        if (m > 0 && (minutes == 0 || m < minutes)) minutes = m;
      }
      if (minutes == 0) return;
      double age = s.now - newest;
      if (age > threshold * minutes * 60) s.raise(name, severity, summary, name, {}, age, for_s);
      return;
    }
    case BuiltinKind::kMetricFailing: {
      for (const LatestMetric& m : s.view.metrics) {
        // Skips metrics that have not failed, or whose value is at least as new as the failure.
        if (!m.failed_unix || (m.has_value && m.collected_unix >= *m.failed_unix)) continue;
        double period = std::max(1, frequencyMinutes(m.failed_frequency)) * 60.0;
        int runs = std::max(1, static_cast<int>(threshold));
        // Failing since its last good run: that many periods of failed
        // runs; never good: the alert waits the periods out itself.
        if (m.has_value) {
          // Adding 0.5 before floor rounds to the nearest run, which absorbs jitter: 530 seconds
          // at a period of 180 is 2.94, counted as 3.
          double failed_runs = std::floor((*m.failed_unix - m.collected_unix) / period + 0.5);
          if (failed_runs < runs) continue;
          s.raise(name, severity, summary, name, {{"metric", m.key}}, failed_runs, for_s);
        } else {
          // With a threshold of 3 and a period of 180 seconds the alert stays pending for at least
          // (3 - 1) * 180 = 360 seconds.
          s.raise(name, severity, summary, name, {{"metric", m.key}}, runs,
                  std::max(for_s, static_cast<int>((runs - 1) * period)));
        }
      }
      return;
    }
    case BuiltinKind::kSeries:
    case BuiltinKind::kRatio: {
      const LatestMetric* m = s.metric(rule.metric);
      if (!m) return;
      for (const DecodedLine& d : linesOf(*m)) {
        auto v = numberIn(d, rule.field);
        if (!v) continue;
        if (rule.kind == BuiltinKind::kRatio) {
          auto of = numberIn(d, rule.field2);
          // A zero, negative or missing divisor gives no ratio, hence no alert for that series.
          if (!of || *of <= 0) continue;
          *v /= *of;
        }
        if (compare(*v, rule.op, threshold)) s.raise(name, severity, summary, name, labelMap(d), *v, for_s);
      }
      return;
    }
    case BuiltinKind::kLineCount: {
      const LatestMetric* m = s.metric(rule.metric);
      if (!m) return;
      // Counts the raw lines, whether or not they decode.
      double n = static_cast<double>(m->lines.size());
      if (compare(n, rule.op, threshold)) s.raise(name, severity, summary, name, {}, n, for_s);
      return;
    }
    case BuiltinKind::kMemberDown: {
      const LatestMetric* m = s.metric(rule.metric);
      if (!m) return;
      for (const DecodedLine& d : linesOf(*m)) {
        std::string state = textIn(d, rule.field);
        // An empty state is taken as unknown, not as down.
        if (state == "running" || state == "streaming" || state.empty()) continue;
        s.raise(name, severity, summary, name, labelMap(d), 1, for_s);
      }
      return;
    }
    case BuiltinKind::kFailover: {
      const LatestMetric* m = s.metric(rule.metric);
      if (!m) return;
      auto lines = linesOf(*m);
      if (lines.empty()) return;
      auto timeline = numberIn(lines.front(), rule.field);
      if (!timeline) return;
      std::string key = name;
      const AlertMemoryRow* seen = s.recall(key);
      // `extra` holds the time of the last rise, 0 when none was seen, so the first sight of a
      // server raises nothing.
      double rose = seen ? seen->extra : 0;
      if (seen && *timeline > seen->value) rose = s.now;
      s.remember(key, m->collected_unix, *timeline, rose);
      // The alert lasts `threshold` seconds from the rise: with 3600, a rise noticed at 1000 is
      // raised until just before 4600, then ends by itself.
      if (rose > 0 && s.now - rose < threshold) s.raise(name, severity, summary, name, {}, *timeline, for_s);
      return;
    }
    case BuiltinKind::kAgentVersion: {
      // The agent's own figures carry its version as "version|3.13.249".
      const LatestMetric* m = s.metric(rule.metric);
      // Without a known released version there is nothing to compare with.
      if (!m || s.released.empty()) return;
      for (const std::string& line : m->lines) {
        if (!line.starts_with("version|")) continue;
        std::string version = line.substr(8);
        double behind = versionsBehind(version, s.released);
        if (compare(behind, rule.op, threshold)) {
          s.raise(name, severity, summary, name, {{"version", version}, {"released", s.released}}, behind, for_s);
        }
      }
      return;
    }
    case BuiltinKind::kBackupAge: {
      const LatestMetric* m = s.metric(rule.metric);
      if (!m) return;
      for (const DecodedLine& d : linesOf(*m)) {
        auto labels = labelMap(d);
        std::string key_label = labels["key"];
        if (!key_label.starts_with("backup_stanza_")) continue;
        std::string stanza = key_label.substr(std::string_view("backup_stanza_").size());
        std::string status = textIn(d, "value");
        std::string key = name + "|" + stanza;
        const AlertMemoryRow* seen = s.recall(key);
        // When the stanza last read ok; from its first sight when never.
        double good = seen ? seen->ts : s.now;
        // A running backup counts as good. The max keeps the time from moving back when the sample
        // is older than what is remembered.
        if (status == "ok" || status == "running") good = std::max(good, m->collected_unix);
        // Stored even when the status is bad, so that a stanza never seen ok ages from its first
        // sight.
        s.remember(key, good, 0, 0);
        double age = s.now - good;
        if (compare(age, rule.op, threshold)) s.raise(name, severity, summary, name, {{"stanza", stanza}}, age, for_s);
      }
      return;
    }
  }
}

// Applies one tenant rule to the server. An empty server_id or tag places no limit, and each
// series that matches is judged and raised separately.
void judgeTenantRule(ServerRound& s, const AlertRuleRow& rule) {
  if (!rule.server_id.empty() && rule.server_id != s.server.server_id) return;
  // The server's tags as read this round: one that lost the tag leaves the
  // rule, and its alerts resolve as those of a deleted rule do.
  if (!rule.tag.empty() && std::find(s.server.tags.begin(), s.server.tags.end(), rule.tag) == s.server.tags.end()) {
    return;
  }
  const LatestMetric* m = s.metric(rule.metric);
  if (!m) return;
  bool counter = isCounterField(rule.metric, rule.field);
  std::string name = rule.metric + "_" + rule.field;
  std::string summary = fmt::format("{}.{}{} {} {:g}{}", rule.metric, rule.field, counter ? " per second" : "",
                                    rule.op, rule.threshold, rule.for_s > 0 ? " for " + formatDuration(rule.for_s) : "");
  for (const DecodedLine& d : linesOf(*m)) {
    auto labels = labelMap(d);
    // A rule without labels matches every series, and a series may carry more labels than the rule
    // names.
    bool match = std::all_of(rule.labels.begin(), rule.labels.end(), [&](const auto& kv) {
      auto it = labels.find(kv.first);
      return it != labels.end() && it->second == kv.second;
    });
    if (!match) continue;
    auto v = numberIn(d, rule.field);
    if (!v) continue;
    if (counter) {
      // A rate between two runs; a fall (a restart or a reset) gives none.
      json lk = json::object();
      for (const auto& [k, val] : labels) lk[k] = val;
      // The rule id is part of the key, so two rules on one series keep separate baselines.
      std::string key = "rule " + rule.id + "|" + dump(lk);
      const AlertMemoryRow* seen = s.recall(key);
      std::optional<double> rate;
      // Rounds can come more often than samples. The same sample then reuses the stored rate, as a
      // fresh calculation would have no time span to divide by.
      if (seen && seen->ts == m->collected_unix) {
        if (seen->extra >= 0) rate = seen->extra;
        s.remember(key, seen->ts, seen->value, seen->extra);
      } else {
        double r = -1;
        // A value of 100 at 1000 and 700 at 1060 gives 600 / 60 = 10 per second. First sight or a
        // fall leaves -1, meaning no rate, and the new value becomes the baseline.
        if (seen && m->collected_unix > seen->ts && *v >= seen->value) r = (*v - seen->value) / (m->collected_unix - seen->ts);
        s.remember(key, m->collected_unix, *v, r);
        if (r >= 0) rate = r;
      }
      if (!rate) continue;
      v = rate;
    }
    if (!compare(*v, rule.op, rule.threshold)) continue;
    labels["rule_id"] = rule.id;
    s.raise(name, rule.severity, summary, "rule " + rule.id, labels, *v, rule.for_s);
  }
}

// A notification's view of one alert.
struct Notice {
  // Points into the `rows` or `ended` vectors of evaluateRound, which must outlive the notice and
  // not reallocate.
  const AlertStateRow* state;
  std::string status;  // "firing" or "resolved"
  double ends = 0;     // resolved: when
  std::string summary;
};

// `hold_until` matters for firing alerts sent to Alertmanager; the webhook path passes 0 because
// its firing endsAt is replaced below.
json alertJson(const Notice& n, bool for_alertmanager, double hold_until) {
  json labels = json::parse(n.state->labels, nullptr, false);
  if (!labels.is_object()) labels = json::object();
  json a = json::object();
  a["labels"] = labels;
  a["annotations"] = {{"summary", n.summary}, {"value", fmt::format("{:g}", n.state->value)}};
  double starts = n.state->firing_since > 0 ? n.state->firing_since : n.state->active_since;
  a["startsAt"] = rfc3339Text(starts);
  a["endsAt"] = n.status == "resolved" ? rfc3339Text(n.ends) : rfc3339Text(hold_until);
  a["generatorURL"] = "";
  if (!for_alertmanager) {
    a["status"] = n.status;
    // The year 1 stands for "no end yet", as in Alertmanager's webhooks.
    if (n.status == "firing") a["endsAt"] = "0001-01-01T00:00:00Z";
    // Server and key identify the alert across rounds, so its firing and resolved messages share a
    // fingerprint. A failed hash leaves it empty.
    std::string fp = sha256Hex(n.state->server_id + "\n" + n.state->key).value_or("");
    a["fingerprint"] = fp.substr(0, 16);
  }
  return a;
}

// The body of a webhook: the shape of Alertmanager's own webhook, so its
// receivers read it as they are.
std::string webhookBody(const std::string& tenant, const std::string& status, const std::vector<Notice>& notices) {
  json alerts = json::array();
  std::map<std::string, std::string> common;
  bool first = true;
  for (const Notice& n : notices) {
    json a = alertJson(n, false, 0);
    alerts.push_back(a);
    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : a["labels"].items()) {
      if (v.is_string()) labels[k] = v.get<std::string>();
    }
    if (first) {
      common = labels;
      first = false;
    } else {
      // Keeps the labels all alerts agree on: two alerts of equal severity on different hosts keep
      // `severity` and lose `host`.
      std::erase_if(common, [&](const auto& kv) {
        auto it = labels.find(kv.first);
        return it == labels.end() || it->second != kv.second;
      });
    }
  }
  json j = json::object();
  j["version"] = "4";
  // For tenant acme this reads {}:{tenant="acme"}; doubled braces are fmt's escape for one.
  j["groupKey"] = fmt::format("{{}}:{{tenant=\"{}\"}}", tenant);
  j["truncatedAlerts"] = 0;
  j["status"] = status;
  j["receiver"] = "pg_vardell";
  j["groupLabels"] = {{"tenant", tenant}};
  j["commonLabels"] = common;
  j["commonAnnotations"] = json::object();
  j["externalURL"] = "";
  j["alerts"] = alerts;
  return dump(j);
}

// Returns a JSON object with subject and text, not a finished mail. Two firing alerts of acme get
// the subject "[FIRING:2] pg_vardell alerts of acme".
std::string mailBody(const std::string& tenant, const std::string& status, const std::vector<Notice>& notices) {
  std::string subject = fmt::format("[{}:{}] pg_vardell alerts of {}", status == "firing" ? "FIRING" : "RESOLVED",
                                    notices.size(), tenant);
  std::string text;
  for (const Notice& n : notices) {
    json labels = json::parse(n.state->labels, nullptr, false);
    auto label = [&](const char* k) { return labels.is_object() && labels.contains(k) ? labels[k].get<std::string>() : ""; };
    double starts = n.state->firing_since > 0 ? n.state->firing_since : n.state->active_since;
    text += fmt::format("{} {} on {} ({}): {}\n", status == "firing" ? "Firing" : "Resolved", label("alertname"),
                        label("host"), label("server_id"), n.summary);
    text += fmt::format("  severity {}, value {:g}, since {}", label("severity"), n.state->value, rfc3339Text(starts));
    if (status == "resolved") text += ", resolved " + rfc3339Text(n.ends);
    text += "\n";
  }
  return dump(json{{"subject", subject}, {"text", text}});
}

}  // namespace

// Works on its input alone and returns every change for the caller to store. All servers must be
// judged before the endings are computed, since a state counts as ended when no server raised its
// key.
AlertRoundWrite evaluateRound(const EvalInput& in) {
  AlertRoundWrite w;
  std::map<std::string, AlertMemoryRow> no_memory;
  std::map<std::string, std::map<std::string, AlertMemoryRow>> memory;
  for (const AlertMemoryRow& m : in.memory) memory[m.server_id][m.key] = m;
  std::map<std::pair<std::string, std::string>, ThresholdOverride> overrides;
  for (const AlertThresholdRow& t : in.thresholds) overrides[{t.tenant, t.alertname}] = {t.threshold, t.for_s};
  std::map<std::string, std::vector<const AlertRuleRow*>> rules;
  for (const AlertRuleRow& r : in.rules) rules[r.tenant].push_back(&r);
  std::set<std::string> silenced;
  for (const SilenceRow& s : in.silences) {
    // The window includes its start and excludes its end.
    if (s.starts_unix <= in.now && in.now < s.ends_unix) silenced.insert(s.server_id);
  }
  std::map<std::pair<std::string, std::string>, const AlertStateRow*> states;
  for (const AlertStateRow& a : in.states) states[{a.server_id, a.key}] = &a;

  std::set<std::pair<std::string, std::string>> still;
  // Rows written this round, kept for the notifications (stable addresses).
  std::vector<AlertStateRow> rows;
  rows.reserve(in.states.size() + 64);
  // Indexes rather than pointers, because `rows` may still grow and move its elements.
  std::vector<std::pair<size_t, std::string>> fired;  // row index, summary
  std::map<std::string, std::string> summaries;       // server \n key -> summary
  for (const AlertServerRow& server : in.servers) {
    auto mem = memory.find(server.server_id);
    // The round holds a reference to the memory, so a server without any needs the named empty
    // map.
    ServerRound s{server, parseLatest(server.runs, server.metrics), in.now, in.released_version,
                  mem == memory.end() ? no_memory : mem->second, w.memory, {}};
    for (const BuiltinRule& rule : builtinRules()) {
      auto o = overrides.find({server.tenant, std::string(rule.name)});
      // An override replaces threshold and duration together.
      double threshold = o == overrides.end() ? rule.threshold : o->second.threshold;
      int for_s = o == overrides.end() ? rule.for_s : o->second.for_s;
      judgeBuiltin(s, rule, threshold, for_s);
    }
    for (const AlertRuleRow* rule : rules[server.tenant]) judgeTenantRule(s, *rule);
    // A silence holds back the notice, not the evaluation: the alert still turns firing with
    // `notified` false, and is announced once the silence ends if it still fires.
    bool quiet = silenced.contains(server.server_id);
    for (ActiveAlert& a : s.active) {
      auto id = std::make_pair(server.server_id, a.key);
      if (!still.insert(id).second) continue;  // two lines with one label set: the first
      json labels = json::object();
      for (const auto& [k, v] : a.labels) labels[k] = v;
      AlertStateRow row;
      auto old = states.find(id);
      if (old != states.end()) {
        // Starting from the stored row carries over active_since, firing_since and notified.
        row = *old->second;
      } else {
        row.server_id = server.server_id;
        row.key = a.key;
        row.tenant = server.tenant;
        row.alertname = a.alertname;
        row.state = "pending";
        row.active_since = in.now;
      }
      row.host = server.hostname;
      row.alertname = a.alertname;
      row.severity = a.severity;
      row.labels = dump(labels);
      row.value = a.value;
      // With for_s 300, an alert active since 1000 fires in the first round at or after 1300; with
      // 0 it fires in the round that finds it.
      if (row.state == "pending" && in.now - row.active_since >= a.for_s) {
        row.state = "firing";
        row.firing_since = in.now;
        w.started_firing.push_back(row);
      }
      if (row.state == "firing" && !row.notified && !quiet) {
        row.notified = true;
        // rows.size() is the index this row gets when it is pushed below, so nothing may be pushed
        // to `rows` in between.
        fired.push_back({rows.size(), a.summary});
      }
      summaries[server.server_id + "\n" + a.key] = a.summary;
      // Only what changed is written: a steady fleet costs the database nothing.
      bool same = old != states.end() && old->second->state == row.state && old->second->notified == row.notified &&
                  old->second->value == row.value && old->second->labels == row.labels &&
                  old->second->severity == row.severity && old->second->alertname == row.alertname;
      if (!same) w.upserts.push_back(row);
      rows.push_back(std::move(row));
    }
  }
  std::vector<AlertStateRow> ended;
  for (const AlertStateRow& a : in.states) {
    // This also ends the states of servers absent from in.servers.
    if (still.contains({a.server_id, a.key})) continue;
    w.ends.push_back({a.server_id, a.key, a.state == "firing"});
    // A resolved notice goes out just for alerts whose firing was announced; pending or silenced
    // ones end quietly.
    if (a.state == "firing" && a.notified) ended.push_back(a);
  }

  // The notifications: a group per tenant and status.
  std::map<std::string, std::vector<Notice>> firing, resolved;
  // Taking addresses is sound from here on, as `rows` and `ended` no longer grow.
  for (const auto& [i, summary] : fired) firing[rows[i].tenant].push_back({&rows[i], "firing", 0, summary});
  for (const AlertStateRow& a : ended) {
    std::string summary;
    // An ended alert was not raised this round, so it has no fresh summary: built-in rules supply
    // their meaning, tenant rules fall back to the alert name.
    if (const BuiltinRule* b = findBuiltin(a.alertname)) summary = std::string(b->meaning);
    resolved[a.tenant].push_back({&a, "resolved", in.now, summary.empty() ? a.alertname : summary});
  }
  double hold = in.now + alertmanagerHold(in.eval_s);
  if (!in.alertmanager_urls.empty()) {
    json batch = json::array();
    if (in.resend) {
      // `rows` already includes alerts that fired this round, so `firing` is not added as well.
      for (const AlertStateRow& a : rows) {
        if (a.state != "firing" || !a.notified || silenced.contains(a.server_id)) continue;
        batch.push_back(alertJson({&a, "firing", 0, summaries[a.server_id + "\n" + a.key]}, true, hold));
      }
    } else {
      for (const auto& [tenant, notices] : firing) {
        for (const Notice& n : notices) batch.push_back(alertJson(n, true, hold));
      }
    }
    // Resolved alerts are sent in both modes, as their states end this round and a later resend
    // would not find them.
    for (const auto& [tenant, notices] : resolved) {
      for (const Notice& n : notices) batch.push_back(alertJson(n, true, hold));
    }
    w.resent = in.resend;
    // An empty batch queues nothing, though `resent` still reports the resend as done.
    if (!batch.empty()) {
      for (const std::string& url : in.alertmanager_urls) w.outbox.push_back({"", "alertmanager", url, "", "", dump(batch), 0, 0});
    }
  }
  for (const auto* groups : {&firing, &resolved}) {
    std::string status = groups == &firing ? "firing" : "resolved";
    for (const auto& [tenant, notices] : *groups) {
      for (const NotifyTargetRow& t : in.targets) {
        if (t.tenant != tenant) continue;
        // Kinds other than webhook get the mail body. A tenant without targets gets no message
        // here.
        std::string body = t.kind == "webhook" ? webhookBody(tenant, status, notices) : mailBody(tenant, status, notices);
        w.outbox.push_back({"", t.kind, t.target, t.id, tenant, body, 0, 0});
      }
    }
  }
  return w;
}
