/*
 * Renders a tenant's alerts page and carries out the forms posted from it. alertsPage takes the
 * action from the path after kAlertsPath: a GET of the bare path goes straight to show, while a
 * POST is decoded by fieldsOf, checked and applied to the TenantStore. A change that succeeds
 * answers with the redirect from back, unless there is a new webhook secret to display; a refusal
 * calls show again, so the full page returns with a message on top. The table builders only turn
 * rows into Html, and show does the reading for them.
 */
#include "central/pages/alerts_page.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "central/http/times.h"
#include "central/alerts/evaluate.h"
#include "central/alerts/notify.h"
#include "central/alerts/rules.h"
#include "central/store/connection.h"
#include "protocol/metric_catalogue.h"

namespace {

// Left open on purpose: form adds the inputs and the closing tag.
constexpr char kFormStart[] = "<form method=\"post\" action=\"{{action}}\"><input type=\"hidden\" name=\"csrf\" value=\"{{csrf}}\">";

// emplace keeps the first value when a name is sent twice; later ones are ignored.
std::map<std::string, std::string> fieldsOf(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [name, value] : decodeForm(body)) out.emplace(std::move(name), std::move(value));
  return out;
}

Html cell(const std::string& text) { return Html::fill("<td>{{t}}</td>", {{"t", Html::text(text)}}); }

// Cuts the RFC 3339 text at fixed places: "2026-12-15T03:00:00Z" gives "2026-12-15", then
// "03:00:00" from position 11. A change to the layout of rfc3339Text would break this.
std::string utc(double unix_s) {
  std::string t = rfc3339Text(unix_s);
  return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
}

// Every form on the page is built here, which is what puts the csrf field into each of them. The
// inside must already be Html.
Html form(const std::string& action, const std::string& csrf, const Html& inside) {
  Html f = Html::fill(kFormStart, {{"action", Html::text(action)}, {"csrf", Html::text(csrf)}});
  f += inside;
  f += Html::markup("</form>");
  return f;
}

// The server's page over the hour before and after an alert started, so
// its charts show what led up to it.
Html serverLink(const std::string& sid, const std::string& host, double started_unix) {
  return Html::fill("<td><a href=\"{{href}}\">{{host}}</a> <small>{{sid}}</small></td>",
                    {{"href", Html::text(alertTimeLink(sid, started_unix))}, {"sid", Html::text(sid)},
                     {"host", Html::text(host)}});
}

Html alertsTable(const std::vector<AlertStateRow>& states) {
  if (states.empty()) return Html::markup("<p id=\"no-alerts\">No alert is firing or pending.</p>");
  Html t = Html::markup(
      "<div class=\"scroll\" tabindex=\"0\">"
      "<table id=\"alerts\"><tr><th>State</th><th>Alert</th><th>Server</th><th>Severity</th><th>Since</th>"
      "<th>Value</th><th>Labels</th></tr>");
  for (const AlertStateRow& a : states) {
    // A firing row is dated by when it began to fire, any other by when it became active. The
    // server link below uses active_since for both, so its charts are centred on the start of the
    // condition.
    double since = a.state == "firing" ? a.firing_since : a.active_since;
    std::string labels;
    // Exceptions are turned off, so labels that are not valid JSON give a discarded value. That is
    // not an object, and the cell is left empty instead of the page failing.
    auto j = nlohmann::json::parse(a.labels, nullptr, false);
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        // Name, server, host and severity have columns of their own, and the rows were all fetched
        // for one tenant, so repeating these would only add noise.
        if (k == "alertname" || k == "server_id" || k == "host" || k == "severity" || k == "tenant") continue;
        // get<std::string> would throw on a number or boolean, and dump would put quotes around a
        // string, so each kind takes its own way.
        labels += (labels.empty() ? "" : ", ") + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
      }
    }
    // The state doubles as the row's class, so that styles can tell firing rows from pending ones.
    t += Html::fill("<tr class=\"{{state}}\">", {{"state", Html::text(a.state)}});
    t += cell(a.state);
    t += cell(a.alertname);
    t += serverLink(a.server_id, a.host, a.active_since);
    t += cell(a.severity);
    t += cell(utc(since));
    t += cell(fmt::format("{:g}", a.value));
    t += cell(labels);
    t += Html::markup("</tr>");
  }
  t += Html::markup("</table></div>");
  return t;
}

