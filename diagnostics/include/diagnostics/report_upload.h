// The error reports' upload loop: every 15 minutes or so (longer after
// failed uploads), when something was counted and the user has not turned
// reports off, one report of the counts since the last sent one goes to the
// router; a sent (or refused as malformed) report's counts are settled.
// The loop logs nothing and tells nobody: the counts are its only memory.
//
// Its clock, random source, waits and the reading of the switch are handed
// in, so that tests drive it on a virtual clock; the application hands in
// the system's and a read of the store on a blocking worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/time_text.h"
#include "diagnostics/report_counters.h"
#include "router-client/http_client.h"
#include "router-client/router.h"

namespace qm::diagnostics {

enum class ReportSwitch { on, off, unknown };
enum class UploadOutcome { sent, dropped, failed, kept };

// What a reply or failure of the report call comes to.
UploadOutcome classify_upload(
    const Result<std::unique_ptr<router::HttpResponse>, router::RouterPostError>& result);

// min(900 × 2^min(failures, 8), 14,400) seconds.
std::chrono::seconds base_wait(uint32_t failures);
inline constexpr uint32_t kMaxExtraWaitSeconds = 180;
inline constexpr std::chrono::seconds kLongestWindow{518400};  // 6 days
inline constexpr std::chrono::milliseconds kReportRequestLimit{30000};

struct UploadEnv {
  ReportCounters* counters = nullptr;
  ReportIdentity identity;
  // On, off, or unknown (the store could not be opened or read, or the
  // worker failed).
  std::function<ReportSwitch(const CancellationToken&)> read_switch;
  // The account to carry the report, or null while accounts are off.
  std::function<std::shared_ptr<router::RouterAuth>()> auth;
  std::function<Instant()> now;
  // A random whole number; its remainder by 181 is the extra wait.
  std::function<uint64_t()> random;
  // Sleeps `wait`; true when `stop` was cancelled first.
  std::function<bool(std::chrono::seconds, const CancellationToken&)> sleep;
  // The HTTP client's settings; the total limit is set to 30 s whatever
  // they say (tests shorten it).
  router::HttpSettings http;
};

// The loop; returns when the switch reads off, when `stop` is cancelled,
// or when its HTTP client cannot be made.
void report_upload_task(const UploadEnv& env, const CancellationToken& stop);

// The system's: the clock, 128 bits of getrandom, and a sleep that wakes
// on cancel.
Instant system_now();
uint64_t system_random();
bool system_sleep(std::chrono::seconds wait, const CancellationToken& stop);

}  // namespace qm::diagnostics
