/*
 * Appends JSON records, one per line, to a log file that is rotated by size, and keeps error
 * counts in memory for reports. The log's path sits in one process-wide state: open sets it once,
 * and append refuses to write before that. The counts have their own state and mutex, and gather
 * kinds from error events and plain codes until they are reset. WarningLimiter is separate from
 * both and decides per kind and time window whether a warning may be written.
 */
#include "desktop/state/app_log.h"

#include <fstream>
#include <mutex>

#include "base/time_text.h"

namespace qm::desktop {
namespace {

struct LogState {
  std::mutex mu;
  std::optional<std::filesystem::path> file;
};

LogState& log_state() {
  // Allocated once and never freed, so the log can still be used by code that runs while the
  // process exits.
  static LogState* s = new LogState();
  return *s;
}

struct Counts {
  std::mutex mu;
  Json counts = Json::object();
};

Counts& counts() {
  static Counts* c = new Counts();
  return *c;
}

bool is_lower_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

void add_count(const std::string& kind, const std::optional<std::string>& request_id) {
  auto& c = counts();
  std::lock_guard lock(c.mu);
  Json& entry = c.counts[kind];
  // A new kind comes out of operator[] as null and is made into an entry with count 0 and no ids.
  if (!entry.is_object()) entry = {{"count", 0}, {"request_ids", Json::array()}};
  entry["count"] = entry["count"].get<uint64_t>() + 1;
  // The count rises each time, but a kind keeps at most five ids, and just those in lower-case
  // UUID form, so other text can't reach a report as an id.
  if (request_id && is_lower_uuid(*request_id) && entry["request_ids"].size() < 5) {
    entry["request_ids"].push_back(*request_id);
  }
}

}  // namespace

void AppLog::open(const std::filesystem::path& logs_dir) {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  if (s.file) return;
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  // The path stays unset on failure, so a later open can try again.
  if (ec) return;
  s.file = logs_dir / std::string(kAppLogName);
}

bool AppLog::append(std::string_view code, const Json& fields) {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  if (!s.file) return false;
  Json record = fields.is_object() ? fields : Json::object();
  // Set after the caller's fields are copied in, so code and at win over fields of the same name.
  record["code"] = std::string(code);
  record["at"] = format_rfc3339_z(
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
  const std::string line = to_json_text(record) + '\n';
  std::error_code ec;
  const auto size = std::filesystem::file_size(*s.file, ec);
  // Rotates when this line would pass the limit; the rename replaces an older .1 file. An empty
  // file isn't rotated, so a line longer than the limit is still written.
  if (!ec && size > 0 && size + line.size() > kAppLogMaxBytes) {
    auto previous = *s.file;
    previous += ".1";
    std::filesystem::rename(*s.file, previous, ec);
  }
  std::ofstream out(*s.file, std::ios::app);
  out << line;
  return static_cast<bool>(out);
}

bool AppLog::is_open() {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  return s.file.has_value();
}

std::optional<std::filesystem::path> AppLog::file() {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  return s.file;
}

void AppLog::reset_for_tests() {
  auto& s = log_state();
  std::lock_guard lock(s.mu);
  s.file.reset();
}

WarningLimiter::Verdict WarningLimiter::admit(const std::string& kind,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    // A full table is emptied whole, which bounds memory but also forgets the dropped counts and
    // lets known kinds start a new burst.
    if (kinds_.size() >= kMaxKinds) kinds_.clear();
    it = kinds_.emplace(kind, Kind{now, 0, 0}).first;
  }
  Kind& k = it->second;
  if (now - k.window_start >= kWindow) {
    k.window_start = now;
    k.written = 0;
  }
  // The dropped count outlives the window. If kBurst were 3, five warnings in one window would
  // give three admitted and two dropped, and the first one of a later window would be admitted
  // with 2 as its dropped count.
  if (k.written >= kBurst) {
    ++k.dropped;
    return {false, 0};
  }
  ++k.written;
  return {true, std::exchange(k.dropped, 0)};
}

void count_error_for_reports(const core::Event& event) {
  const auto* error = std::get_if<core::events::Error>(&event);
  if (error == nullptr || error->kind == core::ErrorKind::unknown) return;
  add_count(std::string(core::error_kind_text(error->kind)), error->request_id);
}

void count_error_code(std::string_view code) { add_count(std::string(code), std::nullopt); }

Json error_report_counts() {
  auto& c = counts();
  std::lock_guard lock(c.mu);
  return c.counts;
}

void reset_error_report_counts() {
  auto& c = counts();
  std::lock_guard lock(c.mu);
  c.counts = Json::object();
}

}  // namespace qm::desktop
