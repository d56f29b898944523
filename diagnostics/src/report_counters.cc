/*
 * Counts failures per report code in memory and turns them into a small JSON report. Events enter
 * through the count functions, which add to a slot's atomic counter and, when the lock is free,
 * store a request id in it. build_client_report reads the slots without changing them and notes
 * how much it took; settle_reported_counts later subtracts exactly that, so events counted in
 * between stay for the next report. Building and settling therefore belong together as a pair, in
 * that order.
 */
#include "diagnostics/report_counters.h"

#include <ctime>

#include "base/json.h"
#include "base/uuid.h"

namespace qm::diagnostics {
namespace {

using OJson = nlohmann::ordered_json;

// The first thirteen codes are the error kinds, slot for slot.
static_assert(static_cast<int>(ReportCode::provider) ==
              static_cast<int>(core::ErrorKind::provider));
static_assert(static_cast<int>(ReportCode::turn_setup) ==
              static_cast<int>(core::ErrorKind::turn_setup));
// The number of ErrorKind::unknown is also that of update_install_failed, so a plain cast of an
// unknown error would count as a failed install; count_error_event drops it before casting.
static_assert(static_cast<int>(ReportCode::update_install_failed) ==
              static_cast<int>(core::ErrorKind::unknown));

// Uppercase digits give -1 on purpose: only the lowercase form counts as canonical.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only the canonical form: 36 characters, hyphens at 9, 14, 19 and 24,
// lowercase hexadecimal digits elsewhere.
std::optional<std::array<uint8_t, 16>> canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t b = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in range and off the hyphens because the groups have even lengths (8, 4,
    // 4, 4, 12). The pair "a7" gives 10 * 16 + 7 = 167, and the 32 digits fill exactly the 16
    // bytes.
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return bytes;
}

std::string uuid_text(const std::array<uint8_t, 16>& bytes) { return Uuid(bytes).text(); }

// One to five decimal digits; the cap also refuses long digit runs, and an empty part such as the
// middle of "1..2" fails.
bool digits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string minute_text(Instant t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  // The seconds are a literal 00, so 12:34:56 UTC is written as 12:34:00 and the report tells no
  // finer time than the minute.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:00Z", &tm);
  return buf;
}

struct Entry {
  ReportCode code;
  uint32_t count;
  std::vector<std::string> ids;
};

std::string body_text(const ReportIdentity& identity, const std::string& window,
                      const std::vector<Entry>& entries) {
  OJson counts = OJson::array();
  for (const auto& e : entries) {
    OJson c;
    c["code"] = std::string(report_code_word(e.code));
    c["count"] = e.count;
    if (!e.ids.empty()) c["request_ids"] = e.ids;
    counts.push_back(std::move(c));
  }
  OJson body;
  body["app_version"] = identity.app_version;
  body["os"] = identity.os;
  body["channel"] = identity.channel;
  body["window_start"] = window;
  body["counts"] = std::move(counts);
  // Invalid UTF-8 in the identity strings is replaced instead of making dump throw.
  return body.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace

// The words are indexed by the code's number, so their order must follow the enum; a value past
// the end gives "unknown".
std::string_view report_code_word(ReportCode code) {
  static constexpr std::string_view kWords[kReportCodes] = {
      "provider",          "network",
      "server_busy",       "server_error",
      "model_unavailable", "too_many_replies",
      "interrupted",       "reply_cut_short",
      "account",           "context_overflow",
      "pre_model_policy",  "images",
      "turn_setup",        "update_install_failed",
      "store_open_failed", "crashed_last_run"};
  const auto i = static_cast<size_t>(code);
  return i < kReportCodes ? kWords[i] : "unknown";
}

// The event is counted even when its id is not kept: an id that is not canonical, a full slot or a
// lock held elsewhere loses only the id. try_to_lock keeps the caller from ever waiting on a
// reader. The code indexes the slots unchecked, so it must be a valid one.
void ReportCounters::count(ReportCode code, std::optional<std::string_view> request_id) {
  Slot& slot = slots_[static_cast<size_t>(code)];
  if (request_id) {
    if (auto bytes = canonical_uuid(*request_id)) {
      std::unique_lock lock(slot.mu, std::try_to_lock);
      if (lock.owns_lock() && slot.id_count < kMaxRequestIds) slot.ids[slot.id_count++] = *bytes;
    }
  }
  slot.count.fetch_add(1, std::memory_order_relaxed);
}

void ReportCounters::count_error_event(const core::Event& event) {
  const auto* error = std::get_if<core::events::Error>(&event);
  if (error == nullptr || error->kind == core::ErrorKind::unknown) return;
  const auto code = static_cast<ReportCode>(static_cast<uint8_t>(error->kind));
  if (error->request_id) {
    count(code, std::string_view(*error->request_id));
  } else {
    count(code);
  }
}

void ReportCounters::count_store_open_failed() {
  // The exchange lets only the first call count, however many threads report it; clear() leaves
  // this flag set, so the failure is not counted again afterwards.
  if (!store_open_counted_.exchange(true)) count(ReportCode::store_open_failed);
}

uint32_t ReportCounters::count_of(ReportCode code) const {
  return slots_[static_cast<size_t>(code)].count.load(std::memory_order_relaxed);
}

std::vector<std::string> ReportCounters::request_ids(ReportCode code) {
  Slot& slot = slots_[static_cast<size_t>(code)];
  std::lock_guard lock(slot.mu);
  std::vector<std::string> out;
  for (uint8_t i = 0; i < slot.id_count; ++i) out.push_back(uuid_text(slot.ids[i]));
  return out;
}

bool ReportCounters::all_zero() const {
  for (const auto& slot : slots_) {
    if (slot.count.load(std::memory_order_relaxed) != 0) return false;
  }
  return true;
}

// Subtracts what a report carried instead of zeroing: with 5 reported and 7 counted by now, 2
// remain. The result stops at 0, since clear() may have run after the report was built and a plain
// subtraction would wrap.
void ReportCounters::settle(const std::array<uint32_t, kReportCodes>& counts,
                            const std::array<uint8_t, kReportCodes>& ids) {
  for (size_t i = 0; i < kReportCodes; ++i) {
    Slot& slot = slots_[i];
    if (counts[i] != 0) {
      uint32_t seen = slot.count.load(std::memory_order_relaxed);
      // A failed exchange reloads seen, so the difference is worked out afresh from the current
      // count on every try.
      while (!slot.count.compare_exchange_weak(seen, seen > counts[i] ? seen - counts[i] : 0)) {
      }
    }
    if (ids[i] != 0) {
      std::lock_guard lock(slot.mu);
      const uint8_t take = std::min(ids[i], slot.id_count);
      // New ids are appended at the end, so the reported ones are at the front. Taking 2 of 5
      // moves slots 2, 3 and 4 to 0, 1 and 2.
      for (uint8_t k = take; k < slot.id_count; ++k) slot.ids[k - take] = slot.ids[k];
      slot.id_count = static_cast<uint8_t>(slot.id_count - take);
    }
  }
}

void ReportCounters::clear() {
  for (auto& slot : slots_) {
    slot.count.store(0, std::memory_order_relaxed);
    std::lock_guard lock(slot.mu);
    slot.id_count = 0;
  }
}

ReportCounters& report_counters() {
  static ReportCounters* block = new ReportCounters();  // counted into until exit
  return *block;
}

// Accepts three numeric parts, alone or followed by rc, beta or alpha with an optional number:
// "1.4.0" and "1.4.0-rc.2" pass, while "1.4", "1.4.0-rc2" and "1.4.0-dev" do not.
bool version_may_report(std::string_view version) {
  const size_t hyphen = version.find('-');
  const std::string_view core = version.substr(0, hyphen);
  size_t parts = 0;
  size_t from = 0;
  while (true) {
    const size_t dot = core.find('.', from);
    const std::string_view part =
        core.substr(from, dot == std::string_view::npos ? dot : dot - from);
    if (!digits(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts != 3) return false;
  if (hyphen == std::string_view::npos) return true;
  const std::string_view pre = version.substr(hyphen + 1);
  for (std::string_view word : {"rc", "beta", "alpha"}) {
    if (pre == word) return true;
    if (pre.starts_with(word) && pre.size() > word.size() && pre[word.size()] == '.' &&
        digits(pre.substr(word.size() + 1)))
      return true;
  }
  return false;
}

// Gives nothing when the version may not report, when no count is above zero, or when the body is
// too large even without ids.
std::optional<BuiltReport> build_client_report(ReportCounters& counters,
                                               const ReportIdentity& identity, Instant window) {
  if (!version_may_report(identity.app_version)) return std::nullopt;
  BuiltReport report;
  std::vector<Entry> entries;
  for (size_t i = 0; i < kReportCodes; ++i) {
    const auto code = static_cast<ReportCode>(i);
    const uint32_t n = counters.count_of(code);
    if (n == 0) continue;
    Entry e{code, std::min(n, kMaxReportedCount), counters.request_ids(code)};
    // The capped count is what gets settled, so anything above kMaxReportedCount stays in the slot
    // for a later report.
    report.counts[i] = e.count;
    report.ids[i] = static_cast<uint8_t>(e.ids.size());
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return std::nullopt;
  const std::string when = minute_text(window);
  report.body = body_text(identity, when, entries);
  while (report.body.size() > kMaxReportBytes) {
    Entry* most = &entries.front();
    // Shrinks the body by one id per pass, from the entry holding the most; >= picks the last
    // among equals, so 3, 5, 5 becomes 3, 5, 4. Counts are never cut, and report.ids keeps the
    // size from before trimming.
    for (auto& e : entries) {
      if (e.ids.size() >= most->ids.size()) most = &e;
    }
    if (most->ids.empty()) return std::nullopt;
    most->ids.pop_back();
    report.body = body_text(identity, when, entries);
  }
  return report;
}

void settle_reported_counts(ReportCounters& counters, const BuiltReport& report) {
  counters.settle(report.counts, report.ids);
}

void clear_report_counts(ReportCounters& counters) { counters.clear(); }

}  // namespace qm::diagnostics