// Shows the built-in rules with the tenant's overrides laid over them. The loop runs over the
// built-in rules, so a rule without an override keeps its defaults and an override whose name
// matches no rule is not shown.
Html threshholdsTable(const std::vector<AlertThresholdRow>& overrides, const std::string& csrf) {
  Html t = Html::markup(
      "<div class=\"scroll\" tabindex=\"0\">"
      "<table id=\"builtin\"><tr><th>Rule</th><th>Meaning</th><th>Threshold</th><th>For</th><th>Severity</th>"
      "<th>Change</th></tr>");
  for (const BuiltinRule& b : builtinRules()) {
    double threshold = b.threshold;
    int for_s = b.for_s;
    for (const AlertThresholdRow& o : overrides) {
      // An override replaces both the threshold and the duration; the operator, meaning and
      // severity stay those of the built-in rule.
      if (o.alertname == b.name) {
        threshold = o.threshold;
        for_s = o.for_s;
      }
    }
    t += Html::markup("<tr>");
    t += cell(std::string(b.name));
    t += cell(std::string(b.meaning));
    t += cell(fmt::format("{} {:g}", b.op, threshold));
    t += cell(formatDuration(for_s));
    t += cell(std::string(b.severity));
    // The field names must match what the "/threshold" action reads: name, value and for. The
    // rule's name is hidden because it selects the rule and is not for editing.
    Html inputs = Html::fill(
        "<input type=\"hidden\" name=\"name\" value=\"{{name}}\"><input name=\"value\" size=\"10\" value=\"{{v}}\" "
        "aria-label=\"threshold\"><input name=\"for\" size=\"4\" value=\"{{f}}\" aria-label=\"for\">"
        "<button>Set</button>",
        {{"name", Html::text(b.name)}, {"v", Html::text(fmt::format("{:g}", threshold))},
         {"f", Html::text(formatDuration(for_s))}});
    t += Html::markup("<td>");
    t += form(std::string(kAlertsPath) + "/threshold", csrf, inputs);
    t += Html::markup("</td></tr>");
  }
  t += Html::markup("</table></div>");
  return t;
}

// The inputs shared by the form that edits a rule and the one that adds a rule. With a null
// pointer they are empty and the placeholders show; with a rule they hold its present values. The
// names are those the "/rule" action reads.
Html ruleInputs(const AlertRuleRow* r) {
  std::string labels;
  if (r) {
    // Written as the "/rule" action splits them, with one space between pairs: labels a=1 and b=2
    // become "a=1 b=2".
    for (const auto& [k, v] : r->labels) labels += (labels.empty() ? "" : " ") + k + "=" + v;
  }
  // For a new rule no option is marked, so the browser picks the first one, "warning", which is
  // also what the handler uses when the field is empty.
  auto sel = [&](const char* sev) { return Html::text(r && r->severity == sev ? "selected" : ""); };
  return Html::fill(
      "<input name=\"metric\" size=\"18\" placeholder=\"metric\" aria-label=\"metric\" value=\"{{metric}}\">"
      "<input name=\"field\" size=\"14\" placeholder=\"field\" aria-label=\"field\" value=\"{{field}}\">"
      "<input name=\"labels\" size=\"14\" placeholder=\"label=value\" aria-label=\"labels\" value=\"{{labels}}\">"
      "<input name=\"op\" size=\"2\" placeholder=\"&gt;\" aria-label=\"operator\" value=\"{{op}}\">"
      "<input name=\"value\" size=\"8\" placeholder=\"value\" aria-label=\"value\" value=\"{{value}}\">"
      "<input name=\"for\" size=\"4\" placeholder=\"5m\" aria-label=\"for\" value=\"{{for}}\">"
      "<select name=\"severity\" aria-label=\"severity\"><option value=\"warning\" {{w}}>warning</option>"
      "<option value=\"critical\" {{c}}>critical</option><option value=\"info\" {{i}}>info</option></select>"
      "<input name=\"server\" size=\"16\" placeholder=\"every server\" aria-label=\"server\" value=\"{{server}}\">"
      "<input name=\"tag\" size=\"10\" placeholder=\"or a tag\" aria-label=\"tag\" value=\"{{tag}}\">",
      {{"metric", Html::text(r ? r->metric : "")},
       {"field", Html::text(r ? r->field : "")},
       {"labels", Html::text(labels)},
       {"op", Html::text(r ? r->op : "")},
       {"value", Html::text(r ? fmt::format("{:g}", r->threshold) : "")},
       {"for", Html::text(r ? formatDuration(r->for_s) : "")},
       {"w", sel("warning")},
       {"c", sel("critical")},
       {"i", sel("info")},
       {"server", Html::text(r ? r->server_id : "")},
       {"tag", Html::text(r ? r->tag : "")}});
}

