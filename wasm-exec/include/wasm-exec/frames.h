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
#include <deque>
#include <functional>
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

// `header` must be an object, and gets "blobs" set. With `file_bytes`, the
// frame has one more part of that many bytes, which is not in `blobs`: its
// writer copies it from a file.
OutgoingFrame frame_of(Json header, std::vector<std::string_view> blobs,
                       std::uint64_t file_bytes = 0);
// The same frame joined into one string (small frames, tests).
std::string encode_frame(Json header, const std::vector<std::string_view>& blobs);

// The reader takes a frame's header first and asks `admit` about it before
// it takes a byte of the parts: `admit` answers how many bytes of parts a
// frame with that header may bring (what its call may legitimately send),
// or refuses it (a call nobody asked for). The parts then go straight into
// the frame handed out, the only copy kept.
class FrameReader {
 public:
  using Admit = std::function<Result<std::uint64_t>(const Json& header)>;
  FrameReader() = default;
  explicit FrameReader(Admit admit) : admit_(std::move(admit)) {}
  void feed(std::string_view bytes);
  // Takes `bytes` up to the end of the next whole frame and answers how
  // many it took (all of them once the stream has failed). A reader that
  // hands each frame out before it takes more holds one frame at most: a
  // peer that writes faster than frames are handed out piles nothing up.
  std::size_t take(std::string_view bytes);
  // The next whole frame, nothing when more bytes are needed, or the
  // stream's fault (after which the reader stays failed).
  Result<std::optional<Frame>> next();
  // Bytes held for frames not yet whole (tests watch that a refused frame
  // holds nothing).
  std::size_t held() const;

 private:
  void take_header();
  void fail(std::string why);

  Admit admit_;
  std::string head_;           // the length and header of the frame being read
  std::optional<Frame> body_;  // its parts, once its header is admitted
  std::vector<std::uint64_t> lengths_;
  std::size_t part_ = 0;  // the part being read
  std::deque<Frame> ready_;
  std::optional<std::string> failed_;
};

}  // namespace qm::wasm
