// The binary framing of a streamed Bedrock reply (the Amazon event-stream
// encoding): a FrameBuffer collects the body's chunks, cut anywhere, and
// decode_frame cuts whole frames out of it, checking both CRC-32 checksums
// and the size limits. It knows nothing of the events the frames carry.
//
// A FrameBuffer belongs to one reader; it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::bedrock {

// Largest frame accepted, its 16 bytes of prelude and checksums included.
inline constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
// Largest header block accepted.
inline constexpr uint32_t kMaxHeaderLength = 128 * 1024;

// One decoded frame. Only string headers are kept, in frame order; names may
// repeat and readers take the first match.
struct EventFrame {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  // The value of the first header named `name` (exact, case-sensitive), or
  // nullptr.
  const std::string* header(std::string_view name) const;
  bool operator==(const EventFrame&) const = default;
};

// Why a body cannot be read as an event stream. `text` is the sentence the
// user sees.
struct FrameError {
  std::string text;
  bool operator==(const FrameError&) const = default;
};

struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};

class FrameBuffer {
 public:
  // Drops the bytes of frames already handed out, then appends `chunk`; an
  // empty chunk only compacts.
  void push(std::string_view chunk);

  // Bytes held that belong to no frame handed out yet.
  size_t pending() const { return bytes_.size() - read_pos_; }
  // Bytes held, those of frames handed out since the last push included.
  size_t held() const { return bytes_.size(); }

  // Decodes the next whole frame into `out` (reusing its storage) and
  // answers true; answers NeedMore when the buffer does not hold a whole frame
  // yet, or the FrameError of a damaged frame. Neither of the latter changes
  // the buffer. Limits and the prelude checksum are checked as soon as 12
  // bytes are there, so an oversized frame is refused before its body comes.
  std::variant<bool, NeedMore, FrameError> decode_into(EventFrame& out);

  // The same, answering a fresh frame.
  std::variant<EventFrame, NeedMore, FrameError> decode_frame();

 private:
  std::string bytes_;
  size_t read_pos_ = 0;  // first byte of the next frame
};

// The IEEE 802.3 CRC-32 (as zlib and PNG compute it).
uint32_t crc32(std::string_view bytes, uint32_t seed = 0);

// Sentences of the framing failures.
std::string frame_length_error(uint64_t total_length);
inline constexpr std::string_view kPreludeChecksumError =
    "Bedrock sent a damaged reply (a frame's prelude checksum did not match)";
inline constexpr std::string_view kMessageChecksumError =
    "Bedrock sent a damaged reply (a frame's checksum did not match)";
inline constexpr std::string_view kMalformedHeaderError =
    "Bedrock sent a reply with a malformed frame header";

}  // namespace qm::bedrock
