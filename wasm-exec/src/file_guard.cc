#include "wasm-exec/file_guard.h"

namespace qm::wasm {

using fileguard::Checked;
using fileguard::fail_check;
using fileguard::refuse;

FileGuard::FileGuard(std::string artifact_dir, SandboxArtifact artifact, GuestBudget budget)
    : FileGuard(std::move(artifact_dir), std::move(artifact), budget, Options{}) {}

FileGuard::FileGuard(std::string artifact_dir, SandboxArtifact artifact, GuestBudget budget,
                     Options options)
    : artifact_dir_(std::move(artifact_dir)),
      artifact_(std::move(artifact)),
      budget_(budget),
      engine_options_(std::move(options.engine)),
      quiet_(options.quiet, std::move(options.clock)) {}

void FileGuard::keep_warm(QuietPeriod::Timer timer) {
  quiet_.set_timer(std::move(timer), sidecar_warm());
}

void FileGuard::end_sidecar_if_quiet() {
  if (!quiet_.over()) return;
  std::shared_ptr<const Compiled> guard;
  {
    std::lock_guard lock(mu_);
    guard = compiled_;
    // With no check holding it, the instrumented module (about the size of
    // the checker itself) goes with the sidecar; the next check verifies and
    // compiles it again, which costs little beside starting the sidecar.
    // Every check takes its copy under this lock, so no other holder means
    // none is under way and none can start before the reset.
    if (compiled_ && compiled_.use_count() == 2) compiled_.reset();
  }
  // A check under way keeps it; its end begins the period again.
  if (guard) guard->engine->end_spare();
}

bool FileGuard::sidecar_warm() const {
  std::lock_guard lock(mu_);
  return compiled_ && compiled_->engine->spare_warm();
}

std::uint64_t FileGuard::compilations() const {
  std::lock_guard lock(mu_);
  return compilations_;
}

Checked<std::shared_ptr<const FileGuard::Compiled>> FileGuard::compiled() {
  std::lock_guard lock(mu_);
  if (compiled_) return compiled_;
  auto bytes = verify_artifact(artifact_dir_, artifact_);
  if (!bytes.ok()) return fail_check(bytes.error());
  auto engine = GuestEngine::create(engine_options_);
  auto module = engine->compile(*bytes, budget_);
  if (!module.ok()) return fail_check("compiling the file guard", module.error());
  ++compilations_;
  compiled_ = std::make_shared<const Compiled>(Compiled{std::move(engine), std::move(*module)});
  return compiled_;
}

Checked<std::string> FileGuard::run_guard(std::string_view entry, std::string_view input,
                                          std::size_t cap) {
  auto guard = compiled();
  if (!guard.ok()) return Err(guard.error());
  GuestWasiContext context = guest_wasi_context();
  context.args = {"file-guard", std::string(entry)};
  context.stdin_bytes = input;
  context.stdout_capacity = cap + 1;
  context.stderr_capacity = GUARD_STDERR_BYTES;
  // The quiet period counts from a check's start and again from its end.
  quiet_.begin();
  auto end = (*guard)->engine->call(*(*guard)->module, context, budget_);
  quiet_.begin();
  // The checker ran out of its budget or stopped: nothing is known of the
  // file, so the refusal is the check's failure, not a verdict on it.
  auto unsafe = [](const char* reason) {
    return fail_check(std::string("the file could not be confirmed safe (") + reason +
                      "), so it was refused");
  };
  if (!end.ok()) return unsafe("the check stopped before it finished");
  switch (end->kind) {
    case GuestEndKind::returned:
      return std::move(end->stdout_bytes);
    case GuestEndKind::exited:
      if (end->exit_code == 0) return std::move(end->stdout_bytes);
      break;
    case GuestEndKind::deadline:
    case GuestEndKind::fuel:
      return unsafe("checking it took too long");
    case GuestEndKind::trap:
    case GuestEndKind::error:
      break;
  }
  return unsafe(end->memory_cap_hit ? "checking it needed too much memory"
                                    : "the check stopped before it finished");
}

Checked<fileguard::Report> FileGuard::check_document(fileguard::DocKind kind,
                                                     std::string_view bytes) {
  if (bytes.size() > MAX_GUARD_INPUT_BYTES)
    return refuse("the file is larger than the 20 MB limit");
  auto answer =
      run_guard(fileguard::doc_kind_word(kind), bytes, fileguard::kMaxDocumentAnswerBytes);
  if (!answer.ok()) return Err(answer.error());
  return fileguard::read_file_check_answer(*answer, kind, bytes.size());
}

Checked<fileguard::PreparedImage> FileGuard::prepare_image(std::string_view bytes) {
  if (bytes.size() > MAX_GUARD_INPUT_BYTES)
    return refuse("the image is larger than the 20 MB limit");
  auto answer = run_guard("prepare-image", bytes, fileguard::kMaxImageAnswerBytes);
  if (!answer.ok()) return Err(answer.error());
  return fileguard::read_prepared_image(*answer);
}

}  // namespace qm::wasm
