// The file guard: checks a document or prepares an image by running the
// file checker module (file-guard.wasm) as a guest, so that a hostile file
// meets code with no access to the computer, under the checker's budget.
//
// The module is verified against its pinned digest and compiled on the
// first check, under the guard's lock, then kept; a failed first use is not
// remembered, so a module that was missing is picked up by the next check
// without a restart. Checks then run at the same time, each in its own
// instance. Both operations block their thread (up to the 20-second
// deadline, plus the compilation on first use): call them from blocking
// workers.
//
// The checker's sidecar holds a hundred megabytes or more while it waits,
// so it is kept only while checks come: each check begins a quiet period
// (`Options::quiet`) again, and once one has passed without a check the
// sidecar is ended; the next check starts it again and compiles the
// module there. The guard has no timer of its own: its owner hands it one
// (`keep_warm`), which it asks to call `end_sidecar_if_quiet`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "file-guard/answers.h"
#include "file-guard/kinds.h"
#include "file-guard/refusal.h"
#include "wasm-exec/artifacts.h"
#include "wasm-exec/guest.h"
#include "wasm-exec/quiet_period.h"

namespace qm::wasm {

inline constexpr std::size_t MAX_GUARD_INPUT_BYTES = 20'971'520;
inline constexpr std::size_t GUARD_STDERR_BYTES = 4'096;

class FileGuard {
 public:
  struct Options {
    GuestEngine::Options engine;
    // Someone who checked a document and nothing since is reading it; the
    // next check pays the sidecar's start and the module's compile (some
    // hundreds of milliseconds).
    QuietPeriod::Clock::duration quiet = std::chrono::seconds(30);
    // The quiet period's clock (tests move it by hand); its own if empty.
    std::function<QuietPeriod::Clock::time_point()> clock;
  };

  // `artifact` and `budget` are the checker's own unless a test stubs them.
  explicit FileGuard(std::string artifact_dir, SandboxArtifact artifact = FILE_GUARD_ARTIFACT,
                     GuestBudget budget = kFileCheckerBudget);
  FileGuard(std::string artifact_dir, SandboxArtifact artifact, GuestBudget budget,
            Options options);

  // The checker's Report of a document of the claimed kind, or one sentence.
  fileguard::Checked<fileguard::Report> check_document(fileguard::DocKind kind,
                                                       std::string_view bytes);
  // A model-sized copy and a thumbnail of an image, or one sentence.
  fileguard::Checked<fileguard::PreparedImage> prepare_image(std::string_view bytes);

  // How many times the module was compiled (tests).
  std::uint64_t compilations() const;

  // The owner's timer for the quiet period (none: the sidecar is kept
  // until the guard goes), and the timer's call.
  void keep_warm(QuietPeriod::Timer timer);
  void end_sidecar_if_quiet();
  // Whether the checker's sidecar is alive (tests).
  bool sidecar_warm() const;

 private:
  struct Compiled {
    std::shared_ptr<GuestEngine> engine;
    std::shared_ptr<const GuestModule> module;
  };
  fileguard::Checked<std::shared_ptr<const Compiled>> compiled();
  fileguard::Checked<std::string> run_guard(std::string_view entry, std::string_view input,
                                            std::size_t cap);

  const std::string artifact_dir_;
  const SandboxArtifact artifact_;
  const GuestBudget budget_;
  const GuestEngine::Options engine_options_;
  QuietPeriod quiet_;
  mutable std::mutex mu_;
  std::shared_ptr<const Compiled> compiled_;
  std::uint64_t compilations_ = 0;
};

}  // namespace qm::wasm