// One row for each rule, with a form to change it and another to delete it, then the form that
// adds a rule.
Html rulesTable(const std::vector<AlertRuleRow>& rules, const std::string& csrf) {
  Html t = Html::markup("<div class=\"scroll\" tabindex=\"0\">"
                        "<table id=\"rules\"><tr><th>Rule</th><th>Change</th><th></th></tr>");
  for (const AlertRuleRow& r : rules) {
    t += Html::markup("<tr>");
    t += cell(r.id);
    // Saving and adding post to the same action. This hidden id is what makes it an update; the
    // form for adding has none.
    Html edit = Html::fill("<input type=\"hidden\" name=\"id\" value=\"{{id}}\">", {{"id", Html::text(r.id)}});
    edit += ruleInputs(&r);
    edit += Html::markup("<button>Save</button>");
    t += Html::markup("<td>");
    t += form(std::string(kAlertsPath) + "/rule", csrf, edit);
    t += Html::markup("</td><td>");
    // HTML forms cannot be nested, so deleting needs a form beside the edit form, with its own
    // copy of the id.
    t += form(std::string(kAlertsPath) + "/delete", csrf,
              Html::fill("<input type=\"hidden\" name=\"id\" value=\"{{id}}\"><button>Delete</button>",
                         {{"id", Html::text(r.id)}}));
    t += Html::markup("</td></tr>");
  }
  t += Html::markup("</table></div><h3>Add a rule</h3>");
  Html add = ruleInputs(nullptr);
  add += Html::markup("<button id=\"add-rule\">Add</button>");
  t += form(std::string(kAlertsPath) + "/rule", csrf, add);
  return t;
}

// Without silences the table is left out altogether, but the form for a new one is still shown.
Html silencesTable(const std::vector<SilenceRow>& silences, const std::string& csrf) {
  Html t;
  if (!silences.empty()) {
    t += Html::markup("<div class=\"scroll\" tabindex=\"0\">"
                      "<table id=\"silences\"><tr><th>Server</th><th>From</th><th>Until</th><th>By</th>"
                      "<th>Comment</th><th></th></tr>");
    for (const SilenceRow& s : silences) {
      t += Html::markup("<tr>");
      t += cell(s.server_id);
      t += cell(utc(s.starts_unix));
      t += cell(utc(s.ends_unix));
      t += cell(s.created_by);
      t += cell(s.comment);
      t += Html::markup("<td>");
      t += form(std::string(kAlertsPath) + "/unsilence", csrf,
                Html::fill("<input type=\"hidden\" name=\"id\" value=\"{{id}}\"><button>End</button>",
                           {{"id", Html::text(s.id)}}));
      t += Html::markup("</td></tr>");
    }
    t += Html::markup("</table></div>");
  }
  // Here "start" is a delay from now, not a time of day; left empty it means at once. The server
  // and the durations are checked after posting.
  t += form(std::string(kAlertsPath) + "/silence", csrf,
            Html::markup("<input name=\"server\" size=\"16\" placeholder=\"server\" aria-label=\"server\">"
                         "<input name=\"for\" size=\"4\" placeholder=\"2h\" aria-label=\"for\">"
                         "<input name=\"start\" size=\"4\" placeholder=\"now\" aria-label=\"start in\">"
                         "<input name=\"comment\" size=\"24\" placeholder=\"why\" aria-label=\"comment\">"
                         "<button id=\"silence\">Silence</button>"));
  return t;
}

