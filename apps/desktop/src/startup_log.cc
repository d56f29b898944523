/*
 * Carries news of a crash from one run to the next and starts the app log. The terminate handler
 * that init_logging installs writes crashed.json into the logs folder. The next run's log_start_up
 * takes that marker away and records it in the app log as crashed_last_run. The handler finds its
 * folder through logs_cell, so a crash before init_logging leaves no marker. Both entry points do
 * their work once per process, each under its own once flag.
 */
#include "desktop/startup_log.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "desktop/app_config.h"
#include "desktop/app_log.h"
#include "desktop/platform_paths.h"

namespace qm::desktop {
namespace {

std::optional<std::filesystem::path>& logs_cell() {
  static std::optional<std::filesystem::path> cell;
  return cell;
}
std::once_flag init_once, start_once;

[[noreturn]] void on_terminate() {
  std::string location = "unknown";
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing lets the catch clauses tell the types apart: a std::exception gives its what()
      // text, while a thrown int, say, gets the fixed text.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      location = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      location = "uncaught exception of an unknown type";
    }
  }
  std::fprintf(stderr, "Quenmoor stopped unexpectedly: %s\n", location.c_str());
  if (logs_cell()) write_crash_marker(*logs_cell(), {std::string(config::kVersion), location});
  std::abort();
}

}  // namespace

void write_crash_marker(const std::filesystem::path& logs_dir, const CrashMarker& marker) {
  std::error_code ec;
  std::filesystem::create_directories(logs_dir, ec);
  std::ofstream out(logs_dir / "crashed.json", std::ios::trunc);
  out << to_json_text(Json{{"version", marker.version}, {"location", marker.location}});
}

std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& logs_dir) {
  const auto path = logs_dir / "crashed.json";
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ec;
  // Removed before the parse, so that a damaged marker goes too and isn't met again at each start.
  std::filesystem::remove(path, ec);
  // With exceptions turned off, bad text gives a discarded value. That is not an object, so it
  // counts as no marker.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  CrashMarker m;
  m.version = j.value("version", std::string());
  m.location = j.value("location", std::string());
  return m;
}

void init_logging() {
  std::call_once(init_once, [] {
    // Filled before the handler is installed, because the handler reads it.
    logs_cell() = logs_dir();
    std::set_terminate(on_terminate);
  });
}

void log_start_up_in(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return;
  AppLog::open(*dir);
  auto marker = take_crash_marker(*dir);
  // Added after the log is opened, since append drops records while there is no file.
  log::add_sink(log::Level::warn, [](const log::Record& r) {
    Json fields = Json::object();
    for (const auto& f : r.fields) fields[f.key] = f.value;
    AppLog::append("warning", {{"level", log::level_text(r.level)},
                               {"target", r.target},
                               {"message", r.message},
                               {"fields", fields}});
  });
  AppLog::append("app_started", {{"version", std::string(config::kVersion)},
                                 {"os", std::string(config::kOs)},
                                 {"arch", std::string(config::kArch)}});
  if (marker) {
    count_error_code("crashed_last_run");
    AppLog::append("crashed_last_run", {{"version", marker->version}, {"location", marker->location}});
  }
}

void log_start_up() {
  std::call_once(start_once, [] { log_start_up_in(logs_dir()); });
}

}  // namespace qm::desktop
