/*
 * Runs Python scripts in a CPython WASI guest whose compiled module is kept and reused. A run
 * checks its inputs, obtains the shared runtime (compiling it on first use), lets the engine call
 * back for the guest's files and settings, and turns the way the guest ended into an Execution.
 * Preparation does the same compile ahead of time, without the lock. One mutex guards the engine,
 * the runtime and the quiet-timer state; timers are copied under it and called only after it is
 * released.
 */
#include "wasm-exec/live_python_runner.h"

#include <filesystem>
#include <set>

#include "base/unicode.h"
#include "wasm-exec/artifacts.h"
#include "wasm-exec/runtime_cache.h"

namespace qm::wasm {
namespace {

// Limits are inclusive, so an input of exactly the maximum size passes. The set holds views into
// the caller's names, which outlive it.
Result<void> check_inputs(std::string_view script, const std::vector<PythonInput>& inputs) {
  if (script.size() > kMaxScriptBytes) return Err(std::string("code exceeds 256 KB"));
  if (inputs.size() > kMaxPythonInputs)
    return Err(std::string("at most 16 input files per execution"));
  std::set<std::string_view> seen;
  for (const auto& input : inputs) {
    if (!is_sandbox_file_name(input.name)) return Err("invalid input file name: " + input.name);
    if (!seen.insert(input.name).second) return Err("duplicate input file name: " + input.name);
    if (input.bytes.size() > kMaxPythonInputBytes)
      return Err("input " + input.name + " exceeds 20 MB");
  }
  return {};
}

// The script travels as a file beside the inputs. It cannot collide with one, because check_inputs
// refuses names that begin with a dot.
GuestWasiContext python_context(std::string_view script, const std::vector<PythonInput>& inputs) {
  GuestWasiContext c = guest_wasi_context();
  c.args = {"python", "/inputs/.runtime/main.py"};
  // Hash seed 0 switches off Python's hash randomization, so the iteration order of string sets
  // repeats from run to run.
  c.env = {{"PYTHONHOME", "/inputs/.runtime"},
           {"PYTHONPATH", "/inputs/.runtime/site-packages"},
           {"PYTHONHASHSEED", "0"},
           {"PYTHONDONTWRITEBYTECODE", "1"},
           {"PYTHONIOENCODING", "utf-8"},
           {"TZ", "UTC"},
           {"HOME", "/work"},
           {"TMPDIR", "/work"}};
  // Each stream gets the whole allowance here; run() applies the same figure to their sum
  // afterwards.
  c.stdout_capacity = kPythonCaptureBytes;
  c.stderr_capacity = kPythonCaptureBytes;
  c.collect.max_total_bytes = kPythonFilesAllowance;
  GuestFolder work{"/work", true, true, {}};
  GuestFolder in{"/inputs", false, false, {}};
  in.files.push_back({".runtime/main.py", std::string(script)});
  for (const auto& input : inputs) in.files.push_back({input.name, input.bytes});
  c.folders = {std::move(work), std::move(in)};
  return c;
}

ExecutionOutcome classify(const GuestEnd& end, bool& failed, std::string& error) {
  // Running out of memory can surface as a nonzero exit or a trap, so the cap takes precedence
  // over both. A script that hit the cap but still exited with 0 counts as completed.
  const auto memory_or = [&](ExecutionOutcome otherwise) -> ExecutionOutcome {
    if (end.memory_cap_hit) return outcome::Stopped{StopReason::memory};
    return otherwise;
  };
  switch (end.kind) {
    case GuestEndKind::returned:
      return outcome::Completed{};
    case GuestEndKind::exited:
      if (end.exit_code == 0) return outcome::Completed{};
      return memory_or(outcome::Exited{end.exit_code});
    case GuestEndKind::deadline:
      return outcome::Stopped{StopReason::deadline};
    case GuestEndKind::fuel:
      return outcome::Stopped{StopReason::fuel};
    case GuestEndKind::trap:
      return memory_or(outcome::Trapped{end.message});
    case GuestEndKind::error:
      if (end.memory_cap_hit) return outcome::Stopped{StopReason::memory};
      // An error without the memory cap is a failure of the call, not a result of the script. The
      // Completed returned with it is a filler that run() discards on seeing the flag.
      failed = true;
      error = end.message;
      return outcome::Completed{};
  }
  return outcome::Completed{};
}

}  // namespace

LivePythonRunner::LivePythonRunner(std::string artifact_dir, std::string runtime_cache_dir)
    : LivePythonRunner(std::move(artifact_dir), std::move(runtime_cache_dir), Options{}) {}

LivePythonRunner::LivePythonRunner(std::string artifact_dir, std::string runtime_cache_dir,
                                   Options options)
    : artifact_dir_(std::move(artifact_dir)),
      cache_dir_(std::move(runtime_cache_dir)),
      options_(std::move(options)) {}

LivePythonRunner::Clock::time_point LivePythonRunner::now() const {
  return options_.clock ? options_.clock() : Clock::now();
}

// Call with mu_ held, and call the returned timer, if not empty, after unlocking. The time is
// noted even when a timer is already armed, so that timer finds the later moment when it fires and
// waits out the remainder.
LivePythonRunner::QuietTimer LivePythonRunner::begin_quiet() {
  last_likely_ = now();
  if (!quiet_timer_ || quiet_armed_) return {};
  quiet_armed_ = true;
  return quiet_timer_;
}

void LivePythonRunner::keep_warm(QuietTimer timer) {
  QuietTimer arm;
  {
    std::lock_guard lock(mu_);
    quiet_timer_ = std::move(timer);
    // A new timer has nothing pending, so the flag must drop or begin_quiet would never arm it.
    quiet_armed_ = false;
    if (runtime_ && runtime_->engine->spare_warm()) arm = begin_quiet();
  }
  if (arm) arm(options_.spare_quiet);
}

// Returns true when preparing is worthwhile: a timer is set, no preparation is under way and no
// sidecar is warm.
bool LivePythonRunner::run_likely() {
  QuietTimer arm;
  bool prepare = false;
  {
    std::lock_guard lock(mu_);
    arm = begin_quiet();
    prepare = quiet_timer_ && !preparing_ && !(runtime_ && runtime_->engine->spare_warm());
  }
  if (arm) arm(options_.spare_quiet);
  return prepare;
}

// Meant for when the armed timer fires. With a 60 s period, a likely run at 0 s and another at 40
// s, the firing at 60 s sees 20 s of quiet and arms again for 40 s.
void LivePythonRunner::end_spare_if_quiet() {
  Clock::duration rest{};
  QuietTimer arm;
  {
    std::lock_guard lock(mu_);
    quiet_armed_ = false;
    if (!quiet_timer_) return;
    const Clock::duration quiet = now() - last_likely_;
    // A preparation under way leaves its sidecar warm when it ends, and
    // the period begins again then.
    if (quiet < options_.spare_quiet || preparing_) {
      rest = preparing_ ? options_.spare_quiet : options_.spare_quiet - quiet;
      quiet_armed_ = true;
      arm = quiet_timer_;
    } else if (runtime_) {
      // The runtime itself stays, so a later prepare needs no compile.
      runtime_->engine->end_spare();
    }
  }
  if (arm) arm(rest);
}

bool LivePythonRunner::spare_warm() const {
  std::lock_guard lock(mu_);
  return runtime_ && runtime_->engine->spare_warm();
}

unsigned LivePythonRunner::runs_waiting() const {
  // The pointer is copied so the engine is asked without holding mu_.
  std::shared_ptr<GuestEngine> engine;
  {
    std::lock_guard lock(mu_);
    engine = engine_;
  }
  return engine ? engine->python_calls_waiting() : 0;
}

// Counts modules that became the runtime; a prepared module that lost to a run is not counted.
std::uint64_t LivePythonRunner::compilations() const {
  std::lock_guard lock(mu_);
  return compilations_;
}

// Call with mu_ held. The engine is assigned only after every step has succeeded, so a failure
// leaves it unset and the next call starts over.
Result<void> LivePythonRunner::make_engine() {
  if (engine_) return {};
  std::error_code ec;
  std::filesystem::create_directories(cache_dir_, ec);
  if (ec) return Err("creating the sandbox's cache folder " + cache_dir_ + ": " + ec.message());
  auto staged = stage_runtime(artifact_dir_, cache_dir_);
  if (!staged.ok()) return Err(staged.error());
  auto site = read_staged_site_packages(*staged);
  if (!site.ok()) return Err(site.error());
  GuestEngine::Options engine_options = options_.engine;
  if (engine_options.snapshot_dir.empty()) engine_options.snapshot_dir = cache_dir_;
  std::string interpreter;
  for (const auto& row : python_artifacts()) {
    if (row.file_name.ends_with("-site.zip")) continue;  // staged above
    auto bytes = verify_artifact(artifact_dir_, row);
    if (!bytes.ok()) return Err(bytes.error());
    if (row.file_name == "pyodide.asm.wasm")
      interpreter = std::move(*bytes);  // compiled below, never sent as a file
    else
      engine_options.python_runtime.push_back({row.file_name, std::move(*bytes)});
  }
  for (auto& f : *site) engine_options.python_runtime.push_back(std::move(f));
  engine_ = GuestEngine::create(std::move(engine_options));
  interpreter_ = std::make_shared<const std::string>(std::move(interpreter));
  return {};
}

// The lock is held through the compile, so simultaneous first runs wait and share one module. A
// failed compile keeps the interpreter bytes for another try.
Result<std::shared_ptr<const LivePythonRunner::Runtime>> LivePythonRunner::runtime() {
  std::lock_guard lock(mu_);
  if (runtime_) return runtime_;
  if (auto r = make_engine(); !r.ok()) return Err(r.error());
  // Ends what `prepare` has under way, if anything.
  auto module = engine_->compile(*interpreter_, options_.budget);
  if (!module.ok()) return Err("compiling the CPython WASI module: " + module.error());
  ++compilations_;
  runtime_ = std::make_shared<const Runtime>(Runtime{engine_, std::move(*module)});
  // The bytes are no longer needed here; a preparation still compiling holds its own reference.
  interpreter_.reset();
  return runtime_;
}

// With a runtime in place this only warms a sidecar, under the lock. Otherwise it claims
// preparing_, compiles unlocked and installs the module if no run got there first.
Result<void> LivePythonRunner::prepare(const std::function<bool()>& stopped) {
  std::shared_ptr<GuestEngine> engine;
  std::shared_ptr<const std::string> interpreter;
  QuietTimer arm;
  {
    std::lock_guard lock(mu_);
    if (runtime_) {
      // Prepared before, its sidecar since ended for quiet: the kept
      // snapshot starts the next one.
      if (stopped()) return Err(std::string("stopped"));
      if (auto r = runtime_->engine->warm_spare(*runtime_->module); !r.ok()) return r;
      arm = begin_quiet();
    } else {
      if (preparing_) return Err(std::string("the sandbox is being prepared already"));
      if (auto r = make_engine(); !r.ok()) return Err(r.error());
      engine = engine_;
      interpreter = interpreter_;
      preparing_ = true;
    }
  }
  // No engine was copied, so the warm path above has already done the work.
  if (!engine) {
    if (arm) arm(options_.spare_quiet);
    return {};
  }
  // Not under the lock, so that a run meanwhile goes its own way.
  auto module = engine->compile_at_idle(*interpreter, options_.budget, stopped);
  {
    std::lock_guard lock(mu_);
    // Cleared before the error return, or one failed preparation would block all later ones.
    preparing_ = false;
    // If a run installed its runtime meanwhile, this module is dropped and even its failure is
    // ignored.
    if (!runtime_) {
      if (!module.ok()) return Err("preparing the CPython WASI module: " + module.error());
      ++compilations_;
      runtime_ = std::make_shared<const Runtime>(Runtime{engine_, std::move(*module)});
      interpreter_.reset();
    }
    // The sidecar left warming (by this or by a run meanwhile) waits a
    // quiet period from now.
    arm = begin_quiet();
  }
  if (arm) arm(options_.spare_quiet);
  return {};
}

Result<Execution> LivePythonRunner::run(std::string_view script,
                                        const std::vector<PythonInput>& inputs) {
  // Bad input is refused before the possibly long first compile.
  if (auto r = check_inputs(script, inputs); !r.ok()) return Err(r.error());
  auto rt = runtime();
  if (!rt.ok()) return Err(rt.error());
  // The quiet period counts from a run's start and again from its end,
  // where the call leaves the next run's sidecar warming. The inputs are
  // copied for the guest only once the run has its place.
  run_likely();
  auto end = (*rt)->engine->call(
      *(*rt)->module, [&] { return python_context(script, inputs); }, options_.budget);
  run_likely();
  if (!end.ok()) return Err(end.error());
  bool failed = false;
  std::string error;
  Execution execution;
  execution.outcome = classify(*end, failed, error);
  if (failed) return Err(error);
  execution.stdout_text = unicode::lossy(end->stdout_bytes);
  execution.stderr_text = unicode::lossy(end->stderr_bytes);
  execution.fuel_used = end->fuel_used;
  // Sizes come from the raw bytes, not from the converted text.
  const std::size_t out = end->stdout_bytes.size(), err = end->stderr_bytes.size();
  // A full buffer cannot be told from a cut-off one, so exactly reaching the capacity on one
  // stream counts as too much. Streams at 60% and 50% of it also fail, by their sum. This replaces
  // whatever outcome was set before, but the captured text is kept.
  if (out == kPythonCaptureBytes || err == kPythonCaptureBytes || out + err > kPythonCaptureBytes) {
    execution.outcome = outcome::Stopped{StopReason::output_size};
    return execution;
  }
  // Only a completed run hands back files; a nonzero exit returns just its text and fuel.
  if (!std::holds_alternative<outcome::Completed>(execution.outcome)) return execution;
  if (end->files_limit_hit) {
    execution.outcome = outcome::Stopped{StopReason::output_file};
    return execution;
  }
  for (auto& f : end->files) execution.files.push_back({std::move(f.path), std::move(f.bytes)});
  return execution;
}

// Resolves the cache folder only; staging and compiling wait for the first run or prepare.
Result<std::shared_ptr<PythonRunner>> python_runner(
    const std::string& artifact_dir, const std::optional<std::string>& app_data_dir) {
  auto cache = runtime_cache_dir(app_data_dir);
  if (!cache.ok()) return Err(cache.error());
  return std::shared_ptr<PythonRunner>(std::make_shared<LivePythonRunner>(artifact_dir, *cache));
}

}  // namespace qm::wasm
