/*
 * Writes alert states and notifier figures in the Prometheus text format. The alerts and the queue
 * length come from the caller, while the sent and failed counts are read from the process-wide
 * notifierCounters. Each metric's HELP and TYPE lines precede its samples.
 */
#include "central/alerts/alert_metrics.h"

#include <fmt/format.h>

#include "central/alerts/notify.h"

namespace {

// A label value between quotes: backslash, double quote and line feed escaped.
std::string quoted(const std::string& s) {
  std::string out;
  for (char c : s) {
    // The backslash goes in first and the character itself follows below; a line feed is replaced
    // outright, since a raw one would end the sample line.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string alertsExposition(const std::vector<AlertStateRow>& states, long long queued) {
  std::string out =
      "# HELP pg_vardell_alerts Pending and firing alerts, 1 each\n# TYPE pg_vardell_alerts gauge\n";
  for (const AlertStateRow& a : states) {
    out += fmt::format("pg_vardell_alerts{{alertname=\"{}\",server_id=\"{}\",host=\"{}\",severity=\"{}\",state=\"{}\"}} 1\n",
                       quoted(a.alertname), quoted(a.server_id), quoted(a.host), quoted(a.severity), a.state);
  }
  // The order must match the indexes of `sent` and `failed`, or counts appear under the wrong
  // channel.
  static constexpr const char* kChannels[] = {"alertmanager", "webhook", "email"};
  NotifierCounters& c = notifierCounters();
  out += "# HELP pg_vardell_notifications_sent_total Notifications delivered by this instance\n"
         "# TYPE pg_vardell_notifications_sent_total counter\n";
  for (int i = 0; i < 3; ++i) {
    // A channel with no deliveries is still written, as 0, so its series exists from the start.
    out += fmt::format("pg_vardell_notifications_sent_total{{channel=\"{}\"}} {}\n", kChannels[i], c.sent[i].load());
  }
  out += "# HELP pg_vardell_notifications_failed_total Delivery attempts of this instance that failed\n"
         "# TYPE pg_vardell_notifications_failed_total counter\n";
  for (int i = 0; i < 3; ++i) {
    out += fmt::format("pg_vardell_notifications_failed_total{{channel=\"{}\"}} {}\n", kChannels[i], c.failed[i].load());
  }
  out += "# HELP pg_vardell_notifications_queued Notifications waiting for delivery or a retry\n"
         "# TYPE pg_vardell_notifications_queued gauge\n";
  out += fmt::format("pg_vardell_notifications_queued {}\n", queued);
  return out;
}
