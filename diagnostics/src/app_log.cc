#include "diagnostics/app_log.h"

#include "base/file_ops.h"
#include "base/time_text.h"
#include "own_file.h"
#include "utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>

namespace qm::diagnostics {
namespace {

// Always three decimals: base's form leaves out a zero fraction.
std::string at_text(std::chrono::system_clock::time_point at) {
  std::string text = format_rfc3339_z(std::chrono::floor<std::chrono::milliseconds>(at));
  if (text.find('.') == std::string::npos) text.insert(text.size() - 1, ".000");
  return text;
}

struct ObjectOf {
  Json operator()(const records::AppStarted& r) const {
    return {{"code", "app_started"}, {"version", r.version}, {"os", r.os}, {"arch", r.arch}};
  }
  Json operator()(const records::CrashedLastRun& r) const {
    return {{"code", "crashed_last_run"}, {"version", r.version}, {"location", r.location}};
  }
  Json operator()(const records::Panic& r) const {
    return {{"code", "panic"}, {"location", r.location}, {"fatal", r.fatal}};
  }
  Json operator()(const records::TurnPanicked& r) const {
    return {{"code", "turn_panicked"}, {"chat", r.chat.text()}};
  }
  Json operator()(const records::TurnError& r) const {
    Json j = {{"code", "turn_error"},
              {"chat", r.chat.text()},
              {"kind", std::string(core::error_kind_text(r.kind))}};
    if (r.request_id) j["request_id"] = *r.request_id;
    return j;
  }
  Json operator()(const records::TurnEnded& r) const {
    return {{"code", "turn_ended"},
            {"chat", r.chat.text()},
            {"reason", std::string(core::turn_end_reason_text(r.reason))}};
  }
  Json operator()(const records::ModelCall& r) const {
    return {{"code", "model_call"}, {"chat", r.chat.text()},      {"input", r.input},
            {"output", r.output},   {"latency_ms", r.latency_ms}, {"total_ms", r.total_ms}};
  }
  Json operator()(const records::Warning& r) const {
    Json j = {{"code", "warning"},
              {"level", r.level == log::Level::error ? "error" : "warn"},
              {"target", r.target},
              {"location", r.location}};
    if (r.dropped_before > 0) j["dropped_before"] = r.dropped_before;
    return j;
  }
  Json operator()(const records::Scheduler& r) const {
    return {{"code", "scheduler"}, {"trouble", std::string(scheduler_trouble_text(r.trouble))}};
  }
};

std::string generation_name(int n) {
  std::string name(kAppLogName);
  if (n > 0) name += "." + std::to_string(n);
  return name;
}

std::atomic<AppLog*> g_log{nullptr};

}  // namespace

std::string_view scheduler_trouble_text(SchedulerTrouble trouble) {
  switch (trouble) {
    case SchedulerTrouble::interrupted_runs_not_closed:
      return "interrupted_runs_not_closed";
    case SchedulerTrouble::schedule_not_checked:
      return "schedule_not_checked";
    case SchedulerTrouble::run_not_started:
      return "run_not_started";
    case SchedulerTrouble::run_not_marked_going:
      return "run_not_marked_going";
    case SchedulerTrouble::run_end_not_recorded:
      return "run_end_not_recorded";
    case SchedulerTrouble::run_panicked:
      return "run_panicked";
  }
  return "run_panicked";
}

Json record_object(const ReporterEvent& event) { return std::visit(ObjectOf{}, event); }

std::string record_line(const ReporterEvent& event, std::chrono::system_clock::time_point at) {
  Json object = record_object(event);
  object["at"] = at_text(at);
  std::string line = to_json_text(object);
  line.push_back('\n');
  return line;
}

AppLog::~AppLog() { close_locked(); }

void AppLog::record(const ReporterEvent& event) {
  std::lock_guard lock(mu_);
  append_locked(event);
}

bool AppLog::try_record(const ReporterEvent& event) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  append_locked(event);
  return true;
}

void AppLog::append_locked(const ReporterEvent& event) {
  // Whatever fails here is swallowed: the log is the last place a failure
  // could be told, and a record about the log itself would recurse. An
  // exception (memory) leaves through the lock guard, so the lock is free.
  std::string line;
  try {
    line = record_line(event, std::chrono::system_clock::now());
  } catch (...) {
    return;
  }
  if (fd_ < 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return;
    // The folder is held open until the next rotation, which renames its
    // generations inside this same folder, never through a link.
    dir_fd_ = open_own_folder(dir_.c_str());
    if (dir_fd_ < 0) return;
    fd_ = open_own_file_to_append(dir_fd_, std::string(kAppLogName).c_str());
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close_locked();
      return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ssize_t wrote;
  do {
    wrote = ::write(fd_, line.data(), line.size());
  } while (wrote < 0 && errno == EINTR);
  if (wrote != static_cast<ssize_t>(line.size())) {
    close_locked();
    return;
  }
  size_ += line.size();
  if (size_ >= kAppLogRotateBytes) rotate_locked();
}

void AppLog::close_locked() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  fd_ = -1;
  dir_fd_ = -1;
}

void AppLog::rotate_locked() {
  // renameat and unlinkat act on the names themselves: a link planted as an
  // older generation is moved or removed, never followed.
  (void)::unlinkat(dir_fd_, generation_name(kAppLogGenerations).c_str(), 0);
  for (int n = kAppLogGenerations - 1; n >= 0; --n) {
    (void)::renameat(dir_fd_, generation_name(n).c_str(), dir_fd_, generation_name(n + 1).c_str());
  }
  close_locked();
  size_ = 0;
}

