#pragma once
// The alerts in the Prometheus exposition: pg_vardell_alerts as Prometheus'
// own ALERTS, one sample of 1 per pending or firing alert, and the
// notifier's counters.

#include <string>
#include <vector>

#include "central/store/alert_store.h"

std::string alertsExposition(const std::vector<AlertStateRow>& states, long long queued);