Html historyTable(const std::vector<AlertHistoryRow>& rows) {
  if (rows.empty()) return Html::markup("<p>No alert has fired.</p>");
  Html t = Html::markup("<div class=\"scroll\" tabindex=\"0\">"
                        "<table id=\"history\"><tr><th>Alert</th><th>Server</th><th>Severity</th><th>Fired</th>"
                        "<th>Resolved</th></tr>");
  for (const AlertHistoryRow& h : rows) {
    t += Html::markup("<tr>");
    t += cell(h.alertname);
    t += serverLink(h.server_id, h.host, h.started_unix);
    t += cell(h.severity);
    // The store gives this time as finished text, so only the zone is added. The number in
    // started_unix is used for the link.
    t += cell(h.started + " UTC");
    // An alert that has not ended has no resolved text, and its row says so instead of showing a
    // bare " UTC".
    t += cell(h.resolved.empty() ? "firing" : h.resolved + " UTC");
    t += Html::markup("</tr>");
  }
  t += Html::markup("</table></div>");
  return t;
}

// The heading is written here and not in show, unlike those of the other sections, so that it
// disappears together with the table when nothing has failed.
Html failuresTable(const std::vector<OutboxFailure>& rows) {
  if (rows.empty()) return Html();
  Html t = Html::markup("<h2>Failed deliveries</h2><div class=\"scroll\" tabindex=\"0\">"
                        "<table id=\"failures\"><tr><th>Channel</th><th>Target</th>"
                        "<th>Queued</th><th>Attempts</th><th>State</th><th>Error</th></tr>");
  for (const OutboxFailure& f : rows) {
    t += Html::markup("<tr>");
    t += cell(f.channel);
    t += cell(f.target);
    t += cell(f.created + " UTC");
    t += cell(std::to_string(f.attempts));
    t += cell(f.state);
    t += cell(f.error);
    t += Html::markup("</tr>");
  }
  t += Html::markup("</table></div>");
  return t;
}

// The form for adding comes after either branch, so a tenant with no targets gets a notice and the
// means to add the first.
Html targetsTable(const std::vector<NotifyTargetRow>& targets, const std::string& csrf) {
  Html t;
  if (targets.empty()) {
    t += Html::markup("<p id=\"no-targets\">No webhook or e-mail address yet.</p>");
  } else {
    t += Html::markup("<div class=\"scroll\" tabindex=\"0\">"
                      "<table id=\"targets\"><tr><th>Kind</th><th>Target</th><th>Added</th><th></th></tr>");
    for (const NotifyTargetRow& n : targets) {
      t += Html::markup("<tr>");
      t += cell(n.kind);
      t += cell(n.target);
      t += cell(n.created + " UTC");
      t += Html::markup("<td>");
      t += form(std::string(kAlertsPath) + "/untarget", csrf,
                Html::fill("<input type=\"hidden\" name=\"id\" value=\"{{id}}\"><button>Remove</button>",
                           {{"id", Html::text(n.id)}}));
      t += Html::markup("</td></tr>");
    }
    t += Html::markup("</table></div>");
  }
  t += form(std::string(kAlertsPath) + "/target", csrf,
            Html::markup("<select name=\"kind\" aria-label=\"kind\"><option value=\"webhook\">webhook</option>"
                         "<option value=\"email\">e-mail</option></select>"
                         "<input name=\"target\" size=\"32\" placeholder=\"https://... or name@example.com\" "
                         "aria-label=\"webhook URL or e-mail address\">"
                         "<button id=\"add-target\">Add</button>"));
  return t;
}

