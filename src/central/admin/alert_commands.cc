#include "central/admin/alert_commands.h"

#include <cmath>
#include <ctime>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "central/http/times.h"
#include "central/alerts/evaluate.h"
#include "central/alerts/notify.h"
#include "central/alerts/rules.h"
#include "central/store/alert_store.h"
#include "central/store/db.h"
#include "central/store/secrets.h"
#include "protocol/envelope.h"

namespace {

// "--name value" pairs after the positional arguments; --label may repeat.
struct Flags {
  std::map<std::string, std::string> one;
  std::vector<std::string> labels;
};

Result<Flags> parseFlags(const std::vector<std::string>& args, size_t from, std::initializer_list<std::string_view> known) {
  Flags f;
  for (size_t i = from; i < args.size(); i += 2) {
    const std::string& name = args[i];
    bool ok = name.starts_with("--") && std::find(known.begin(), known.end(), name.substr(2)) != known.end();
    if (!ok) return fail(fmt::format("unknown option {}", quoteText(name)));
    if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", name));
    if (name == "--label") {
      f.labels.push_back(args[i + 1]);
    } else {
      f.one[name.substr(2)] = args[i + 1];
    }
  }
  return f;
}

// No labels: null, which the text shows as "-".
nlohmann::json labelsCell(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [k, v] : labels) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out.empty() ? nlohmann::json() : nlohmann::json(out);
}

// A figure as {:g} writes it: a whole one without a fraction in text and
// JSON alike.
nlohmann::json figure(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return static_cast<long long>(v);
  return v;
}

std::string utc(double unix_s) {
  std::string t = rfc3339Text(unix_s);
  return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

// "YYYY-MM-DD HH:MM:SS" of the database as RFC 3339, as the other
// listings write times.
std::string rfc3339Of(const std::string& t) {
  if (t.size() != 19) return t;
  return t.substr(0, 10) + "T" + t.substr(11) + "Z";
}

Status addRule(Db& db, const std::string& email, const std::vector<std::string>& args) {
  auto flags = parseFlags(args, 2, {"metric", "field", "label", "op", "value", "for", "severity", "server", "tag"});
  if (!flags) return std::unexpected(flags.error());
  for (const char* required : {"metric", "field", "op", "value"}) {
    if (!flags->one.contains(required)) return fail(fmt::format("--{} is required", required));
  }
  RuleDraft d;
  d.metric = flags->one["metric"];
  d.field = flags->one["field"];
  d.labels = flags->labels;
  d.op = flags->one["op"];
  d.value = flags->one["value"];
  if (flags->one.contains("for")) d.duration = flags->one["for"];
  if (flags->one.contains("severity")) d.severity = flags->one["severity"];
  if (flags->one.contains("server")) d.server_id = flags->one["server"];
  if (flags->one.contains("tag")) d.tag = flags->one["tag"];
  auto rule = checkRule(d);
  if (!rule) return std::unexpected(rule.error());
  rule->tenant = email;
  auto id = insertAlertRule(db, *rule);
  if (!id) return std::unexpected(id.error());
  fmt::print("added rule {}\n", *id);
  return {};
}

Status silence(Db& db, const std::string& email, const std::vector<std::string>& args) {
  auto flags = parseFlags(args, 2, {"server", "for", "comment", "start"});
  if (!flags) return std::unexpected(flags.error());
  for (const char* required : {"server", "for", "comment"}) {
    if (!flags->one.contains(required)) return fail(fmt::format("--{} is required", required));
  }
  auto for_s = parseDuration(flags->one["for"], kMaxSilenceSeconds);
  if (!for_s) return std::unexpected(for_s.error());
  if (*for_s == 0) return fail("a silence must last longer than 0s");
  int start = 0;
  if (flags->one.contains("start")) {
    auto s = parseDuration(flags->one["start"], kMaxSilenceSeconds);
    if (!s) return std::unexpected(s.error());
    start = *s;
  }
  std::string comment = trimSpace(flags->one["comment"]);
  if (comment.empty() || comment.size() > 500) return fail("--comment must be 1 to 500 characters");
  auto id = insertSilence(db, email, flags->one["server"], start, *for_s, comment, "operator");
  if (!id) return std::unexpected(id.error());
  if (!*id) return fail(fmt::format("{} holds no server {}", toLower(trimSpace(email)), flags->one["server"]));
  auto silences = liveSilences(db, email);
  if (!silences) return std::unexpected(silences.error());
  for (const SilenceRow& s : *silences) {
    if (s.id == **id) fmt::print("silence {}: {} until {}\n", s.id, s.server_id, utc(s.ends_unix));
  }
  return {};
}

Status setThreshold(Db& db, const std::string& email, const std::vector<std::string>& args) {
  if (args.size() < 3) return fail("threshold needs EMAIL NAME --value X");
  const BuiltinRule* b = findBuiltin(args[2]);
  if (!b) return fail(fmt::format("no built-in rule named {}", quoteText(args[2])));
  auto flags = parseFlags(args, 3, {"value", "for"});
  if (!flags) return std::unexpected(flags.error());
  if (!flags->one.contains("value")) return fail("--value is required");
  auto t = nlohmann::json::parse(flags->one["value"], nullptr, false);
  if (!t.is_number() || t.get<double>() < 0) {
    return fail(fmt::format("threshold {} is not a number of 0 or more", quoteText(flags->one["value"])));
  }
  int for_s = b->for_s;
  if (flags->one.contains("for")) {
    auto f = parseDuration(flags->one["for"], kMaxForSeconds);
    if (!f) return std::unexpected(f.error());
    for_s = *f;
  }
  if (auto s = setAlertThreshold(db, {email, std::string(b->name), t.get<double>(), for_s}); !s) return s;
  fmt::print("{}: {} {:g} for {}\n", b->name, b->op, t.get<double>(), formatDuration(for_s));
  return {};
}

}  // namespace

