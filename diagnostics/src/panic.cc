#include "diagnostics/panic.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/file_ops.h"
#include "base/json.h"
#include "base/signal_stack.h"
#include "base/strict_json.h"
#include "diagnostics/app_log.h"
#include "own_file.h"
#include "utf8.h"

namespace qm::diagnostics {
namespace {

// Everything the hook and the signal handlers read, made at start-up: a
// signal handler may not allocate, so paths and texts are plain bytes here.
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr const char* kFatalNames[] = {"SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL"};
constexpr size_t kFatalCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

struct HookState {
  char dir[4096] = {};
  char version[64] = {};
  char marker[kFatalCount][256] = {};
  size_t marker_size[kFatalCount] = {};
  char line[kFatalCount][96] = {};
  size_t line_size[kFatalCount] = {};
  struct sigaction previous[kFatalCount] = {};
  pthread_t main_thread{};
};
HookState g_hook;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_has_dir{false};
// Set by the first fatal panic, whether or not its marker could be written:
// there is no second attempt, and the abort that follows a terminate's own
// marker does not replace it.
std::atomic<bool> g_marker_written{false};
// Set once the thread that claimed the marker has finished with it, written
// or not; that thread's id, so that it never waits for itself.
std::atomic<bool> g_marker_done{false};
std::atomic<long> g_marker_writer{0};
static_assert(std::atomic<bool>::is_always_lock_free, "read from signal handlers");
static_assert(std::atomic<long>::is_always_lock_free, "read from signal handlers");

// How long a crash that lost the claim waits for the marker before it ends
// the process: far beyond one small write, short enough that a writer stuck
// on a dying disk never holds the process up for long.
constexpr long kMarkerWaitNanos = 2'000'000'000;

std::mutex g_last_mu;
std::optional<CrashMarker> g_last_crash;

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Async-signal-safe: the folders above the last were made at start-up.
void write_marker_bytes(const char* text, size_t size) {
  (void)::mkdir(g_hook.dir, 0700);
  const int dir = open_own_folder(g_hook.dir);
  if (dir < 0) return;
  // Made anew, never truncated in place: a name planted as the marker (a
  // link to one of the user's files) loses the name, the file keeps its bytes.
  const int fd = make_own_file(dir, kCrashMarkerName.data());
  ::close(dir);
  if (fd < 0) return;
  write_all(fd, text, size);
  ::close(fd);
}

long this_thread_id() { return ::syscall(SYS_gettid); }

// Async-signal-safe. Claims the marker for this thread; false when another
// crash claimed it first.
bool claim_marker() {
  if (g_marker_written.exchange(true)) return false;
  g_marker_writer.store(this_thread_id());
  return true;
}

void marker_finished() { g_marker_done.store(true); }

// Async-signal-safe. A crash on another thread may be writing the marker:
// what ends the process next (this crash's default action, the abort after
// a terminate) must not cut that write short, or the next start finds a
// marker half written or none. Waits, within the bound, for it to finish.
void wait_for_marker() {
  if (!g_marker_written.load() || g_marker_done.load()) return;
  if (g_marker_writer.load() == this_thread_id()) return;  // a crash inside our own write
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const timespec pause{0, 1'000'000};
  while (!g_marker_done.load()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited =
        (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
    if (waited >= kMarkerWaitNanos) return;
    ::nanosleep(&pause, nullptr);
  }
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  size_t i = 0;
  while (i < kFatalCount && kFatalSignals[i] != sig) ++i;
  if (i == kFatalCount) return;
  // After a terminate the hook has spoken already; the abort adds nothing.
  if (!g_marker_written.load()) {
    write_all(STDERR_FILENO, g_hook.line[i], g_hook.line_size[i]);
    if (g_has_dir.load() && claim_marker()) {
      write_marker_bytes(g_hook.marker[i], g_hook.marker_size[i]);
      marker_finished();
    }
  }
  wait_for_marker();
  // Then whatever handled the signal before (a sanitizer's report), else
  // the default action, which ends the process.
  const struct sigaction& before = g_hook.previous[i];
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
  // An uncaught exception carries no place of its own; the process ends, so
  // it is fatal on whichever thread it happened.
  panic_hook(short_location(std::nullopt, std::nullopt), true);
  std::abort();
}

bool copy_text(char* out, size_t capacity, std::string_view text) {
  if (text.size() >= capacity) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

// The marker's bytes, or none when there is no marker of ours or it is
// larger than a marker can be.
std::optional<std::string> read_marker(int folder) {
  const UniqueFd fd(open_own_file_to_read(folder, kCrashMarkerName.data()));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    if (text.size() + static_cast<size_t>(got) > kCrashMarkerCap) return std::nullopt;
    text.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::string crash_marker_text(const CrashMarker& marker) {
  nlohmann::ordered_json j;
  j["version"] = marker.version;
  j["location"] = marker.location;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void install_panic_hook(const std::optional<std::filesystem::path>& logs_dir,
                        std::string_view version) {
  if (g_installed.exchange(true)) return;
  g_hook.main_thread = pthread_self();
  // Without it a stack overflow on this thread ends the process before any
  // handler runs; the runtime's threads make their own as they start.
  use_alternate_signal_stack();
  copy_text(g_hook.version, sizeof g_hook.version, version);
  if (logs_dir) {
    // The handler can make the last folder only; the ones above it are made
    // now, while that is still allowed.
    std::error_code ec;
    std::filesystem::create_directories(logs_dir->parent_path(), ec);
    if (copy_text(g_hook.dir, sizeof g_hook.dir, logs_dir->string())) {
      g_has_dir.store(true);
    }
  }
  for (size_t i = 0; i < kFatalCount; ++i) {
    const std::string location = std::string("signal ") + kFatalNames[i];
    const std::string marker = crash_marker_text({std::string(version), location});
    copy_text(g_hook.marker[i], sizeof g_hook.marker[i], marker);
    g_hook.marker_size[i] = std::strlen(g_hook.marker[i]);
    const std::string line = "Quenmoor panicked at " + location + "\n";
    copy_text(g_hook.line[i], sizeof g_hook.line[i], line);
    g_hook.line_size[i] = std::strlen(g_hook.line[i]);
  }
  std::set_terminate(on_terminate);
  for (size_t i = 0; i < kFatalCount; ++i) {
    struct sigaction action = {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(kFatalSignals[i], &action, &g_hook.previous[i]);
  }
}

bool on_main_thread() {
  return g_installed.load() && pthread_equal(pthread_self(), g_hook.main_thread) != 0;
}

void panic_hook(const std::string& location, bool fatal) {
  const std::string line = "Quenmoor panicked at " + location + "\n";
  write_all(STDERR_FILENO, line.data(), line.size());
  if (AppLog* log = installed_app_log()) {
    (void)log->try_record(records::Panic{location, fatal});
  }
  if (fatal && g_has_dir.load() && claim_marker()) {
    const std::string text = crash_marker_text({g_hook.version, location});
    write_marker_bytes(text.data(), text.size());
    marker_finished();
  }
}

void caught_panic(std::source_location where) {
  panic_hook(short_location(where), on_main_thread());
}

std::optional<CrashMarker> take_crash_marker(const std::filesystem::path& logs_dir) {
  // The marker is ours, but the folder is the user's: anything may sit under
  // its name, so it is read only as a small regular file with no other name
  // (a hard link would show another file's bytes as our marker), and taken
  // apart without trusting its fields' types.
  const UniqueFd folder(open_own_folder(logs_dir.c_str()));
  if (!folder) return std::nullopt;
  auto text = read_marker(folder.get());
  if (!text || !is_utf8(*text)) return std::nullopt;
  auto parsed = parse_strict_json(*text);
  (void)::unlinkat(folder.get(), kCrashMarkerName.data(), 0);
  CrashMarker marker;
  if (parsed.ok() && parsed->is_object()) {
    const auto version = parsed->find("version");
    const auto location = parsed->find("location");
    if (version != parsed->end() && version->is_string() && location != parsed->end() &&
        location->is_string()) {
      marker = {version->get<std::string>(), location->get<std::string>()};
    }
  }
  std::lock_guard lock(g_last_mu);
  g_last_crash = marker;
  return marker;
}

std::optional<CrashMarker> last_crash() {
  std::lock_guard lock(g_last_mu);
  return g_last_crash;
}

}  // namespace qm::diagnostics