// Shown once, on the page that answers the adding: the receiver needs it
// to check the signatures, and it is kept only sealed.
Html secretBox(const std::string& secret) {
  // The secret is empty on every view except the answer to adding a target that has one, and then
  // the section is left out.
  if (secret.empty()) return Html();
  return Html::fill("<section id=\"webhook-secret\"><p>The webhook's signing secret, shown this once (each body is "
                    "signed with HMAC-SHA256 under it in the X-Vardell-Signature header):</p>"
                    "<p><code id=\"secret\">{{s}}</code></p></section>",
                    {{"s", Html::text(secret)}});
}

// Builds the whole page, also for refusals: the status and the note are the caller's. All seven
// reads are made before any markup, so a store error returns a fault and never half a page.
Step<AlertsPageReply> show(TenantStore& store, const std::string& email, const std::string& csrf, int status,
                           const std::string& note, const std::string& secret = "") {
  auto states = store.alertStates(email);
  if (!states) return std::unexpected(states.error());
  auto overrides = store.alertThresholds(email);
  if (!overrides) return std::unexpected(overrides.error());
  auto rules = store.alertRules(email);
  if (!rules) return std::unexpected(rules.error());
  auto silences = store.liveSilences(email);
  if (!silences) return std::unexpected(silences.error());
  auto history = store.alertHistory(email, 100);
  if (!history) return std::unexpected(history.error());
  auto failures = store.outboxFailures(email, 20);
  if (!failures) return std::unexpected(failures.error());
  auto targets = store.notifyTargets(email);
  if (!targets) return std::unexpected(targets.error());
  // Comparing the two booleans with > puts firing rows first. The sort is stable, so within each
  // group the store's order remains: pending A, firing B, pending C, firing D become B, D, A, C.
  std::stable_sort(states->begin(), states->end(), [](const AlertStateRow& a, const AlertStateRow& b) {
    return (a.state == "firing") > (b.state == "firing");
  });
  AlertsPageReply r;
  r.status = status;
  r.body = Html::markup("<h1>Alerts</h1>");
  // The note may quote what was typed into a form, so it goes in as text and not as markup.
  if (!note.empty()) r.body += Html::fill("<p class=\"msg\" id=\"message\">{{m}}</p>", {{"m", Html::text(note)}});
  r.body += alertsTable(*states);
  r.body += failuresTable(*failures);
  r.body += Html::markup("<h2>Notifications</h2>");
  r.body += secretBox(secret);
  r.body += targetsTable(*targets, csrf);
  r.body += Html::markup("<h2>Silences</h2>");
  r.body += silencesTable(*silences, csrf);
  r.body += Html::markup("<h2>Built-in rules</h2>");
  r.body += threshholdsTable(*overrides, csrf);
  r.body += Html::markup("<h2>Your rules</h2>");
  r.body += rulesTable(*rules, csrf);
  r.body += Html::markup("<h2>History</h2>");
  r.body += historyTable(*history);
  return r;
}

// The answer to a change that succeeded: it sends the browser to the page itself, not to the
// address of the action.
AlertsPageReply back() {
  AlertsPageReply r;
  r.redirect = kAlertsPath;
  return r;
}

}  // namespace

