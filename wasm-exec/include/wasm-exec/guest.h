// The guest engine: runs WebAssembly guests in V8 inside a Node.js sidecar
// process, in a fixed world (clocks that never move, random bytes that
// repeat one label, standard streams and folders held in memory, no network)
// under fuel, memory and wall-clock limits.
//
// An engine owns at most one sidecar at a time, started at first use and
// started again when it has ended; a module is instrumented (instrument.h)
// and compiled once per sidecar, and every call runs a fresh instance in its
// own worker. A Python engine (one given pyodide's files) instead runs every
// call in a sidecar process of its own, started when the call before it
// ended, so that a script that got out of its realm reaches nothing of
// another run's. A call blocks its thread until the guest ends: at the budget's
// deadline, counted from the moment the guest's code begins, the engine asks
// the sidecar to end the call, and kills the sidecar when it has not
// answered `kill_grace` later. Waiting for the guest to begin has its own
// bound (`start_deadline`), so a busy machine never eats a call's budget.
//
// Thread safety: an engine may be used from several threads at once; calls
// run concurrently (in the same sidecar, except for Python). The engine starts no threads: the
// calling threads take turns reading the sidecar's answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm::wasm {

// Both random streams of every guest repeat these 38 bytes.
inline constexpr std::string_view GUEST_RANDOM_LABEL = "quenmoor-guest-random: the same always";
static_assert(GUEST_RANDOM_LABEL.size() == 38);

struct GuestBudget {
  std::uint64_t fuel = 0;
  std::chrono::milliseconds deadline{0};  // from the guest's start
  std::uint64_t memory_cap = 536'870'912;
  // The memory a fresh instance of a module without a start function starts
  // with (0: the module's own): the worker that waits for the next call
  // makes the instance and grows and touches its memory to this size, so
  // the kernel's first touch of fresh pages is paid between calls, not by
  // them. It counts against the cap like any growth.
  std::uint64_t memory_start = 0;
  // Fuel charged at function entries and loop headers only (instrument.h's
  // charge_headers_only): for a guest whose deadline binds first.
  bool fuel_at_headers_only = false;
};

// Calls of other guests (the file checker) at once in their one sidecar,
// and that sidecar's data limit: Node and its kept buffers, then for each
// call the guest's memory at its cap, the worker's heap and the call's
// input and output.
inline constexpr unsigned kGuestCallsAtOnce = 2;
inline constexpr unsigned long long kGuestSidecarData = (256ull + 2 * 640) << 20;

