#pragma once
// One evaluation round, without the database: from every claimed server's
// newest values, the rules, silences and the alerts as they stand, what
// changes (pending -> firing -> resolved) and which notifications to queue.
// Pure, so every transition is tested with literal inputs.

#include <map>
#include <string>
#include <vector>

#include "central/store/alert_store.h"

struct EvalInput {
  double now = 0;  // the database's clock
  int eval_s = 30;
  std::vector<AlertServerRow> servers;
  std::vector<AlertRuleRow> rules;
  std::vector<AlertThresholdRow> thresholds;
  std::vector<SilenceRow> silences;
  std::vector<AlertStateRow> states;
  std::vector<AlertMemoryRow> memory;
  std::vector<NotifyTargetRow> targets;
  std::vector<std::string> alertmanager_urls;
  bool resend = false;  // re-send every firing alert to Alertmanager this round
  std::string released_version;  // the published agent build's ("" when none)
};

// How long Alertmanager keeps a firing alert it is not sent again: four
// re-sends, as Prometheus does, so one missed round is no resolution.
double alertmanagerHold(int eval_s);
// The period of re-sending firing alerts to Alertmanager.
inline constexpr double kResendSeconds = 60;

AlertRoundWrite evaluateRound(const EvalInput& in);

// A condition that holds now on one server (exposed for the tests).
struct ActiveAlert {
  std::string key, alertname, severity, summary;
  std::map<std::string, std::string> labels;  // every label it is sent with
  double value = 0;
  int for_s = 0;
};

// How far version `a` ("3.13.249") is behind `b`: the first differing
// number's difference, 0 when not behind or either is not a version.
double versionsBehind(std::string_view a, std::string_view b);