// Each action checks its input, makes its change for the tenant in email and ends in one of three
// ways: back for success, refuse for something the user can correct, or a fault passed up when the
// store fails.
Step<AlertsPageReply> alertsPage(TenantStore& store, const ServiceContext& ctx, const std::string& email,
                                 const std::string& csrf, const HttpRequest& req) {
  // The path must begin with kAlertsPath: the rest is cut off by length alone, and substr throws
  // if the path is shorter. What remains keeps its slash, as in "/rule".
  std::string action = req.path == kAlertsPath ? "" : req.path.substr(std::string_view(kAlertsPath).size());
  if (action.empty() && req.method == "GET") return show(store, email, csrf, 200, "");
  // Actions are carried out by POST only, so opening one of their addresses with GET changes
  // nothing and shows the page with status 404.
  if (req.method != "POST") return show(store, email, csrf, 404, "No such page");
  // The map is not const because operator[] is used on it below: a field the form did not send
  // reads as an empty string.
  auto f = fieldsOf(req.body);
  // A refusal is shown above the page, the form's text named as the CLI names it.
  auto refuse = [&](const std::string& what) { return show(store, email, csrf, 400, what); };
  if (action == "/rule") {
    RuleDraft d;
    d.metric = f["metric"];
    d.field = f["field"];
    // Two spaces in a row would give an empty piece between them, which is skipped so that it does
    // not count as a label.
    for (const std::string& l : splitString(f["labels"], " ")) {
      if (!trimSpace(l).empty()) d.labels.push_back(trimSpace(l));
    }
    d.op = f["op"];
    d.value = f["value"];
    // An empty duration is given as "0", so that leaving the field blank is a choice and not an
    // error.
    d.duration = trimSpace(f["for"]).empty() ? "0" : f["for"];
    d.severity = f["severity"].empty() ? "warning" : f["severity"];
    d.server_id = f["server"];
    d.tag = f["tag"];
    auto rule = checkRule(d);
    if (!rule) return refuse(rule.error().message);
    // The owner comes from the email argument and not from the form, so no posted field can put
    // the rule under another tenant.
    rule->tenant = email;
    // What the store refuses (the server is not the tenant's) is shown
    // as the page's other refusals are.
    auto refusal = [&](const Fault& why) -> Step<AlertsPageReply> {
      // Only a bad request has a message meant for the user. Other kinds go up as faults, and
      // their text is not put on the page.
      if (why.kind != FaultKind::kBadRequest) return std::unexpected(why);
      return refuse(why.message);
    };
    // The hidden id decides: present for the edit form, empty for the form that adds a rule.
    if (!f["id"].empty()) {
      auto changed = store.updateAlertRule(f["id"], *rule);
      if (!changed) return refusal(changed.error());
      // The call worked but changed no rule, for example because it was deleted in another window
      // meanwhile.
      if (!*changed) return refuse("No such rule");
    } else {
      auto id = store.insertAlertRule(*rule);
      if (!id) return refusal(id.error());
    }
    return back();
  }
  if (action == "/delete") {
    // A store error and "nothing deleted" are separate results: the first is a fault, the second a
    // message on the page.
    auto gone = store.deleteAlertRule(email, f["id"]);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return refuse("No such rule");
    return back();
  }
  if (action == "/threshold") {
    const BuiltinRule* b = findBuiltin(f["name"]);
    if (!b) return refuse("No such built-in rule");
    // The text is read strictly as JSON: "1e3" and "0.5" are numbers, while "5GB", "1,5" and an
    // empty field are not. is_number is tested before get<double>, which would throw on another
    // type.
    auto t = nlohmann::json::parse(trimSpace(f["value"]), nullptr, false);
    if (!t.is_number() || t.get<double>() < 0) {
      return refuse(fmt::format("threshold {} is not a number of 0 or more", quoteText(trimSpace(f["value"]))));
    }
    auto for_s = parseDuration(trimSpace(f["for"]).empty() ? "0" : f["for"], kMaxForSeconds);
    if (!for_s) return refuse(for_s.error().message);
    // The name saved is the one from the built-in rule that was found, and this is the same name
    // by which threshholdsTable matches overrides.
    if (auto s = store.setAlertThreshold({email, std::string(b->name), t.get<double>(), *for_s}); !s) {
      return std::unexpected(s.error());
    }
    return back();
  }
  if (action == "/silence") {
    // Unlike the other durations on this page, this one gets no default: a silence needs a stated
    // length, and the next check refuses a written 0 as well.
    auto for_s = parseDuration(f["for"], kMaxSilenceSeconds);
    if (!for_s) return refuse(for_s.error().message);
    if (*for_s == 0) return refuse("a silence must last longer than 0s");
    // The start is optional and becomes "0", meaning now, when blank. It is held to the same upper
    // limit as the length.
    auto start = parseDuration(trimSpace(f["start"]).empty() ? "0" : f["start"], kMaxSilenceSeconds);
    if (!start) return refuse(start.error().message);
    std::string comment = trimSpace(f["comment"]);
    if (comment.empty() || comment.size() > 500) return refuse("the comment must be 1 to 500 characters");
    auto id = store.insertSilence(email, trimSpace(f["server"]), *start, *for_s, comment, email);
    if (!id) return std::unexpected(id.error());
    // The insert went through without a store error but matched no server, so this is the user's
    // to correct and not a fault.
    if (!*id) return refuse("No such server");
    return back();
  }
  if (action == "/target") {
    // Checks the kind and the address and prepares the row, together with the secret if the target
    // has one. Nothing is stored yet, so a refusal here leaves no trace.
    auto made = newNotifyTarget(email, f["kind"], f["target"], ctx.settings.notify_allow_private, &ctx.key);
    if (!made) return refuse(made.error().message);
    // A target the tenant has already is refused here, so that a failed
    // insert is the database's fault and its words are not shown.
    auto known = store.notifyTargets(email);
    if (!known) return std::unexpected(known.error());
    for (const NotifyTargetRow& k : *known) {
      // The comparison uses the row that newNotifyTarget made, not the typed text, because that
      // row is what would be stored.
      if (k.kind == made->row.kind && k.target == made->row.target) return refuse("You have this target already");
    }
    auto id = store.insertNotifyTarget(made->row);
    if (!id) return std::unexpected(id.error());
    // The tenant's list was read just above, so an insert that finds no tenant is treated as a
    // fault of the database and not as something the user typed.
    if (!*id) return std::unexpected(databaseFault(Error{"no such tenant"}));
    // With a secret there must be no redirect: it is passed only to this one call of show, and the
    // page loaded after a redirect would not have it. show reads the targets again, so the new one
    // is already in the table.
    if (made->secret.empty()) return back();
    return show(store, email, csrf, 200, "", made->secret);
  }
  if (action == "/untarget") {
    auto gone = store.deleteNotifyTarget(email, f["id"]);
    if (!gone) return std::unexpected(gone.error());
    if (!*gone) return refuse("No such target");
    return back();
  }
  if (action == "/unsilence") {
    auto ended = store.endSilence(email, f["id"]);
    if (!ended) return std::unexpected(ended.error());
    return back();
  }
  // Reached by a POST to an unknown action, and also by a POST to the bare path, whose action is
  // empty.
  return show(store, email, csrf, 404, "No such page");
}

