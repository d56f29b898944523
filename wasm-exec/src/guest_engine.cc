#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/file_ops.h"
#include "base/json.h"
#include "sidecar.h"
#include "wasm-exec/frames.h"
#include "wasm-exec/guest.h"
#include "wasm-exec/instrument.h"
#include "wasm-exec/wasm_module.h"

namespace qm::wasm {
namespace {

#include "sidecar_sources.inc"

std::atomic<std::uint64_t> next_module_id{1};

std::uint64_t fuel_used(const GuestBudget& budget, const Json& fuel_left) {
  if (!fuel_left.is_string()) return budget.fuel;  // the remainder could not be read
  const std::string text = fuel_left.get<std::string>();
  if (!text.empty() && text[0] == '-') return budget.fuel;
  char* end = nullptr;
  const unsigned long long left = std::strtoull(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || left > budget.fuel) return 0;
  return budget.fuel - left;
}

std::string text_member(const Json& h, const char* key) {
  auto it = h.find(key);
  return it != h.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

class GuestModule {
 public:
  std::uint64_t id = 0;
  // Instrumented. A Python engine lets them go once every later sidecar's
  // preface is in a file (python_preface_file), which holds them.
  mutable std::string bytes;
  // What the waiting worker prepares: the memory's starting size, 0 for
  // none (a start function runs at instantiation, so such a module's
  // instance is made when its call arrives).
  std::uint64_t memory_start = 0;
};

// A Python sidecar started ahead of its call: its greeting and the
// interpreter's compile are its preface, and the compile's answer says
// its realm is warm.
struct PythonSidecar {
  std::shared_ptr<Sidecar> sidecar;
  std::uint64_t ready_id = 0;
  bool ready = false;  // its answer has come
};

// The snapshot of a freshly started interpreter, some tens of MiB: kept in
// a file no name leads to, whose bytes each new sidecar's keeper copies
// into its pipe, so that the host holds none of it in memory; in memory
// only where no such file could be made.
struct Snapshot {
  UniqueFd file;
  std::uint64_t size = 0;
  std::shared_ptr<const std::string> bytes;
  bool present() const { return static_cast<bool>(file) || bytes != nullptr; }
};

struct GuestEngine::State {
  Options options;
  bool python = false;  // given pyodide's files
  std::mutex mu;        // guards everything below
  // Other guests: the sidecar their calls share, and the compiles and
  // calls under way in it, with the wait for a call to end.
  std::shared_ptr<Sidecar> sidecar;
  unsigned guest_busy = 0;
  unsigned guest_calls = 0;
  std::condition_variable guest_call_ended;
  std::uint64_t started = 0;
  std::optional<Confinement> confinement;  // prepared at the first start
  bool permission_model = true;            // false once this node refused it
  // Python: every call has a sidecar of its own; the next one is started
  // when a call ends. The snapshot of a freshly started interpreter comes
  // from the first sidecar, before any script ran there, and every later
  // one starts from it.
  std::shared_ptr<const GuestModule> python_module;
  Snapshot snapshot;
  // Once the snapshot is in a file: the rest of every later sidecar's
  // preface for `preface_module` (the greeting with pyodide's files, the
  // compile with the module's bytes) in a file too, and the host holds
  // neither any more.
  UniqueFd preface_file;
  std::uint64_t preface_bytes = 0;
  std::uint64_t preface_module = 0;
  std::optional<PythonSidecar> spare;
  // The sidecar making the snapshot at idle priority while it does, and how
  // many compiles at normal priority have begun: an idle one that sees the
  // count change gives way.
  std::shared_ptr<Sidecar> idle_maker;
  std::uint64_t python_compiles = 0;
  // Python runs under way, those waiting to be, and the wait for one of
  // them to end.
  unsigned python_runs = 0;
  unsigned python_waiting = 0;
  std::condition_variable python_run_ended;

  ~State() {
    if (spare) spare->sidecar->kill();
    if (idle_maker) idle_maker->kill();
  }
};

GuestWasiContext guest_wasi_context() { return GuestWasiContext{}; }

namespace {

// A compile or call under way in the sidecar other guests share, which
// end_spare then leaves alone.
struct GuestBusy {
  explicit GuestBusy(GuestEngine::State& state) : s(state) {
    std::lock_guard lock(s.mu);
    ++s.guest_busy;
  }
  ~GuestBusy() {
    std::lock_guard lock(s.mu);
    --s.guest_busy;
  }
  GuestBusy(const GuestBusy&) = delete;
  GuestBusy& operator=(const GuestBusy&) = delete;
  GuestEngine::State& s;
};

}  // namespace

GuestEngine::GuestEngine(Options options) : state_(std::make_unique<State>()) {
  if (options.node.empty()) {
    const char* env = std::getenv("QUENMOOR_NODE");
    options.node = env && *env ? env : "node";
  }
  if (options.sidecar_source.empty()) options.sidecar_source = std::string(kSidecarMain);
  state_->python = !options.python_runtime.empty();
  state_->options = std::move(options);
}

GuestEngine::~GuestEngine() = default;

std::shared_ptr<GuestEngine> GuestEngine::create(Options options) {
  return std::shared_ptr<GuestEngine>(new GuestEngine(std::move(options)));
}

std::shared_ptr<GuestEngine> GuestEngine::create() { return create(Options{}); }

std::uint64_t GuestEngine::sidecars_started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

namespace {

// A snapshot of pyodide's start is some tens of MiB; more is no snapshot.
constexpr std::size_t kMaxSnapshotBytes = 256u << 20;

std::vector<std::string> sidecar_argv(const GuestEngine::State& s, bool permission_model) {
  // No realm of the sidecar turns text into code, but for the guest's own,
  // which allows it for itself (python_worker.js): a Function of another
  // realm that a script reached would compile nothing. The realms' scripts
  // answer import() with a refusal of their own, which Node calls only with
  // its module flag.
  std::vector<std::string> argv = {s.options.node, "--no-warnings",
                                   "--disallow-code-generation-from-strings",
                                   "--experimental-vm-modules"};
  if (permission_model) {
    argv.push_back("--experimental-permission");
    argv.push_back("--allow-worker");
  }
  // A checker's function is optimised as soon as it is first compiled (on
  // its first call, by the baseline compiler), in the background. Left to
  // be optimised once it gets hot, a long-running function could still get
  // hot in a later call's fresh instance, and calls kept paying background
  // compiles of up to tens of milliseconds. pyodide's interpreter is ten
  // times the size, and a Python sidecar serves one run, so it keeps
  // optimising only what gets hot. The engine's kind decides, not its
  // files: a Python engine lets those go once its preface is in a file.
  if (!s.python) argv.push_back("--no-wasm-dynamic-tiering");
  argv.push_back("-e");
  argv.push_back(s.options.sidecar_source);
  return argv;
}

// The greeting: the workers' scripts and, for Python, pyodide's files.
OutgoingFrame hello_frame(const GuestEngine::State& s, std::uint64_t id) {
  Json hello = {{"op", "hello"}, {"id", id}, {"label", std::string(GUEST_RANDOM_LABEL)}};
  if (s.options.worker_hold.count() > 0) hello["hold_ms"] = s.options.worker_hold.count();
  std::vector<std::string_view> blobs = {kGuestWorker};
  if (s.python) {
    Json names = Json::array();
    blobs.push_back(kPythonWorker);
    for (const auto& file : s.options.python_runtime) {
      names.push_back(file.path);
      blobs.push_back(file.bytes);
    }
    hello["runtime"] = std::move(names);
  }
  return frame_of(std::move(hello), std::move(blobs));
}

// Starts one sidecar and waits for its greeting.
Result<std::shared_ptr<Sidecar>> greeted_sidecar(GuestEngine::State& s, bool permission_model) {
  auto started =
      Sidecar::start(sidecar_argv(s, permission_model), s.confinement ? &*s.confinement : nullptr);
  if (!started.ok()) return Err(started.error());
  std::shared_ptr<Sidecar> sidecar = std::move(*started);
  const auto id = sidecar->next_id();
  const auto until = Sidecar::Clock::now() + s.options.compile_deadline;
  if (auto r = sidecar->send(id, hello_frame(s, id), until); !r.ok()) return Err(r.error());
  auto answer = sidecar->wait(id, until);
  if (!answer.ok()) return Err(answer.error());
  if (!answer->has_value()) {
    sidecar->kill();
    return Err(std::string("it did not answer"));
  }
  return sidecar;
}

// The sidecar in use, started (and greeted) when there is none or the last
// one has ended.
Result<std::shared_ptr<Sidecar>> live_sidecar(GuestEngine::State& s) {
  std::lock_guard lock(s.mu);
  if (s.sidecar && !s.sidecar->dead()) return s.sidecar;
  s.sidecar.reset();
  if (s.options.confine && !s.confinement) {
    auto prepared = prepare_confinement(s.options.node);
    if (!prepared.ok()) return Err("starting the sandbox sidecar: " + prepared.error());
    s.confinement = std::move(*prepared);
    // Sized for the calls this sidecar serves at once, each up to its
    // memory cap, rather than for one Python run.
    s.confinement->data_limit =
        s.options.guest_data_limit > 0 ? s.options.guest_data_limit : kGuestSidecarData;
  }
  auto sidecar = greeted_sidecar(s, s.options.confine && s.permission_model);
  if (!sidecar.ok() && s.options.confine && s.permission_model) {
    // A Node without the permission model (before 20) refuses its flags and
    // ends at once; the system's confinement still holds without them.
    s.permission_model = false;
    sidecar = greeted_sidecar(s, false);
  }
  if (!sidecar.ok()) return Err("starting the sandbox sidecar: " + sidecar.error());
  ++s.started;
  s.sidecar = *sidecar;
  return s.sidecar;
}

// Compiles the module in this sidecar unless it has been; waits until
// `until` at the latest.
Result<void> ensure_compiled(Sidecar& sidecar, const GuestModule& module,
                             Sidecar::Clock::time_point until) {
  std::lock_guard lock(sidecar.compile_mu);
  if (sidecar.compiled.count(module.id)) return {};
  const auto id = sidecar.next_id();
  Json request = {{"op", "compile"}, {"id", id}, {"module", module.id}};
  if (module.memory_start > 0) request["memory_start"] = module.memory_start;
  if (auto r = sidecar.send(id, frame_of(request, {module.bytes}), until); !r.ok()) return r;
  auto answer = sidecar.wait(id, until);
  if (!answer.ok()) return Err(answer.error());
  if (!answer->has_value()) {
    sidecar.kill();
    return Err(std::string("the compilation did not finish in time"));
  }
  const Json& h = (*answer)->header;
  if (h.contains("error")) return Err(text_member(h, "error"));
  sidecar.compiled.insert(module.id);
  return {};
}

Json call_request(std::uint64_t id, const GuestModule& module, const GuestWasiContext& c,
                  const GuestBudget& budget, std::vector<std::string_view>& blobs) {
  Json folders = Json::array();
  bool collect = false;
  blobs.push_back(c.stdin_bytes);
  for (const auto& f : c.folders) {
    Json files = Json::array();
    for (const auto& file : f.files) {
      files.push_back({{"path", file.path}, {"blob", blobs.size()}});
      blobs.push_back(file.bytes);
    }
    folders.push_back({{"guest", f.guest_path},
                       {"writable", f.writable},
                       {"collect", f.collect},
                       {"files", files}});
    collect = collect || f.collect;
  }
  Json env = Json::array();
  for (const auto& [k, v] : c.env) env.push_back(Json::array({k, v}));
  Json request = {{"op", "call"},
                  {"id", id},
                  {"module", module.id},
                  {"args", c.args},
                  {"env", env},
                  {"stdin_blob", 0},
                  {"stdout_cap", c.stdout_capacity},
                  {"stderr_cap", c.stderr_capacity},
                  {"fuel", std::to_string(budget.fuel)},
                  {"memory_cap", budget.memory_cap},
                  {"preopens", folders}};
  if (collect)
    request["collect"] = {{"max_files", c.collect.max_files},
                          {"max_bytes", c.collect.max_file_bytes},
                          {"max_total", c.collect.max_total_bytes}};
  else
    request["collect"] = nullptr;
  return request;
}

// Takes the output out of `frame`: a run's files are up to 1.3 GiB, kept once.
Result<GuestEnd> read_end(Frame&& frame, const GuestBudget& budget, const GuestWasiContext& c) {
  const Json& h = frame.header;
  GuestEnd end;
  const std::string kind = text_member(h, "end");
  end.memory_cap_hit =
      h.contains("cap_hit") && h["cap_hit"].is_boolean() && h["cap_hit"].get<bool>();
  end.fuel_used = fuel_used(budget, h.contains("fuel_left") ? h["fuel_left"] : Json());
  // What the guest wrote comes with every end, a stopped one's too, where
  // the sidecar still has it.
  const bool ended_early = kind == "cancelled" || kind == "error";
  if (frame.blobs.size() < 2 && !ended_early)
    return Err(std::string("the sandbox sidecar's answer has no output"));
  if (frame.blobs.size() >= 2) {
    if (frame.blobs[0].size() > c.stdout_capacity || frame.blobs[1].size() > c.stderr_capacity)
      return Err(std::string("the sandbox sidecar's answer is over the output caps"));
    end.stdout_bytes = std::move(frame.blobs[0]);
    end.stderr_bytes = std::move(frame.blobs[1]);
  }
  if (kind == "cancelled") {
    end.kind = GuestEndKind::deadline;
    end.fuel_used = budget.fuel;
    return end;
  }
  if (kind == "error") {
    end.kind = GuestEndKind::error;
    end.message = text_member(h, "error");
    return end;
  }
  if (kind == "returned") {
    end.kind = GuestEndKind::returned;
  } else if (kind == "exit") {
    if (!h.contains("exit_code") || !h["exit_code"].is_number_unsigned() ||
        h["exit_code"].get<std::uint64_t>() > 0xffffffffu)
      return Err(std::string("the sandbox sidecar's answer has no exit code"));
    end.kind = GuestEndKind::exited;
    end.exit_code = h["exit_code"].get<std::uint32_t>();
  } else if (kind == "trap") {
    const std::string left = text_member(h, "fuel_left");
    end.kind = !left.empty() && left[0] == '-' ? GuestEndKind::fuel : GuestEndKind::trap;
    if (end.kind == GuestEndKind::trap) end.message = text_member(h, "trap");
  } else {
    return Err("the sandbox sidecar's answer has an unknown end \"" + kind + "\"");
  }
  end.files_limit_hit = h.contains("files_limit_hit") && h["files_limit_hit"].is_boolean() &&
                        h["files_limit_hit"].get<bool>();
  if (h.contains("files") && h["files"].is_array()) {
    if (h["files"].size() > c.collect.max_files)
      return Err(std::string("the sandbox sidecar sent too many files"));
    // Each file's part is its own (parts 0 and 1 are the captures): a part
    // named twice would be taken once.
    std::vector<bool> taken(frame.blobs.size() - 2);
    std::uint64_t total = 0;
    for (const auto& f : h["files"]) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("blob") ||
          !f["blob"].is_number_unsigned())
        return Err(std::string("the sandbox sidecar's file list is malformed"));
      const auto index = f["blob"].get<std::uint64_t>();
      if (index >= taken.size() || taken[index] ||
          frame.blobs[index + 2].size() > c.collect.max_file_bytes)
        return Err(std::string("the sandbox sidecar's file list is malformed"));
      taken[index] = true;
      const auto blob = index + 2;
      total += frame.blobs[blob].size();
      if (total > c.collect.max_total_bytes)
        return Err(std::string("the sandbox sidecar sent more files than they may hold"));
      end.files.push_back({f["path"].get<std::string>(), std::move(frame.blobs[blob])});
    }
  }
  return end;
}

// The call's answer, passing over notices; nothing when `until` passed first.
Result<std::optional<Frame>> answer_within(Sidecar& s, std::uint64_t id,
                                           Sidecar::Clock::time_point until) {
  for (;;) {
    auto answer = s.wait(id, until);
    if (!answer.ok() || !answer->has_value() || !is_notice(**answer)) return answer;
  }
}

std::string not_started_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  const std::string span =
      ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the sandbox could not start the guest within " + span +
         ", so it did not run; try again when the computer is less busy";
}

}  // namespace