void install_app_log(const std::filesystem::path& dir) {
  static std::once_flag once;
  std::call_once(once, [&dir] { g_log.store(new AppLog(dir)); });  // never freed
}

AppLog* installed_app_log() { return g_log.load(); }

void record(const ReporterEvent& event) {
  if (AppLog* log = installed_app_log()) log->record(event);
}

std::vector<std::string> app_log_tail(const std::filesystem::path& dir, size_t n) {
  std::deque<std::string> lines;
  if (n == 0) return {};
  // The folder and every generation in it are opened without following a
  // link: a link planted under a generation's name would put the lines of
  // whatever it points to into the text the user sends to support.
  const UniqueFd folder(open_own_folder(dir.c_str()));
  if (!folder) return {};
  for (int g = kAppLogGenerations; g >= 0; --g) {
    const std::string name = generation_name(g);
    // A generation shared with another name (a hard link) is someone
    // else's file as much as ours: it is left out.
    const int fd = open_own_file_to_read(folder.get(), name.c_str());
    if (fd < 0) continue;
    std::string pending;
    uint64_t total = 0;
    bool stop = false;
    char buf[8192];
    while (!stop && total < kAppLogMaxFileRead) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      total += static_cast<uint64_t>(got);
      size_t from = 0;
      for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
        if (buf[i] != '\n') continue;
        pending.append(buf + from, i - from);
        from = i + 1;
        if (pending.size() > kAppLogMaxLine || !is_utf8(pending)) {
          stop = true;
          break;
        }
        lines.push_back(std::move(pending));
        pending.clear();
        if (lines.size() > n) lines.pop_front();
      }
      if (stop) break;
      pending.append(buf + from, static_cast<size_t>(got) - from);
      if (pending.size() > kAppLogMaxLine) stop = true;
    }
    // A last line without its line feed (a write cut short) still counts
    // when it is whole text.
    if (!stop && !pending.empty() && pending.size() <= kAppLogMaxLine && is_utf8(pending)) {
      lines.push_back(std::move(pending));
      if (lines.size() > n) lines.pop_front();
    }
    ::close(fd);
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

std::string short_location(std::optional<std::string_view> file, std::optional<uint32_t> line) {
  std::string path = file && !file->empty() ? std::string(*file) : std::string("unknown");
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.starts_with('/') || path.find(":/") != std::string::npos) {
    // The last three components: the cut falls after the third slash from
    // the end; a path of fewer components stays whole.
    size_t cut = std::string::npos;
    size_t from = path.size();
    for (int slashes = 0; slashes < 3 && from > 0; ++slashes) {
      const size_t slash = path.rfind('/', from - 1);
      if (slash == std::string::npos) break;
      if (slashes == 2) cut = slash;
      from = slash;
    }
    if (cut != std::string::npos) path.erase(0, cut + 1);
  }
  return path + ":" + std::to_string(line.value_or(0));
}

std::string short_location(const std::source_location& where) {
  const char* file = where.file_name();
  return short_location(file != nullptr && file[0] != '\0'
                            ? std::optional<std::string_view>(project_relative(file))
                            : std::nullopt,
                        where.line());
}

WarningLimiter::Verdict WarningLimiter::admit(const std::string& kind,
                                              std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    if (kinds_.size() >= kMaxKinds) kinds_.clear();
    it = kinds_.emplace(kind, Kind{now, 0, 0}).first;
  }
  Kind& k = it->second;
  if (now - k.window_start >= kWindow) {
    k.window_start = now;
    k.written = 0;
  }
  if (k.written >= kBurst) {
    ++k.dropped;
    return {false, 0};
  }
  ++k.written;
  return {true, std::exchange(k.dropped, 0)};
}

// The call sites' paths as the project names them: the compiler writes the
// path it was given, which for a build of this tree starts with the tree's
// own folder, found from where this very file was compiled.
std::string_view project_relative(std::string_view file) {
  static const std::string_view root = [] {
    constexpr std::string_view self = "diagnostics/src/app_log.cc";
    std::string_view here = std::source_location::current().file_name();
    return here.ends_with(self) ? here.substr(0, here.size() - self.size()) : std::string_view();
  }();
  if (!root.empty() && root != file && file.starts_with(root)) file.remove_prefix(root.size());
  // A build that names sources relative to its own folder (a cache that
  // rewrites paths does) climbs out of it first.
  while (file.starts_with("../")) file.remove_prefix(3);
  return file;
}

std::optional<records::Warning> warning_record(const log::Record& r) {
  static WarningLimiter* limiter = new WarningLimiter();  // lives as long as the sink
  if (r.level < log::Level::warn) return std::nullopt;
  std::string location = short_location(
      r.file ? std::optional<std::string_view>(project_relative(r.file)) : std::nullopt,
      r.file ? std::optional<uint32_t>(r.line) : std::nullopt);
  auto verdict = limiter->admit(r.target + '\n' + location, std::chrono::steady_clock::now());
  if (!verdict.write) return std::nullopt;
  return records::Warning{r.level, r.target, std::move(location), verdict.dropped_before};
}

void install_report_layer() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Standard error gets the very lines the log gets, under the same
    // limiter: a message or a field can hold a token, an address or a
    // file's contents, and a burst the log holds back must not flood the
    // terminal or a journal instead.
    log::silence_stderr();
    log::add_sink(log::Level::warn, [](const log::Record& r) {
      auto w = warning_record(r);
      if (!w) return;
      try {
        const std::string line = record_line(*w, std::chrono::system_clock::now());
        (void)!::write(STDERR_FILENO, line.data(), line.size());
      } catch (...) {
        // Memory: the line is lost, as a failed write to the log is.
      }
      record(*w);
    });
  });
}

}  // namespace qm::diagnostics
