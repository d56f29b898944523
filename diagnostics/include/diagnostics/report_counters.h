// The error reports' counters: how often each failure code happened since it
// was last reported, with at most five router request ids per code. One
// block per process, counted into from any thread without waiting: counts
// are atomic, and a code's id list has a small lock that counting only
// tries. The block is never written to disk; the upload loop
// (report_upload.h) reads and settles it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_text.h"
#include "core/event.h"

namespace qm::diagnostics {

// In slot order: the first thirteen are the error kinds of the same names.
enum class ReportCode : uint8_t {
  provider,
  network,
  server_busy,
  server_error,
  model_unavailable,
  too_many_replies,
  interrupted,
  reply_cut_short,
  account,
  context_overflow,
  pre_model_policy,
  images,
  turn_setup,
  update_install_failed,
  store_open_failed,
  crashed_last_run,
};
inline constexpr size_t kReportCodes = 16;
inline constexpr size_t kMaxRequestIds = 5;
inline constexpr uint32_t kMaxReportedCount = 10000;
inline constexpr size_t kMaxReportBytes = 4096;

std::string_view report_code_word(ReportCode code);

class ReportCounters {
 public:
  ReportCounters() = default;
  ReportCounters(const ReportCounters&) = delete;
  ReportCounters& operator=(const ReportCounters&) = delete;

  // One more of `code`, with its request id when it has one of the
  // canonical lowercase form and the list has room and is free.
  void count(ReportCode code, std::optional<std::string_view> request_id = std::nullopt);
  // An `error` event of any kind but `unknown`; other events are ignored.
  void count_error_event(const core::Event& event);
  // The first failure to open the store in the process; later ones add nothing.
  void count_store_open_failed();

  uint32_t count_of(ReportCode code) const;
  std::vector<std::string> request_ids(ReportCode code);
  bool all_zero() const;

  // Takes what a sent report took: `counts[i]` from the count (stopping at
  // 0) and the first `ids[i]` ids of the list.
  void settle(const std::array<uint32_t, kReportCodes>& counts,
              const std::array<uint8_t, kReportCodes>& ids);
  // Every count to 0, every list emptied.
  void clear();

 private:
  struct Slot {
    std::atomic<uint32_t> count{0};
    std::mutex mu;
    std::array<std::array<uint8_t, 16>, kMaxRequestIds> ids{};
    uint8_t id_count = 0;
  };
  std::array<Slot, kReportCodes> slots_;
  std::atomic<bool> store_open_counted_{false};
};

// The process's block.
ReportCounters& report_counters();

// 0.12.0, 1.4.10-beta and 2.0.0-rc.3 may report; a development version
// (0.12.0-dev) or any other form never does.
bool version_may_report(std::string_view version);

struct ReportIdentity {
  std::string app_version;
  std::string os;       // "windows", "macos" or "linux"
  std::string channel;  // "stable", "beta" or "dev"
};

// A report's body and what it took of the block, for settling.
struct BuiltReport {
  std::string body;
  std::array<uint32_t, kReportCodes> counts{};
  std::array<uint8_t, kReportCodes> ids{};
};

// The report of every non-zero count (capped at 10,000) with its ids, for
// the period from `window` (to the minute), trimmed of ids until it fits in
// 4,096 bytes; none when the version may not report, every count is zero,
// or it cannot be made to fit.
std::optional<BuiltReport> build_client_report(ReportCounters& counters,
                                               const ReportIdentity& identity, Instant window);
void settle_reported_counts(ReportCounters& counters, const BuiltReport& report);
void clear_report_counts(ReportCounters& counters);

}  // namespace qm::diagnostics
