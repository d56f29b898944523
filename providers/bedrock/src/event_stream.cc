#include "bedrock/event_stream.h"

#include <libdeflate.h>

#include <cstring>

#include "base/unicode.h"

namespace qm::bedrock {

namespace {

uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((u[0] << 8) | u[1]);
}

// Writes `in` decoded lossily into `out`, reusing its storage. Frames of one
// reply mostly repeat the same headers, so an equal value is left alone
// (equal bytes were valid text, or `out` would hold their replacement).
void assign_text(std::string& out, std::string_view in) {
  if (out.size() == in.size() && std::memcmp(out.data(), in.data(), in.size()) == 0) return;
  out.clear();
  unicode::append_lossy(out, in);
}

// Walks a header block, keeping the string headers in `out`. Answers false
// when a header runs past the block or names an unknown type.
bool read_headers(const char* block, size_t length,
                  std::vector<std::pair<std::string, std::string>>& out) {
  size_t kept = 0;
  size_t left = length;
  const char* p = block;
  while (left > 0) {
    const size_t name_len = static_cast<unsigned char>(p[0]);
    if (name_len >= left) return false;
    const std::string_view name(p + 1, name_len);
    if (name_len + 1 >= left) return false;
    const auto type = static_cast<unsigned char>(p[1 + name_len]);
    if (type > 9) return false;
    const size_t rest = left - name_len - 2;
    const char* value = p + 2 + name_len;
    size_t size = 0;
    switch (type) {
      case 0:
      case 1:
        size = 0;
        break;
      case 2:
        size = 1;
        break;
      case 3:
        size = 2;
        break;
      case 4:
        size = 4;
        break;
      case 5:
      case 8:
        size = 8;
        break;
      case 9:
        size = 16;
        break;
      default:  // 6 and 7: a two-byte length, then the bytes
        if (rest < 2) return false;
        size = size_t{be16(value)} + 2;
        break;
    }
    if (rest < size) return false;
    if (type == 7) {
      if (kept == out.size()) out.emplace_back();
      assign_text(out[kept].first, name);
      assign_text(out[kept].second, std::string_view(value + 2, size - 2));
      ++kept;
    }
    p = value + size;
    left = rest - size;
  }
  out.resize(kept);
  return true;
}

}  // namespace

uint32_t crc32(std::string_view bytes, uint32_t seed) {
  // libdeflate's CRC-32 folds with carry-less multiplication where the
  // processor has it and, unlike zlib's, pays almost nothing per call, which
  // matters here: every frame is two short runs.
  return libdeflate_crc32(seed, bytes.data(), bytes.size());
}

std::string frame_length_error(uint64_t total_length) {
  return "Bedrock sent a reply that is not a valid event stream (frame length " +
         std::to_string(total_length) + ")";
}

const std::string* EventFrame::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

void FrameBuffer::push(std::string_view chunk) {
  if (read_pos_ > 0) {
    bytes_.erase(0, read_pos_);
    read_pos_ = 0;
  }
  bytes_.append(chunk);
}

std::variant<bool, NeedMore, FrameError> FrameBuffer::decode_into(EventFrame& out) {
  const size_t avail = bytes_.size() - read_pos_;
  if (avail < 12) return NeedMore{};
  const char* frame = bytes_.data() + read_pos_;
  const uint32_t total = be32(frame);
  const uint32_t header_len = be32(frame + 4);
  const uint32_t prelude_crc = be32(frame + 8);
  const uint32_t prelude_seed = crc32(std::string_view(frame, 8));
  if (prelude_seed != prelude_crc) return FrameError{std::string(kPreludeChecksumError)};
  if (uint64_t{header_len} + 16 > total || total > kMaxFrameLength ||
      header_len > kMaxHeaderLength) {
    return FrameError{frame_length_error(total)};
  }
  if (avail < total) return NeedMore{};
  // The message checksum covers the prelude too; continue from its CRC.
  const uint32_t message_crc = crc32(std::string_view(frame + 8, total - 12), prelude_seed);
  if (message_crc != be32(frame + total - 4)) {
    return FrameError{std::string(kMessageChecksumError)};
  }
  if (!read_headers(frame + 12, header_len, out.headers)) {
    return FrameError{std::string(kMalformedHeaderError)};
  }
  out.payload.assign(frame + 12 + header_len, total - header_len - 16);
  read_pos_ += total;
  return true;
}

std::variant<EventFrame, NeedMore, FrameError> FrameBuffer::decode_frame() {
  EventFrame frame;
  auto outcome = decode_into(frame);
  if (auto* need = std::get_if<NeedMore>(&outcome)) return *need;
  if (auto* error = std::get_if<FrameError>(&outcome)) return std::move(*error);
  return frame;
}

}  // namespace qm::bedrock
