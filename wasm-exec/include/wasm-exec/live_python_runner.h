// The Python runner that really runs Python: a script and its named inputs
// in pyodide (CPython 3.14 for WebAssembly) as a guest of the sandbox
// engine, under the Python budget (200,000,000,000 fuel, 30 s, 512 MiB).
//
// The guest sees argv "python" "/inputs/.runtime/main.py", exactly eight
// environment variables, /work writable and its working folder, /inputs
// read-only with the inputs and the runtime (.runtime/main.py is the
// script), empty standard input and 1 MiB captures of standard output and
// error. /work and /inputs live in the sidecar's memory, so nothing a script
// does reaches the disk. The script's own end (exit code, limits, a trap) is
// an outcome of the Execution; an error means the run was not set up or
// the host failed.
//
// The first run checks every runtime file against its pinned digest, stages
// the packages into the cache folder and compiles the interpreter, under the
// runner's lock; a failure is not remembered, so the next run tries again.
// Runs then go at the same time, each in a sidecar process of its own
// (started when the run before it ended), which ends with the run.
//
// `prepare` does that first run's work ahead of it, when the computer has
// time to spare (GuestEngine::compile_at_idle), so that the first run of a
// session finds its sidecar warm.
//
// A warm sidecar holds a few hundred megabytes while it waits, so it is kept
// only while a run is likely: each run, preparation or `run_likely` begins a
// quiet period (`spare_quiet`) again, and once one has passed with none of
// them the sidecar is ended. The runner has no timer of its own: its owner
// hands it one (`keep_warm`), which it asks to call `end_spare_if_quiet`
// when the period may be over. A run after that starts a sidecar of its own
// from the kept snapshot, as any run that finds none does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "wasm-exec/guest.h"
#include "wasm-exec/python.h"

namespace qm::wasm {

inline constexpr std::size_t kMaxScriptBytes = 262'144;
inline constexpr std::size_t kMaxPythonInputs = 16;
inline constexpr std::size_t kMaxPythonInputBytes = 20'971'520;
inline constexpr std::size_t kPythonCaptureBytes = 1'048'576;

class LivePythonRunner : public PythonRunner {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked to call end_spare_if_quiet once `delay` has passed.
  using QuietTimer = std::function<void(Clock::duration delay)>;

  struct Options {
    GuestBudget budget = kPythonBudget;  // tests shorten the deadline or the fuel
    GuestEngine::Options engine;
    // Someone who opened a project and ran nothing for this long is reading
    // or writing, not computing: the memory goes back, and a run after it
    // pays a sidecar's start from the snapshot (the interpreter compiled
    // again, some seconds), which its owner may begin ahead of the run.
    Clock::duration spare_quiet = std::chrono::seconds(30);
    // The quiet period's clock (tests move it by hand); Clock::now if empty.
    std::function<Clock::time_point()> clock;
  };

  LivePythonRunner(std::string artifact_dir, std::string runtime_cache_dir);
  LivePythonRunner(std::string artifact_dir, std::string runtime_cache_dir, Options options);

  // "code exceeds 256 KB", "at most 16 input files per execution", "invalid
  // input file name: {name}", "duplicate input file name: {name}", "input
  // {name} exceeds 20 MB", before anything else happens.
  Result<Execution> run(std::string_view script, const std::vector<PythonInput>& inputs) override;

  // Checks, stages and compiles as the first run would, the interpreter's
  // first start at idle priority, and leaves the first run's sidecar
  // warming. A run meanwhile neither waits for it nor uses any of it but
  // the checked files. Gives up when `stopped` answers true; a failure is
  // not remembered. Any thread; returns once the sidecar is starting.
  Result<void> prepare(const std::function<bool()>& stopped);

  // The owner's timer for the quiet period; with one, a warm sidecar is
  // ended once the period has passed, and `run_likely` asks for a
  // preparation. Without one (the default, and an empty `timer`) nothing is
  // prepared ahead and a sidecar left warm by a run stays until the next.
  void keep_warm(QuietTimer timer);

  // A run is likely soon (a project whose tools include Python was opened):
  // the quiet period begins again. True when the caller should `prepare`
  // (there is a timer to end what it makes, and no sidecar is warm or being
  // prepared).
  bool run_likely();

  // The timer's call: ends the warm sidecar when a whole quiet period has
  // passed since the last run, preparation or run_likely, and otherwise
  // asks the timer again for the rest of it.
  void end_spare_if_quiet();

  // Whether a sidecar is warm for the next run (tests).
  bool spare_warm() const;

  // How many times the interpreter was compiled (tests).
  std::uint64_t compilations() const;

  // How many runs wait for their place among the runs at once (tests).
  unsigned runs_waiting() const;

 private:
  struct Runtime {
    std::shared_ptr<GuestEngine> engine;
    std::shared_ptr<const GuestModule> module;
  };
  Result<std::shared_ptr<const Runtime>> runtime();
  // Under `mu_`: the checked files and the engine over them, made once.
  Result<void> make_engine();
  Clock::time_point now() const;
  // A run is likely from now on; the timer to arm, when it is not armed yet.
  QuietTimer begin_quiet();

  const std::string artifact_dir_;
  const std::string cache_dir_;
  const Options options_;
  mutable std::mutex mu_;
  std::shared_ptr<const Runtime> runtime_;
  std::shared_ptr<GuestEngine> engine_;
  std::shared_ptr<const std::string> interpreter_;  // until it is compiled
  bool preparing_ = false;
  std::uint64_t compilations_ = 0;
  // The warm sidecar's keeping (under `mu_`).
  QuietTimer quiet_timer_;
  Clock::time_point last_likely_{};
  bool quiet_armed_ = false;
};

// The process's runner: the resource folder's pinned files, the cache folder
// under the application data folder (or this user's own temporary one).
Result<std::shared_ptr<PythonRunner>> python_runner(const std::string& artifact_dir,
                                                    const std::optional<std::string>& app_data_dir);

}  // namespace qm::wasm
