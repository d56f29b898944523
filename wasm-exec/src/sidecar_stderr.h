// A sidecar's standard error, which comes on a pipe of its own (never the
// application's own stream, which a sidecar could write anything to, or
// truncate when it is a file). Its lines go to the log as the sidecar's,
// each cut at a length and all of them together at a cap, after which the
// rest is read and dropped so that the sidecar never waits on the pipe.
// The last lines are kept for telling how the sidecar ended: V8 ends the
// whole process when memory runs out outside a worker's heap limit, and
// says so there.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace qm::wasm {

inline constexpr std::size_t kSidecarStderrLineBytes = 1024;
inline constexpr std::size_t kSidecarStderrLogBytes = 64 * 1024;
inline constexpr std::size_t kSidecarStderrKeptLines = 16;

class SidecarStderr {
 public:
  void feed(std::string_view bytes);
  // The line the sidecar had not ended, at its end.
  void finish();
  // Whether V8's last fatal error told of running out of memory, or of the
  // stack's end (which V8 words as memory when it had no room left to
  // compile a regular expression).
  bool told_of_memory() const;
  bool told_of_stack() const { return stack_; }
  const std::deque<std::string>& last_lines() const { return last_; }

 private:
  void line_done();
  std::string line_;
  bool line_cut_ = false;
  std::size_t logged_ = 0;
  bool capped_ = false;
  bool memory_ = false;  // the last fatal error told of memory
  bool stack_ = false;   // ... or of the stack's end
  std::deque<std::string> last_;
};

}  // namespace qm::wasm
