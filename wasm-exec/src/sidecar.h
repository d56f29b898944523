// One sidecar process and its two pipes. Requests are written whole under a
// write lock, each by a time after which the sidecar is taken for hung and
// killed, so no request waits behind a stuck one for longer than that;
// answers are read by whichever waiting thread holds the reader turn and
// handed to the thread whose request they answer. A writer that finds the
// sidecar's answers backing up reads them too, so a large request and a
// large answer never block each other.
#pragma once

#include <sys/types.h>

#include <atomic>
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
#include "sidecar_stderr.h"
#include "wasm-exec/frames.h"

namespace qm::wasm {

// A frame that tells of a call's progress rather than answering it: the
// guest's code has begun (`{id, started: true}`).
bool is_notice(const Frame& frame);

class Sidecar {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv` with its standard input and output on pipes, under a
  // keeper process that ends it when this process ends and kills it when
  // it is stopped (a stopped sidecar would hold every request up).
  // With `confine`, the sidecar runs confined (confine.h) and `argv[0]` is
  // replaced by the program it resolved.
  //
  // `preface`: requests the keeper writes to the sidecar first, so that a
  // sidecar started ahead of its use takes in its large first requests
  // without holding up the thread that started it. Their bytes must only
  // be valid until `start` returns (the keeper has its own copy). The
  // answer to `preface_answer` is awaited; this side writes nothing before
  // it has come (the sidecar has read the preface by then), and ids from
  // `first_id` on are handed out.
  struct Preface {
    std::vector<OutgoingFrame> frames;
    std::uint64_t answer_id = 0;
    std::uint64_t first_id = 1;
    std::uint64_t answer_bytes = 0;  // the bound of the awaited answer's parts
    // Bytes the keeper copies after the frames, from the start of each of
    // these files in turn (at most kMaxPrefaceFiles), so that large parts
    // need not be in the host's memory at all: whole frames, or the last
    // frame's last part, declared there (frame_of's `file_bytes`). The
    // descriptors must only be open until `start` returns.
    struct FilePart {
      int fd = -1;
      std::uint64_t bytes = 0;
    };
    std::vector<FilePart> files;
  };
  static constexpr std::size_t kMaxPrefaceFiles = 2;
  // `idle`: the sidecar runs at the system's idle priority (where the
  // system refuses that, at the lowest nice level), set before its program
  // starts, so every thread it makes has it too; it can't raise it again.
  static Result<std::unique_ptr<Sidecar>> start(const std::vector<std::string>& argv,
                                                const Confinement* confine = nullptr,
                                                const Preface* preface = nullptr,
                                                bool idle = false);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  std::uint64_t next_id();
  // Registers `id` as awaited, then writes the frame; a sidecar that has
  // not taken it whole by `until` is killed. `answer_bytes` bounds the parts
  // of its answer: a frame over it, or one answering an id nobody awaits,
  // is refused from its header and the sidecar killed.
  Result<void> send(std::uint64_t id, const OutgoingFrame& frame, Clock::time_point until,
                    std::uint64_t answer_bytes = 0);
  // The same within two minutes, for requests no call's deadline bounds.
  Result<void> send(std::uint64_t id, const OutgoingFrame& frame) {
    return send(id, frame, Clock::now() + std::chrono::minutes(2));
  }
  // Writes a frame nobody awaits an answer to.
  Result<void> send_unawaited(const OutgoingFrame& frame, Clock::time_point until);
  // The answer to `id`; nothing when `until` passed first (the id stays
  // awaited); an error when the sidecar ended. A notice (a frame whose
  // header says `started`) is handed out too, and the id stays awaited for
  // its answer. A call has one notice and one answer: a sidecar that sends
  // more for it is killed. The wait ends by `until` whatever the sidecar
  // writes.
  Result<std::optional<Frame>> wait(std::uint64_t id, Clock::time_point until);
  void forget(std::uint64_t id);
  void kill();
  bool dead() const;
  // The sidecar ended because V8 ran out of memory (by its exit and the last
  // lines of its standard error), rather than by a fault of the host's.
  bool died_of_memory() const { return died_of_memory_; }
  // The same for a script's JavaScript at the end of the stack.
  bool died_of_stack() const { return died_of_stack_; }

  // Modules compiled in this sidecar, and the lock that makes each compile once.
  std::mutex compile_mu;
  std::set<std::uint64_t> compiled;

 private:
  Sidecar() : reader_([this](const Json& header) { return admit(header); }) {}
  Result<std::uint64_t> admit(const Json& header);
  bool pump(int timeout_ms);
  bool hand_out(std::string_view bytes);
  void mark_dead(std::string why);
  Result<void> write_all(const OutgoingFrame& frame, Clock::time_point until);

  void read_stderr();
  void ended();

  std::atomic<pid_t> pid_{-1};  // the keeper's; -1 once it has been reaped
  int to_ = -1;
  int from_ = -1;
  int err_ = -1;          // the sidecar's standard error
  SidecarStderr stderr_;  // under read_mu_
  std::atomic<bool> died_of_memory_{false};
  std::atomic<bool> died_of_stack_{false};
  int lifeline_ = -1;  // closes when this process ends; the keeper watches it
  std::timed_mutex write_mu_;
  std::mutex read_mu_;  // the reader turn
  FrameReader reader_;  // under read_mu_
  mutable std::mutex state_mu_;
  std::condition_variable cv_;
  // An awaited call: what its answer may bring, and what of it has come.
  // Each call gets one notice and one answer; `admit` refuses any frame
  // past them from its header, so a sidecar can make the host hold no more
  // for a call than its answer.
  struct Awaited {
    std::uint64_t answer_bytes = 0;
    bool noticed = false;   // its notice's header was admitted
    bool answered = false;  // its answer's header was admitted
    std::optional<Frame> notice;
    std::optional<Frame> answer;
  };
  std::map<std::uint64_t, Awaited> awaited_;
  std::uint64_t preface_ids_end_ = 1;  // ids below it are the preface's
  std::optional<std::string> dead_;
  std::uint64_t next_id_ = 1;
  std::uint64_t preface_answer_ = 0;  // 0 once it has come, or without a preface
};

}  // namespace qm::wasm
