// One sidecar process and its two pipes. Requests are written whole under a
// write lock; answers are read by whichever waiting thread holds the reader
// turn and handed to the thread whose request they answer. A writer that
// finds the sidecar's answers backing up reads them too, so a large request
// and a large answer never block each other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "confine.h"
#include "wasm-exec/frames.h"

namespace qm::wasm {

// A frame that tells of a call's progress rather than answering it: the
// guest's code has begun (`{id, started: true}`).
bool is_notice(const Frame& frame);

class Sidecar {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv` with its standard input and output on pipes, under a
  // keeper process that ends it when this process ends.
  // With `confine`, the sidecar runs confined (confine.h) and `argv[0]` is
  // replaced by the program it resolved.
  static Result<std::unique_ptr<Sidecar>> start(const std::vector<std::string>& argv,
                                                const Confinement* confine = nullptr);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  std::uint64_t next_id();
  // Registers `id` as awaited, then writes the frame.
  Result<void> send(std::uint64_t id, const OutgoingFrame& frame);
  // Writes a frame nobody awaits an answer to.
  Result<void> send_unawaited(const OutgoingFrame& frame);
  // The answer to `id`; nothing when `until` passed first (the id stays
  // awaited); an error when the sidecar ended. A notice (a frame whose
  // header says `started`) is handed out too, and the id stays awaited for
  // its answer.
  Result<std::optional<Frame>> wait(std::uint64_t id, Clock::time_point until);
  void forget(std::uint64_t id);
  void kill();
  bool dead() const;

  // Modules compiled in this sidecar, and the lock that makes each compile once.
  std::mutex compile_mu;
  std::set<std::uint64_t> compiled;

 private:
  Sidecar() = default;
  bool pump(int timeout_ms);
  void mark_dead(std::string why);
  Result<void> write_all(const OutgoingFrame& frame);

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int lifeline_ = -1;  // closes when this process ends; the keeper watches it
  std::mutex write_mu_;
  std::mutex read_mu_;  // the reader turn
  FrameReader reader_;  // under read_mu_
  mutable std::mutex state_mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, std::optional<Frame>> awaited_;
  std::optional<std::string> dead_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qm::wasm
