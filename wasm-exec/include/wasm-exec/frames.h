// The frames that the host and the guest sidecar exchange over pipes (see
// docs/wasm-exec.md): a 4-byte little-endian header length, a JSON header
// whose "blobs" member lists the byte lengths of the binary parts, then those
// parts back to back. The reader takes bytes as they come and hands out
// whole frames; it refuses a header over its cap, a header that is not a
// JSON object with a well-formed "blobs" list, and parts over the total cap,
// and never throws. One reader per stream; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::wasm {

inline constexpr std::size_t kMaxFrameHeaderBytes = 1u << 20;
// Enough for the largest answer a call may give: two 1 MiB captures and 64
// output files of 20 MiB.
inline constexpr std::uint64_t kMaxFrameBlobBytes = 1536ull * 1024 * 1024;

struct Frame {
  Json header;  // an object; "blobs" removed
  std::vector<std::string> blobs;
};

// A frame to write: its length and header in `head`, then the parts where
// they lie. A call's 20 MiB input is written from the caller's own bytes
// (writev), never joined into a second copy first.
struct OutgoingFrame {
  std::string head;
  std::vector<std::string_view> blobs;  // viewed: they must outlive the write
  std::size_t size() const;
};

// `header` must be an object, and gets "blobs" set.
OutgoingFrame frame_of(Json header, std::vector<std::string_view> blobs);
// The same frame joined into one string (small frames, tests).
std::string encode_frame(Json header, const std::vector<std::string_view>& blobs);

class FrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole frame, nothing when more bytes are needed, or the
  // stream's fault (after which the reader stays failed).
  Result<std::optional<Frame>> next();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // bytes of `buffer_` already handed out
  std::optional<std::string> failed_;
};

}  // namespace qm::wasm
