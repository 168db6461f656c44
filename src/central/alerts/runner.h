#pragma once
// The alerts at work in a serving process: an evaluation thread that holds
// the lease when it can and judges every server each alert_eval_s seconds,
// and a delivery thread that sends what is queued. Neither is ever a
// request's thread: a slow receiver or a long round delays no agent.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "central/alerts/notify.h"
#include "central/config/context.h"
#include "central/store/db.h"

class AlertService {
 public:
  AlertService(const ServiceContext& ctx, NotifyConfig config);
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;
  void start();
  // Ends both threads and gives the lease up.
  void stop();

 private:
  void evaluateLoop();
  void deliverLoop();
  // Waits up to `s` seconds; false once stopping.
  bool pause(double s);
  const ServiceContext& ctx_;
  NotifyConfig config_;
  std::string holder_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread evaluator_, deliverer_;
};

// One round on `db` as `holder`: reads everything, judges, and writes the
// changes with their notifications if the lease is still held. False when
// it was not (nothing written).
[[nodiscard]] Result<bool> runAlertRound(Db& db, const ServiceContext& ctx, const std::string& holder);
