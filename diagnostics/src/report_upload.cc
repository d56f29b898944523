/*
 * Runs the periodic upload of the counted failures until it is stopped or the switch is off. Each
 * round sleeps, asks the switch again, builds a report, posts it and classifies the answer, which
 * decides whether the counts are settled and how long the next wait is. Clock, sleep and
 * randomness come through the environment; the functions at the end are versions backed by the
 * system.
 */
#include "diagnostics/report_upload.h"

#include <algorithm>

#include "base/random.h"
#include "router-client/client_report.h"

namespace qm::diagnostics {

UploadOutcome classify_upload(
    const Result<std::unique_ptr<router::HttpResponse>, router::RouterPostError>& result) {
  if (result.ok()) {
    const int status = (*result)->status();
    if (status >= 200 && status <= 299) return UploadOutcome::sent;
    // These answers refuse the body itself, so the report is given up and its counts settled
    // rather than sent again.
    if (status == 400 || status == 413) return UploadOutcome::dropped;
    return UploadOutcome::failed;
  }
  const auto* error = std::get_if<router::RouterError>(&result.error());
  if (error == nullptr) return UploadOutcome::failed;  // the client's own failure
  if (error->account_blocked() != nullptr) return UploadOutcome::kept;
  if (const auto* refusal = error->router_refusal()) {
    return refusal->code == router::RouterCode::bad_request ? UploadOutcome::dropped
                                                            : UploadOutcome::failed;
  }
  return UploadOutcome::failed;
}

std::chrono::seconds base_wait(uint32_t failures) {
  // Gives 900, 1800, 3600 and 7200 seconds for 0 to 3 failures, then 14400 from the fourth on.
  // Bounding the shift keeps it defined for any failure count.
  const uint64_t doubled = uint64_t{900} << std::min<uint32_t>(failures, 8);
  return std::chrono::seconds(std::min<uint64_t>(doubled, 14400));
}

void report_upload_task(const UploadEnv& env, const CancellationToken& stop) {
  if (stop.cancelled() || env.read_switch(stop) == ReportSwitch::off) return;
  router::HttpSettings settings = env.http;
  settings.total_timeout = std::min(settings.total_timeout.value_or(kReportRequestLimit),
                                    router::Millis(kReportRequestLimit));
  router::HttpClient client(settings);
  Instant last_sent = env.now();
  uint32_t failures = 0;
  while (true) {
    const auto wait = base_wait(failures) + std::chrono::seconds(env.random() % 181);
    if (env.sleep(wait, stop) || stop.cancelled()) return;
    if (env.counters->all_zero()) continue;
    const ReportSwitch on = env.read_switch(stop);
    if (stop.cancelled() || on == ReportSwitch::off) return;
    if (on == ReportSwitch::unknown) continue;
    const std::shared_ptr<router::RouterAuth> auth = env.auth ? env.auth() : nullptr;
    if (!auth) continue;
    const Instant now = env.now();
    // The window starts at the last settled report, or at the task's start, but no further back
    // than kLongestWindow. The outer min keeps it from lying in the future when the clock was set
    // back.
    const Instant window = std::min(
        now, std::max(last_sent,
                      now - std::chrono::duration_cast<std::chrono::microseconds>(kLongestWindow)));
    auto report = build_client_report(*env.counters, env.identity, window);
    if (!report) continue;
    UploadOutcome outcome;
    if (report->body.size() > kMaxReportBytes) {
      outcome = UploadOutcome::dropped;
    } else {
      if (stop.cancelled()) return;
      outcome = classify_upload(router::post_client_report(*auth, client, report->body, stop));
    }
    // A stop during the post leaves the counts unsettled, whatever the outcome was.
    if (stop.cancelled()) return;
    switch (outcome) {
      case UploadOutcome::sent:
      case UploadOutcome::dropped:
        settle_reported_counts(*env.counters, *report);
        failures = 0;
        last_sent = now;
        break;
      case UploadOutcome::failed:
        // Saturates, because wrapping to 0 would bring back the shortest wait.
        if (failures != UINT32_MAX) ++failures;
        break;
      case UploadOutcome::kept:
        break;
    }
  }
}

Instant system_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

uint64_t system_random() {
  uint8_t bytes[16];
  fill_random(bytes);
  unsigned __int128 value = 0;
  // Folding 128 bits before the modulo makes its bias negligible.
  for (uint8_t b : bytes) value = (value << 8) | b;
  return static_cast<uint64_t>(value % (kMaxExtraWaitSeconds + 1));
}

bool system_sleep(std::chrono::seconds wait, const CancellationToken& stop) {
  return stop.wait_for(wait);
}

}  // namespace qm::diagnostics