Result<std::shared_ptr<GuestModule>> GuestEngine::instrumented(std::string_view module_bytes,
                                                               const GuestBudget& budget) const {
  InstrumentOptions options;
  options.fuel = budget.fuel;
  options.memory_cap_bytes = budget.memory_cap;
  options.charge_headers_only = budget.fuel_at_headers_only;
  auto instrumented = instrument_module(module_bytes, options);
  if (!instrumented.ok()) return Err(instrumented.error());
  auto module = std::make_shared<GuestModule>();
  module->id = next_module_id++;
  module->bytes = std::move(*instrumented);
  if (budget.memory_start > 0) {
    auto parsed = read_module(module_bytes);
    if (parsed.ok() && !parsed->find(SectionId::start))
      module->memory_start = std::min(budget.memory_start, budget.memory_cap);
  }
  return module;
}

Result<std::shared_ptr<const GuestModule>> GuestEngine::compile(std::string_view module_bytes,
                                                                const GuestBudget& budget) {
  auto made = instrumented(module_bytes, budget);
  if (!made.ok()) return Err(made.error());
  auto module = std::move(*made);
  if (state_->python) return compile_python(std::move(module));
  GuestBusy busy(*state_);
  auto sidecar = live_sidecar(*state_);
  if (!sidecar.ok()) return Err(sidecar.error());
  const auto until = Sidecar::Clock::now() + state_->options.compile_deadline;
  if (auto r = ensure_compiled(**sidecar, *module, until); !r.ok()) return Err(r.error());
  return std::shared_ptr<const GuestModule>(std::move(module));
}