// The start is cut to whole seconds before the margin is applied on both sides. With a margin of
// 3600, a start of 1000000.7 gives from=996400 and to=1003600.
std::string alertTimeLink(const std::string& server_id, double started_unix) {
  long long start = static_cast<long long>(started_unix);
  return fmt::format("/tvx/server/{}?from={}&to={}", server_id, start - kAlertLinkMargin, start + kAlertLinkMargin);
}

// A short box for alerts that are firing now; pending ones are passed over. The text shows when
// each began to fire, while its link is centred on when it became active, as in alertsTable.
Html firingAlertsBox(const std::vector<AlertStateRow>& alerts) {
  Html items;
  for (const AlertStateRow& a : alerts) {
    if (a.state != "firing") continue;
    items += Html::fill("<li><strong>{{name}}</strong> ({{sev}}) since <a href=\"{{href}}\">{{since}}</a></li>",
                        {{"name", Html::text(a.alertname)}, {"sev", Html::text(a.severity)},
                         {"href", Html::text(alertTimeLink(a.server_id, a.active_since))},
                         {"since", Html::text(utc(a.firing_since))}});
  }
  // The items are gathered before the frame is made, so with nothing firing the result is empty,
  // with no heading over an empty list.
  if (items.empty()) return Html();
  Html box = Html::markup("<section id=\"firing-alerts\" class=\"bad\"><h2>Firing alerts</h2><ul>");
  box += items;
  box += Html::markup("</ul><p><a href=\"/tvx/alerts\">All alerts</a></p></section>");
  return box;
}