Status alertCommand(const CentralSettings& s, const std::vector<std::string>& args) {
  if (args.size() < 2) return fail("alert: list, add, remove, silence or threshold, then EMAIL");
  const std::string& verb = args[0];
  const std::string& email = args[1];
  auto db = Db::connect(s.database);
  if (!db) return std::unexpected(db.error());
  Status done;
  if (verb == "add") {
    done = addRule(**db, email, args);
  } else if (verb == "remove" && args.size() == 3) {
    auto gone = deleteAlertRule(**db, email, args[2]);
    if (!gone) return wrap("alert remove", gone.error());
    if (!*gone) return fail(fmt::format("alert remove: {} has no rule {}", toLower(trimSpace(email)), quoteText(args[2])));
    fmt::print("removed rule {}\n", args[2]);
  } else if (verb == "silence") {
    done = silence(**db, email, args);
  } else if (verb == "threshold") {
    done = setThreshold(**db, email, args);
  } else {
    return fail(fmt::format("alert: {} is not list, add, remove, silence or threshold", quoteText(verb)));
  }
  if (!done) return wrap("alert " + verb, done.error());
  return {};
}

Status notifyCommand(const CentralSettings& s, const std::vector<std::string>& args) {
  if (args.size() < 2) return fail("notify: add, list or remove, then EMAIL");
  const std::string& verb = args[0];
  const std::string& email = args[1];
  auto db = Db::connect(s.database);
  if (!db) return std::unexpected(db.error());
  if (verb == "remove" && args.size() == 3) {
    auto gone = deleteNotifyTarget(**db, email, args[2]);
    if (!gone) return wrap("notify remove", gone.error());
    if (!*gone) return fail(fmt::format("notify remove: {} has no target {}", toLower(trimSpace(email)), quoteText(args[2])));
    fmt::print("removed target {}\n", args[2]);
    return {};
  }
  if (verb != "add" || args.size() != 4) {
    return fail("notify: add EMAIL webhook URL, add EMAIL email ADDRESS, list EMAIL or remove EMAIL ID");
  }
  const std::string& kind = args[2];
  std::optional<EnvelopeKey> key;
  if (kind == "webhook") {
    if (s.envelope_passphrase.empty()) return fail("notify add: envelope_passphrase is not set (it seals the secret)");
    auto k = envelopeKey(s.envelope_passphrase);
    if (!k) return wrap("notify add: envelope_passphrase", k.error());
    key = *k;
  }
  auto made = newNotifyTarget(email, kind, args[3], s.notify_allow_private, key ? &*key : nullptr);
  if (!made) return wrap("notify add", made.error());
  const NotifyTargetRow& row = made->row;
  const std::string& secret = made->secret;
  auto id = insertNotifyTarget(**db, row);
  if (!id) return wrap("notify add", id.error());
  if (!*id) return fail("notify add: no tenant " + toLower(trimSpace(email)));
  fmt::print("added {} {}\n", kind, **id);
  // Shown this once: the receiver needs it to check signatures.
  if (!secret.empty()) fmt::print("secret: {}\n", secret);
  return {};
}