namespace {

// Sends the call to a sidecar that has the module and waits for its end:
// `start_until` bounds everything before the guest's code begins, the
// budget's deadline what follows.
Result<GuestEnd> run_call(const GuestEngine::Options& options, Sidecar& s,
                          const GuestModule& module, const GuestWasiContext& context,
                          const GuestBudget& budget, Sidecar::Clock::time_point start_until) {
  const auto id = s.next_id();
  std::vector<std::string_view> blobs;
  const Json request = call_request(id, module, context, budget, blobs);
  // The most the answer may bring: the two captures and the collected files.
  bool collects = false;
  for (const auto& f : context.folders) collects = collects || f.collect;
  const CollectLimits& limits = context.collect;
  const std::uint64_t answer_bytes =
      std::uint64_t{context.stdout_capacity} + context.stderr_capacity +
      (collects ? std::min(std::uint64_t{limits.max_files} * limits.max_file_bytes,
                           limits.max_total_bytes)
                : 0);
  if (auto r = s.send(id, frame_of(request, std::move(blobs)), start_until, answer_bytes);
      !r.ok()) {
    if (Sidecar::Clock::now() >= start_until) return Err(not_started_text(options.start_deadline));
    return Err(r.error());
  }
  // A sidecar that V8 ended for memory ends the run at the memory cap: the
  // run asked for more than the cap lets V8 hand out.
  const auto ended_for_memory = [&]() {
    GuestEnd end;
    end.kind = GuestEndKind::error;
    end.message = "the sandbox sidecar ran out of memory";
    end.memory_cap_hit = true;
    end.fuel_used = budget.fuel;
    return end;
  };
  // And one V8 ended at the end of its stack traps as the stack does.
  const auto ended_for_stack = [&]() {
    GuestEnd end;
    end.kind = GuestEndKind::trap;
    end.message = "call stack exhausted";
    end.fuel_used = budget.fuel;
    return end;
  };
  auto answer = s.wait(id, start_until);
  if (!answer.ok()) {
    if (s.died_of_memory()) return ended_for_memory();
    if (s.died_of_stack()) return ended_for_stack();
    return Err(answer.error());
  }
  const bool started = answer->has_value() && is_notice(**answer);
  if (started) {
    // The budget's deadline counts from here, where the guest's code begins.
    answer = s.wait(id, Sidecar::Clock::now() + budget.deadline);
    if (!answer.ok()) {
      if (s.died_of_memory()) return ended_for_memory();
      if (s.died_of_stack()) return ended_for_stack();
      return Err(answer.error());
    }
  }
  if (!answer->has_value()) {
    // Ask the sidecar to end the call, and stop the sidecar itself when it
    // does not answer soon.
    const auto grace_until = Sidecar::Clock::now() + options.kill_grace;
    (void)s.send_unawaited(frame_of({{"op", "cancel"}, {"call", id}}, {}), grace_until);
    answer = answer_within(s, id, grace_until);
    if (!answer.ok() || !answer->has_value()) {
      s.forget(id);
      s.kill();
    }
    if (!started) return Err(not_started_text(options.start_deadline));
    if (!answer.ok() || !answer->has_value()) {
      GuestEnd end;
      end.kind = GuestEndKind::deadline;
      end.fuel_used = budget.fuel;
      return end;
    }
  }
  auto end = read_end(std::move(**answer), budget, context);
  if (!end.ok()) {
    s.kill();  // a sidecar that answers nonsense is not trusted with the next call
    return Err(end.error());
  }
  return end;
}

// The ids of a Python sidecar's preface: its greeting and its compile.
constexpr std::uint64_t kHelloId = 1, kCompileId = 2;

bool write_whole(int fd, std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A file in `dir` (the system's temporary folder when empty) that no name
// leads to and only this process holds open: gone with the process, and
// out of reach of any other by name.
UniqueFd unnamed_file(std::string dir) {
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  UniqueFd fd(open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // A file system without unnamed files: a fresh name, removed at once.
  std::string name = dir + "/.quenmoor-snapshot-XXXXXX";
  fd = UniqueFd(mkostemp(name.data(), O_CLOEXEC));
  if (fd) unlink(name.c_str());
  return fd;
}

// The snapshot kept from `bytes`: in a file, or in memory where no file
// could be made or written whole (a full disk, say).
Snapshot snapshot_of(const std::string& dir, std::string bytes) {
  Snapshot kept;
  kept.size = bytes.size();
  UniqueFd fd = unnamed_file(dir);
  if (fd && write_whole(fd.get(), bytes)) {
    kept.file = std::move(fd);
  } else {
    kept.bytes = std::make_shared<const std::string>(std::move(bytes));
  }
  return kept;
}

// Writes the greeting and the compile of `module` (whose last part, the
// snapshot, is its own file) to an unnamed file, and lets the host's copies
// of pyodide's files and of the module's bytes go; under `s.mu`, once the
// snapshot is in a file. Where no file can be written, everything stays
// as it was.
void python_preface_file(GuestEngine::State& s, const GuestModule& module) {
  const OutgoingFrame hello = hello_frame(s, kHelloId);
  const Json compile = {{"op", "compile"}, {"id", kCompileId}, {"module", module.id}};
  const OutgoingFrame compiled = frame_of(compile, {module.bytes}, s.snapshot.size);
  std::vector<std::string_view> parts = {hello.head};
  parts.insert(parts.end(), hello.blobs.begin(), hello.blobs.end());
  parts.push_back(compiled.head);
  parts.push_back(module.bytes);
  UniqueFd fd = unnamed_file(s.options.snapshot_dir);
  std::uint64_t written = 0;
  for (std::string_view part : parts) {
    if (!fd || !write_whole(fd.get(), part)) return;
    written += part.size();
  }
  s.preface_file = std::move(fd);
  s.preface_bytes = written;
  s.preface_module = module.id;
  std::vector<GuestFile>().swap(s.options.python_runtime);
  std::string().swap(module.bytes);
}

// Starts a Python sidecar whose preface greets it and compiles `module`
// (from the kept snapshot when there is one); under `s.mu`. An `idle` one
// runs at idle priority and only makes the snapshot: it serves no call.
Result<PythonSidecar> start_python_sidecar(GuestEngine::State& s, const GuestModule& module,
                                           bool idle = false) {
  Sidecar::Preface preface;
  if (!idle && s.snapshot.file && s.preface_module != module.id && !module.bytes.empty())
    python_preface_file(s, module);
  if (!idle && s.snapshot.file && s.preface_module == module.id) {
    preface.files = {{s.preface_file.get(), s.preface_bytes},
                     {s.snapshot.file.get(), s.snapshot.size}};
  } else {
    if (module.bytes.empty())
      return Err(std::string("the guest module is not compiled in this engine"));
    preface.frames.push_back(hello_frame(s, kHelloId));
    std::vector<std::string_view> blobs = {module.bytes};
    Json compile = {{"op", "compile"}, {"id", kCompileId}, {"module", module.id}};
    std::uint64_t from_file = 0;
    if (idle) {
      compile["snapshot_only"] = true;
      if (s.options.idle_hold.count() > 0) compile["hold_ms"] = s.options.idle_hold.count();
    } else if (s.snapshot.file) {
      from_file = s.snapshot.size;
      preface.files = {{s.snapshot.file.get(), from_file}};
    } else if (s.snapshot.bytes) {
      blobs.push_back(*s.snapshot.bytes);
    }
    preface.frames.push_back(frame_of(std::move(compile), std::move(blobs), from_file));
  }
  preface.answer_id = kCompileId;
  preface.first_id = kCompileId + 1;
  preface.answer_bytes = kMaxSnapshotBytes;  // the snapshot, when it makes one
  auto started = Sidecar::start(sidecar_argv(s, s.options.confine && s.permission_model),
                                s.confinement ? &*s.confinement : nullptr, &preface,
                                idle && s.options.idle_priority);
  if (!started.ok()) return Err(started.error());
  ++s.started;
  return PythonSidecar{std::shared_ptr<Sidecar>(std::move(*started)), kCompileId};
}

enum class NotReady { ended, refused, late };

// Waits for the sidecar's realm to be warm; keeps the snapshot the first
// sidecar answers with. With `stopped`, it is asked every quarter second
// and gives up the wait as if `until` had passed.
Result<void> python_ready(GuestEngine::State& s, PythonSidecar& p, Sidecar::Clock::time_point until,
                          NotReady& why, const std::function<bool()>* stopped = nullptr) {
  if (p.ready) return {};
  Result<std::optional<Frame>> answer = Err(std::string());
  for (;;) {
    const auto slice =
        stopped ? std::min(until, Sidecar::Clock::now() + std::chrono::milliseconds(250)) : until;
    answer = p.sidecar->wait(p.ready_id, slice);
    if (!answer.ok() || answer->has_value() || slice >= until || (*stopped)()) break;
  }
  if (!answer.ok()) {
    why = NotReady::ended;
    return Err(answer.error());
  }
  if (!answer->has_value()) {
    p.sidecar->kill();
    why = NotReady::late;
    return Err(std::string("it did not answer"));
  }
  const Json& h = (*answer)->header;
  if (h.contains("error")) {
    why = NotReady::refused;
    return Err(text_member(h, "error"));
  }
  auto& blobs = (*answer)->blobs;
  if (!blobs.empty() && !blobs[0].empty() && blobs[0].size() <= kMaxSnapshotBytes) {
    bool kept = false;
    {
      std::lock_guard lock(s.mu);
      kept = s.snapshot.present();
    }
    if (!kept) {
      Snapshot made = snapshot_of(s.options.snapshot_dir, std::move(blobs[0]));
      std::lock_guard lock(s.mu);
      if (!s.snapshot.present()) s.snapshot = std::move(made);
    }
  }
  p.ready = true;
  return {};
}

// The confinement, prepared at the first start; under `s.mu`.
Result<void> prepare_python_confinement(GuestEngine::State& s) {
  if (!s.options.confine || s.confinement) return {};
  auto prepared = prepare_confinement(s.options.node);
  if (!prepared.ok()) return Err("starting the sandbox sidecar: " + prepared.error());
  s.confinement = std::move(*prepared);
  return {};
}

constexpr const char* kCallCameFirst = "a call came first";

}  // namespace

Result<std::shared_ptr<const GuestModule>> GuestEngine::compile_python(
    std::shared_ptr<GuestModule> module) {
  State& s = *state_;
  const auto until = Sidecar::Clock::now() + s.options.compile_deadline;
  {
    // Whatever is being prepared at idle priority gives way.
    std::lock_guard lock(s.mu);
    ++s.python_compiles;
    if (s.idle_maker) s.idle_maker->kill();
    s.idle_maker.reset();
  }
  for (;;) {
    Result<PythonSidecar> started = Err(std::string());
    {
      std::lock_guard lock(s.mu);
      if (auto r = prepare_python_confinement(s); !r.ok()) return Err(r.error());
      started = start_python_sidecar(s, *module);
    }
    if (!started.ok()) return Err("starting the sandbox sidecar: " + started.error());
    NotReady why = NotReady::ended;
    auto ready = python_ready(s, *started, until, why);
    if (ready.ok()) {
      std::lock_guard lock(s.mu);
      if (s.spare) s.spare->sidecar->kill();
      s.spare = std::move(*started);
      s.python_module = module;
      return std::shared_ptr<const GuestModule>(std::move(module));
    }
    started->sidecar->kill();
    if (why == NotReady::refused) return Err(ready.error());
    {
      // A Node without the permission model (before 20) refuses its flags
      // and ends at once; the system's confinement still holds without them.
      std::lock_guard lock(s.mu);
      if (why == NotReady::ended && s.options.confine && s.permission_model) {
        s.permission_model = false;
        continue;
      }
    }
    if (why == NotReady::late) return Err(std::string("the compilation did not finish in time"));
    return Err("starting the sandbox sidecar: " + ready.error());
  }
}

Result<std::shared_ptr<const GuestModule>> GuestEngine::compile_at_idle(
    std::string_view module_bytes, const GuestBudget& budget,
    const std::function<bool()>& stopped) {
  auto made = instrumented(module_bytes, budget);
  if (!made.ok()) return Err(made.error());
  std::shared_ptr<GuestModule> module = std::move(*made);
  State& s = *state_;
  if (!s.python) {
    GuestBusy busy(s);
    auto sidecar = live_sidecar(s);
    if (!sidecar.ok()) return Err(sidecar.error());
    const auto until = Sidecar::Clock::now() + s.options.compile_deadline;
    if (auto r = ensure_compiled(**sidecar, *module, until); !r.ok()) return Err(r.error());
    return std::shared_ptr<const GuestModule>(std::move(module));
  }
  // At idle priority the start takes as long as the computer is busy: the
  // caller's stop bounds it, and this only against a sidecar that hangs.
  const auto until =
      Sidecar::Clock::now() +
      std::max<Sidecar::Clock::duration>(s.options.compile_deadline, std::chrono::minutes(10));
  for (;;) {
    std::uint64_t compiles = 0;
    PythonSidecar maker;
    {
      std::lock_guard lock(s.mu);
      if (s.idle_maker) return Err(std::string("the sandbox is being prepared already"));
      compiles = s.python_compiles;
      if (auto r = prepare_python_confinement(s); !r.ok()) return Err(r.error());
      if (!s.snapshot.present()) {
        auto started = start_python_sidecar(s, *module, true);
        if (!started.ok()) return Err("starting the sandbox sidecar: " + started.error());
        maker = std::move(*started);
        s.idle_maker = maker.sidecar;
      }
    }
    if (maker.sidecar) {
      NotReady why = NotReady::ended;
      auto ready = python_ready(s, maker, until, why, &stopped);
      maker.sidecar->kill();  // it has done all it may do
      std::lock_guard lock(s.mu);
      if (s.idle_maker == maker.sidecar) s.idle_maker.reset();
      if (s.python_compiles != compiles) return Err(std::string(kCallCameFirst));
      if (!ready.ok()) {
        if (why == NotReady::ended && s.options.confine && s.permission_model) {
          // As in compile_python: a Node without the permission model.
          s.permission_model = false;
          continue;
        }
        if (stopped()) return Err(std::string("stopped"));
        if (why == NotReady::late)
          return Err(std::string("the compilation did not finish in time"));
        if (why == NotReady::refused) return Err(ready.error());
        return Err("starting the sandbox sidecar: " + ready.error());
      }
    }
    std::lock_guard lock(s.mu);
    if (s.python_compiles != compiles) return Err(std::string(kCallCameFirst));
    if (!s.snapshot.present()) return Err(std::string("starting Python gave no snapshot"));
    // The first call's sidecar, from the snapshot, at normal priority.
    if (s.spare) s.spare->sidecar->kill();
    s.spare.reset();
    auto next = start_python_sidecar(s, *module);
    if (!next.ok()) return Err("starting the sandbox sidecar: " + next.error());
    s.spare = std::move(*next);
    s.python_module = module;
    return std::shared_ptr<const GuestModule>(std::move(module));
  }
}

Result<GuestEnd> GuestEngine::call_python(const GuestModule& module, const GuestWasiContext* given,
                                          const std::function<GuestWasiContext()>* make_context,
                                          const GuestBudget& budget) {
  State& s = *state_;
  const auto start_until = Sidecar::Clock::now() + s.options.start_deadline;
  // Every run is a process with its own heap and interpreter: beyond a
  // run per core they only slow each other, and their data limits together
  // stay within the machine's memory.
  const unsigned limit =
      s.options.max_python_runs > 0
          ? s.options.max_python_runs
          : python_runs_at_once(std::thread::hardware_concurrency(), machine_memory());
  {
    std::unique_lock lock(s.mu);
    ++s.python_waiting;
    const bool placed =
        s.python_run_ended.wait_until(lock, start_until, [&] { return s.python_runs < limit; });
    --s.python_waiting;
    if (!placed) return Err(not_started_text(s.options.start_deadline));
    ++s.python_runs;
  }
  struct RunSlot {
    State& s;
    ~RunSlot() {
      {
        std::lock_guard lock(s.mu);
        --s.python_runs;
      }
      s.python_run_ended.notify_one();
    }
  } slot{s};
  std::optional<GuestWasiContext> made;
  const GuestWasiContext& context = given ? *given : made.emplace((*make_context)());
  PythonSidecar mine;
  {
    std::lock_guard lock(s.mu);
    if (!s.python_module || s.python_module->id != module.id)
      return Err(std::string("the guest module is not compiled in this engine"));
    if (s.spare && !s.spare->sidecar->dead()) mine = std::move(*s.spare);
    if (s.spare && !mine.sidecar) s.spare->sidecar->kill();
    s.spare.reset();
    if (!mine.sidecar) {
      auto fresh = start_python_sidecar(s, module);
      if (!fresh.ok()) return Err("starting the sandbox sidecar: " + fresh.error());
      mine = std::move(*fresh);
    }
  }
  NotReady why = NotReady::ended;
  auto ready = python_ready(s, mine, start_until, why);
  Result<GuestEnd> end = Err(std::string());
  if (!ready.ok())
    end = why == NotReady::late      ? Err(not_started_text(s.options.start_deadline))
          : why == NotReady::refused ? Err(ready.error())
                                     : Err("starting the sandbox sidecar: " + ready.error());
  else
    end = run_call(s.options, *mine.sidecar, module, context, budget, start_until);
  mine.sidecar->kill();  // the process ends with its run
  // The next call's, warming from here: started after this call's end, its
  // start does not compete with the call for the processor. One that can't
  // be started now is started by that call.
  {
    std::lock_guard lock(s.mu);
    if (!s.spare) {
      auto next = start_python_sidecar(s, module);
      if (next.ok()) s.spare = std::move(*next);
    }
  }
  return end;
}

Result<GuestEnd> GuestEngine::call(const GuestModule& module,
                                   const std::function<GuestWasiContext()>& make_context,
                                   const GuestBudget& budget) {
  if (state_->python) return call_python(module, nullptr, &make_context, budget);
  return call(module, make_context(), budget);
}

unsigned GuestEngine::python_calls_waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->python_waiting;
}

void GuestEngine::end_spare() {
  std::shared_ptr<Sidecar> ended;
  {
    std::lock_guard lock(state_->mu);
    if (state_->spare) state_->spare->sidecar->kill();
    state_->spare.reset();
    if (state_->guest_busy == 0) ended = std::move(state_->sidecar);
  }
  if (ended) ended->kill();
}

Result<void> GuestEngine::warm_spare(const GuestModule& module) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!s.python) return Err(std::string("only Python keeps a spare"));
  if (!s.python_module || s.python_module->id != module.id)
    return Err(std::string("the guest module is not compiled in this engine"));
  if (s.spare && !s.spare->sidecar->dead()) return {};
  if (s.spare) s.spare->sidecar->kill();
  s.spare.reset();
  auto next = start_python_sidecar(s, module);
  if (!next.ok()) return Err("starting the sandbox sidecar: " + next.error());
  s.spare = std::move(*next);
  return {};
}

