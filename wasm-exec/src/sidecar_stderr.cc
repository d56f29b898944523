/*
 * Splits a byte stream into lines of bounded length, logs them up to a total, and goes on keeping
 * the latest few and looking for fatal errors once logging has stopped. Pieces given to feed may
 * break anywhere, since an unfinished line waits in line_ between calls. finish belongs after the
 * last feed, to flush that line.
 */
#include "sidecar_stderr.h"

#include "base/log.h"
#include "base/unicode.h"

namespace qm::wasm {

void SidecarStderr::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      line_done();
      continue;
    }
    if (line_.size() < kSidecarStderrLineBytes)
      line_.push_back(c);
    else
      line_cut_ = true;
  }
}

void SidecarStderr::finish() {
  if (!line_.empty() || line_cut_) line_done();
}

void SidecarStderr::line_done() {
  std::string text = unicode::lossy(line_);
  line_.clear();
  const bool cut = line_cut_;
  line_cut_ = false;
  if (!capped_) {
    // The line that would pass the cap is itself left out, and capped_ then keeps later, shorter
    // lines out too.
    if (logged_ + text.size() > kSidecarStderrLogBytes) {
      capped_ = true;
      log::warn("wasm_exec::sidecar",
                "the sandbox sidecar wrote more to its standard error than is logged; the rest "
                "is dropped");
    } else {
      logged_ += text.size();
      std::vector<log::Field> fields = {{"line", text}};
      if (cut) fields.push_back({"cut", true});
      log::info("wasm_exec::sidecar", "sandbox sidecar", std::move(fields));
    }
  }
  // V8's last word is its fatal error's line; the native stack trace
  // after it says nothing of why.
  if (text.find("FATAL ERROR") != std::string::npos || text.find("Fatal ") != std::string::npos) {
    stack_ = text.find("RegExpCompiler Allocation failed") != std::string::npos;
    memory_ = !stack_ && (text.find("Reached heap limit") != std::string::npos ||
                          text.find("out of memory") != std::string::npos);
  }
  last_.push_back(std::move(text));
  if (last_.size() > kSidecarStderrKeptLines) last_.pop_front();
}

bool SidecarStderr::told_of_memory() const { return memory_; }

}  // namespace qm::wasm