Result<AlertListing> alertListing(const CentralSettings& s, const std::string& email) {
  auto db = Db::connect(s.database);
  if (!db) return std::unexpected(db.error());
  auto thresholds = alertThresholds(**db, email);
  if (!thresholds) return wrap("alert list", thresholds.error());
  auto rules = alertRules(**db, email);
  if (!rules) return wrap("alert list", rules.error());
  auto states = alertStates(**db, email);
  if (!states) return wrap("alert list", states.error());
  auto silences = liveSilences(**db, email);
  if (!silences) return wrap("alert list", silences.error());
  AlertListing l;
  l.builtin.columns = {{"BUILT-IN", "name", 20}, {"THRESHOLD", "threshold", 16}, {"FOR", "for", 6},
                       {"SEVERITY", "severity", 9}, {"MEANING", "meaning", 0}};
  for (const BuiltinRule& b : builtinRules()) {
    double threshold = b.threshold;
    int for_s = b.for_s;
    for (const AlertThresholdRow& t : *thresholds) {
      if (t.alertname == b.name) {
        threshold = t.threshold;
        for_s = t.for_s;
      }
    }
    l.builtin.rows.push_back({std::string(b.name), fmt::format("{} {:g}", b.op, threshold), formatDuration(for_s),
                              std::string(b.severity), std::string(b.meaning)});
  }
  l.rules.columns = {{"RULE", "id", 6},         {"SERIES", "series", 36}, {"LABELS", "labels", 24},
                     {"THRESHOLD", "threshold", 16}, {"FOR", "for", 6},        {"SEVERITY", "severity", 9},
                     {"SERVER", "server", 18},    {"TAG", "tag", 0}};
  for (const AlertRuleRow& r : *rules) {
    // A tag-scoped rule holds no one server: "all" is kept for the rules
    // that judge every server of the tenant.
    nlohmann::json server = !r.server_id.empty() ? nlohmann::json(r.server_id)
                            : r.tag.empty()        ? nlohmann::json("all")
                                                   : nlohmann::json();
    nlohmann::json tag = r.tag.empty() ? nlohmann::json() : nlohmann::json(r.tag);
    l.rules.rows.push_back({r.id, r.metric + "." + r.field, labelsCell(r.labels), fmt::format("{} {:g}", r.op, r.threshold),
                            formatDuration(r.for_s), r.severity, server, tag});
  }
  l.alerts.columns = {{"STATE", "state", 8},       {"ALERT", "alert", 24},       {"SERVER", "server_id", 18},
                      {"SINCE", "since", 24},      {"SEVERITY", "severity", 9}, {"VALUE", "value", 0}};
  for (const AlertStateRow& a : *states) {
    double since = a.state == "firing" ? a.firing_since : a.active_since;
    l.alerts.rows.push_back({a.state, a.alertname, a.server_id, rfc3339Text(since), a.severity, figure(a.value)});
  }
  l.silences.columns = {{"SILENCE", "id", 8},  {"SERVER", "server_id", 18}, {"FROM", "from", 24},
                        {"UNTIL", "until", 24}, {"BY", "by", 12},            {"COMMENT", "comment", 0}};
  for (const SilenceRow& x : *silences) {
    l.silences.rows.push_back({x.id, x.server_id, rfc3339Text(x.starts_unix), rfc3339Text(x.ends_unix), x.created_by, x.comment});
  }
  return l;
}

std::string alertListingText(const AlertListing& l) {
  return listingText(l.builtin) + "\n" + listingText(l.rules) + "\n" + listingText(l.alerts) + "\n" +
         listingText(l.silences);
}

std::string alertListingJson(const AlertListing& l) {
  nlohmann::json all = {{"builtin", listingObjects(l.builtin)},
                        {"rules", listingObjects(l.rules)},
                        {"alerts", listingObjects(l.alerts)},
                        {"silences", listingObjects(l.silences)}};
  return all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<Listing> notifyListing(const CentralSettings& s, const std::string& email) {
  auto db = Db::connect(s.database);
  if (!db) return std::unexpected(db.error());
  auto rows = notifyTargets(**db, email);
  if (!rows) return wrap("notify list", rows.error());
  Listing out{{{"ID", "id", 6}, {"KIND", "kind", 8}, {"CREATED", "created", 21}, {"TARGET", "target", 0}}, {}};
  for (const NotifyTargetRow& r : *rows) out.rows.push_back({r.id, r.kind, rfc3339Of(r.created), r.target});
  return out;
}