bool GuestEngine::spare_warm() const {
  std::lock_guard lock(state_->mu);
  if (!state_->python) return state_->sidecar && !state_->sidecar->dead();
  return state_->spare && !state_->spare->sidecar->dead();
}

Result<GuestEnd> GuestEngine::call(const GuestModule& module, const GuestWasiContext& context,
                                   const GuestBudget& budget) {
  const auto& options = state_->options;
  if (state_->python) return call_python(module, &context, nullptr, budget);
  // Everything before the guest's code begins (a sidecar to start, the
  // module to compile again, a worker to be ready, a call to end) has a
  // bound of its own.
  const auto start_until = Sidecar::Clock::now() + options.start_deadline;
  State& st = *state_;
  const unsigned limit = options.max_guest_calls > 0 ? options.max_guest_calls : kGuestCallsAtOnce;
  {
    std::unique_lock lock(st.mu);
    if (!st.guest_call_ended.wait_until(lock, start_until, [&] { return st.guest_calls < limit; }))
      return Err(not_started_text(options.start_deadline));
    ++st.guest_calls;
  }
  struct CallSlot {
    State& s;
    ~CallSlot() {
      {
        std::lock_guard lock(s.mu);
        --s.guest_calls;
      }
      s.guest_call_ended.notify_one();
    }
  } slot{st};
  GuestBusy busy(st);
  auto sidecar = live_sidecar(*state_);
  if (!sidecar.ok()) return Err(sidecar.error());
  Sidecar& s = **sidecar;
  if (auto r = ensure_compiled(
          s, module, std::min(start_until, Sidecar::Clock::now() + options.compile_deadline));
      !r.ok())
    return Err("compiling the guest: " + r.error());
  return run_call(options, s, module, context, budget, start_until);
}

}  // namespace qm::wasm
