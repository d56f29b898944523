#include "desktop/state/startup_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/file_ops.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/app/app_config.h"
#include "desktop/state/app_log.h"
#include "desktop/state/platform_paths.h"

namespace qm::desktop {
namespace {

std::optional<std::filesystem::path>& logs_cell() {
  static std::optional<std::filesystem::path> cell;
  return cell;
}
std::once_flag init_once, start_once;

// The crash marker written from a fatal signal's handler, where only
// async-signal-safe calls may be made: everything the handler needs is made
// here beforehand, the paths as plain bytes and the marker's text for each
// signal.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr const char* kFatalNames[] = {"SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL"};
constexpr size_t kFatalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

struct SignalMarker {
  char dir[4096] = {};
  char file[4096] = {};
  char text[kFatalCount][256] = {};
  size_t text_size[kFatalCount] = {};
  struct sigaction previous[kFatalCount] = {};
};
SignalMarker signal_marker;
volatile sig_atomic_t marker_armed = 0;
// Set once a marker has been written, so that the abort that follows a
// terminate handler's own marker does not replace it with "SIGABRT".
volatile sig_atomic_t marker_written = 0;

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  size_t i = 0;
  while (i < kFatalCount && kFatalSignals[i] != sig) ++i;
  if (i == kFatalCount) return;
  if (marker_armed != 0 && marker_written == 0) {
    marker_written = 1;
    (void)mkdir(signal_marker.dir, 0700);
    const int fd = open(signal_marker.file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, signal_marker.text[i], signal_marker.text_size[i]);
      close(fd);
    }
  }
  // Then whatever handled the signal before (a sanitizer's report), else
  // the default action, which ends the process.
  const struct sigaction& before = signal_marker.previous[i];
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(sig, info, context);
  } else if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler != SIG_DFL &&
             before.sa_handler != SIG_IGN) {
    before.sa_handler(sig);
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

[[noreturn]] void on_terminate() {
  std::string location = "unknown";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      location = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      location = "uncaught exception of an unknown type";
    }
  }
  std::fprintf(stderr, "Quenmoor stopped unexpectedly: %s\n", location.c_str());
  if (logs_cell()) write_crash_marker(*logs_cell(), {std::string(config::kVersion), location});
  marker_written = 1;
  std::abort();
}

}  // namespace

void write_crash_marker(const std::filesystem::path& logs_dir, const CrashMarker& marker) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  std::ofstream out(logs_dir / "crashed.json", std::ios::trunc);
  out << to_json_text(Json{{"version", marker.version}, {"location", marker.location}});
}

// A marker holds a version and a source location; far more is not one.
constexpr uint64_t kCrashMarkerCap = 64 * 1024;

std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& logs_dir) {
  const auto path = logs_dir / "crashed.json";
  // The marker is ours, but the folder is the user's: anything may sit under
  // its name, so it is read as a small regular file and taken apart without
  // trusting its fields' types.
  auto text = file_ops().read_regular(path.string(), kCrashMarkerCap);
  if (!text.ok() && text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!text.ok()) return std::nullopt;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto text_field = [&j](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  CrashMarker m;
  m.version = text_field("version");
  m.location = text_field("location");
  return m;
}

void install_crash_signal_handlers(const std::filesystem::path& logs_dir) {
  // The handler can make the last folder only; the ones above it are made
  // now, while that is still allowed.
  std::error_code ec;
  std::filesystem::create_directories(logs_dir.parent_path(), ec);
  const std::string dir = logs_dir.string();
  const std::string file = (logs_dir / "crashed.json").string();
  if (file.size() >= sizeof(signal_marker.file)) return;
  std::memcpy(signal_marker.dir, dir.c_str(), dir.size() + 1);
  std::memcpy(signal_marker.file, file.c_str(), file.size() + 1);
  for (size_t i = 0; i < kFatalCount; ++i) {
    const std::string text =
        to_json_text(Json{{"version", std::string(config::kVersion)},
                          {"location", std::string("signal ") + kFatalNames[i]}});
    std::memcpy(signal_marker.text[i], text.data(), text.size());
    signal_marker.text_size[i] = text.size();
  }
  marker_armed = 1;
  for (size_t i = 0; i < kFatalCount; ++i) {
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &signal_marker.previous[i]);
  }
}

void init_logging() {
  std::call_once(init_once, [] {
    logs_cell() = logs_dir();
    std::set_terminate(on_terminate);
    if (logs_cell()) install_crash_signal_handlers(*logs_cell());
  });
}

void log_start_up_in(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return;
  AppLog::open(*dir);
  auto marker = take_crash_marker(*dir);
  log::add_sink(
      log::Level::warn, [limiter = std::make_shared<WarningLimiter>()](const log::Record& r) {
        auto verdict = limiter->admit(std::string(r.target) + '\n' + std::string(r.message),
                                      std::chrono::steady_clock::now());
        if (!verdict.write) return;
        Json fields = Json::object();
        for (const auto& f : r.fields) fields[f.key] = f.value;
        Json record = {{"level", log::level_text(r.level)},
                       {"target", r.target},
                       {"message", r.message},
                       {"fields", fields}};
        if (verdict.dropped_before > 0) record["dropped_before"] = verdict.dropped_before;
        AppLog::append("warning", record);
      });
  AppLog::append("app_started", {{"version", std::string(config::kVersion)},
                                 {"os", std::string(config::kOs)},
                                 {"arch", std::string(config::kArch)}});
  if (marker) {
    count_error_code("crashed_last_run");
    AppLog::append("crashed_last_run",
                   {{"version", marker->version}, {"location", marker->location}});
  }
}

void log_start_up() {
  std::call_once(start_once, [] { log_start_up_in(logs_dir()); });
}

}  // namespace qm::desktop