inline constexpr GuestBudget kPythonBudget{200'000'000'000, std::chrono::seconds(30), 536'870'912};
// The checker's memory starts at 48 MiB: a 20 MiB file and its largest parts
// fit without growing. Its fuel is charged at function entries and loop
// headers only: a large document's check bills about two and a half times
// the instructions it ran, some 10^9 of the 10^12, and spends a tenth less
// time on the charges.
inline constexpr GuestBudget kFileCheckerBudget{1'000'000'000'000, std::chrono::seconds(20),
                                                536'870'912, 50'331'648, true};

struct GuestFile {
  std::string path;  // relative to its folder, "/" between names
  std::string bytes;
};

struct GuestFolder {
  std::string guest_path;  // "/work"
  bool writable = false;
  // Hand this folder's files back when the guest ends normally.
  bool collect = false;
  std::vector<GuestFile> files;
};

struct CollectLimits {
  std::size_t max_files = 64;
  std::uint64_t max_file_bytes = 20'971'520;
  // The files together: what an answer may bring beside the captures.
  std::uint64_t max_total_bytes = 64 * 20'971'520ull;
};

// What a Python guest's files may hold together, its inputs included,
// beside its memory cap (the files' storage of python_worker.js): the most
// its output files can be.
inline constexpr std::uint64_t kPythonFilesAllowance = 512ull << 20;

// What a call's guest sees besides the fixed world.
struct GuestWasiContext {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Viewed, not copied (a checked file is up to 20 MiB): the bytes must
  // outlive the call.
  std::string_view stdin_bytes;
  std::size_t stdout_capacity = 0;
  std::size_t stderr_capacity = 0;
  std::vector<GuestFolder> folders;
  CollectLimits collect;
};

// The fixed part: no arguments, variables, input, folders or room for
// output; the runner adds its own.
GuestWasiContext guest_wasi_context();

enum class GuestEndKind {
  returned,  // `_start` returned
  exited,    // proc_exit; `exit_code`
  deadline,  // the wall-clock deadline ended the call
  fuel,      // the fuel budget is spent
  trap,      // any other trap; `message` is its one-line description
  error,     // instantiation failure, a foreign import, no `_start`, a host failure; `message`
};

struct GuestEnd {
  GuestEndKind kind = GuestEndKind::error;
  std::uint32_t exit_code = 0;
  std::string message;
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::uint64_t fuel_used = 0;
  bool memory_cap_hit = false;
  // The collected folders' files (when the guest ended normally), depth
  // first in byte order of names; empty when a limit stopped the walk.
  std::vector<GuestFile> files;
  bool files_limit_hit = false;
};

class GuestModule;

class GuestEngine {
 public:
  struct Options {
    // The Node.js program: QUENMOOR_NODE, else "node" on the PATH.
    std::string node;
    // Node's permission model (no file access, no child processes, workers
    // allowed) and the system's confinement (namespaces, seccomp, Landlock).
    bool confine = true;
    std::chrono::milliseconds kill_grace{2000};
    // The time a module's compilation may take.
    std::chrono::milliseconds compile_deadline{120000};
    // The time a call may wait for its guest to begin (a restarted
    // sidecar's compile, a free worker) before it is given up with an
    // error; the budget's deadline counts only from the guest's start.
    std::chrono::milliseconds start_deadline{120000};
    // Tests: the sidecar holds each call back this long before its worker
    // gets it, as a busy machine would.
    std::chrono::milliseconds worker_hold{0};
    // compile_at_idle's sidecar runs at idle priority; tests turn that off
    // where a busy machine would leave it waiting for long.
    bool idle_priority = true;
    // Tests: the sidecar that makes the snapshot at idle priority holds its
    // answer back this long, as a machine too busy to give it any time would.
    std::chrono::milliseconds idle_hold{0};
    // Python runs at once, each a sidecar process; 0 for the number of
    // cores (at least 2) or as many as half the machine's memory holds at
    // their data limits, whichever is fewer. A run beyond them waits for
    // one to end, within its start deadline.
    unsigned max_python_runs = 0;
    // Other guests: calls at once in their one sidecar, 0 for
    // kGuestCallsAtOnce. A call beyond them waits for one to end, within
    // its start deadline, so that the calls' memory together stays within
    // the sidecar's data limit.
    unsigned max_guest_calls = 0;
    // Other guests: the sidecar's data limit, 0 for kGuestSidecarData
    // (tests lower it).
    unsigned long long guest_data_limit = 0;
    // Python: the folder where the snapshot of a freshly started
    // interpreter is kept, in a file no name leads to, so that the host
    // holds none of it in memory; the system's temporary folder when empty.
    std::string snapshot_dir;
    // The sidecar's own script; the built-in one when empty.
    std::string sidecar_source;
    // pyodide's files by name (python_artifacts.h): when given, the engine
    // runs Python, every call a fresh pyodide realm around the compiled
    // interpreter module; sent to each sidecar once, at its start.
    std::vector<GuestFile> python_runtime;
  };

  // new_guest_engine: nothing starts until the first compile.
  static std::shared_ptr<GuestEngine> create(Options options);
  static std::shared_ptr<GuestEngine> create();
  ~GuestEngine();
  GuestEngine(const GuestEngine&) = delete;
  GuestEngine& operator=(const GuestEngine&) = delete;

  // Instruments the module for `budget`'s caps and compiles it in the
  // sidecar (starting it when needed). Fails with the pass's or the
  // compiler's sentence, or when the sidecar can't be started.
  Result<std::shared_ptr<const GuestModule>> compile(std::string_view module_bytes,
                                                     const GuestBudget& budget);

  // The same, done when the computer has time to spare, for a call to come.
  // For Python: the interpreter's first start, whose snapshot every later
  // sidecar starts from, runs in a sidecar at the system's idle priority,
  // confined as any other, that is given no call and ends once it has
  // answered; the first call's own sidecar is then started from the
  // snapshot at normal priority, as after any call. A compile or call
  // meanwhile does not wait for it: it ends the idle sidecar and goes on as
  // if nothing had been prepared, and this answers "a call came first". It
  // also gives up when `stopped` answers true (asked every quarter second),
  // and after the compile deadline or ten minutes, whichever is longer.
  Result<std::shared_ptr<const GuestModule>> compile_at_idle(std::string_view module_bytes,
                                                             const GuestBudget& budget,
                                                             const std::function<bool()>& stopped);

  // Runs `_start` of a fresh instance. A guest's own end (exit, trap, fuel,
  // deadline, failed instantiation) is a GuestEnd; an error means the host
  // could not run the call at all, among them a guest that did not begin
  // within `start_deadline`.
  Result<GuestEnd> call(const GuestModule& module, const GuestWasiContext& context,
                        const GuestBudget& budget);
  // The same with the context made by `make_context` once the call holds its
  // place among the calls at once: a Python run that waits for one holds
  // nothing of its context (its inputs, up to 320 MiB) meanwhile.
  Result<GuestEnd> call(const GuestModule& module,
                        const std::function<GuestWasiContext()>& make_context,
                        const GuestBudget& budget);

  // Python calls waiting for a place among the runs at once (tests).
  unsigned python_calls_waiting() const;

  // How many sidecars this engine has started and greeted (tests watch restarts).
  std::uint64_t sidecars_started() const;

  // Python: the sidecar started ahead of the next call. `end_spare` ends it
  // (the next call then starts its own, from the kept snapshot), and
  // `warm_spare` starts one when there is none, for a compiled `module`.
  // `spare_warm` says whether one is alive. Other guests: the one sidecar
  // their calls share, which `end_spare` ends when no compile or call is
  // under way (the next call starts it again and compiles its module
  // there); `spare_warm` says whether it is alive.
  void end_spare();
  Result<void> warm_spare(const GuestModule& module);
  bool spare_warm() const;

  struct State;

 private:
  explicit GuestEngine(Options options);
  Result<std::shared_ptr<GuestModule>> instrumented(std::string_view module_bytes,
                                                    const GuestBudget& budget) const;
  Result<std::shared_ptr<const GuestModule>> compile_python(std::shared_ptr<GuestModule> module);
  // Exactly one of `given` and `make_context`.
  Result<GuestEnd> call_python(const GuestModule& module, const GuestWasiContext* given,
                               const std::function<GuestWasiContext()>* make_context,
                               const GuestBudget& budget);
  std::unique_ptr<State> state_;
};

}  // namespace qm::wasm
