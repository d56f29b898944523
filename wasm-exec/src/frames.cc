#include "wasm-exec/frames.h"

#include "base/strict_json.h"

namespace qm::wasm {
namespace {

void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32le(std::string_view in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

}  // namespace

std::size_t OutgoingFrame::size() const {
  std::size_t total = head.size();
  for (auto b : blobs) total += b.size();
  return total;
}

OutgoingFrame frame_of(Json header, std::vector<std::string_view> blobs) {
  Json sizes = Json::array();
  for (auto b : blobs) sizes.push_back(b.size());
  header["blobs"] = std::move(sizes);
  const std::string text = header.dump(-1, ' ', false, Json::error_handler_t::replace);
  OutgoingFrame frame;
  frame.head.reserve(4 + text.size());
  put_u32le(frame.head, static_cast<std::uint32_t>(text.size()));
  frame.head += text;
  frame.blobs = std::move(blobs);
  return frame;
}

std::string encode_frame(Json header, const std::vector<std::string_view>& blobs) {
  OutgoingFrame frame = frame_of(std::move(header), blobs);
  std::string out;
  out.reserve(frame.size());
  out += frame.head;
  for (auto b : frame.blobs) out += b;
  return out;
}

void FrameReader::feed(std::string_view bytes) {
  // Drop what was handed out once it is most of the buffer, so a long
  // stream costs amortised linear copying.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Frame>> FrameReader::next() {
  if (failed_) return Err(*failed_);
  auto fail = [&](std::string why) -> Result<std::optional<Frame>> {
    failed_ = "the sandbox sidecar sent a malformed frame: " + why;
    return Err(*failed_);
  };
  const std::string_view avail = std::string_view(buffer_).substr(start_);
  if (avail.size() < 4) return std::optional<Frame>();
  const std::uint32_t header_size = get_u32le(avail);
  if (header_size > kMaxFrameHeaderBytes) return fail("its header is over 1 MiB");
  if (avail.size() < 4 + std::size_t{header_size}) return std::optional<Frame>();
  auto header = parse_strict_json(avail.substr(4, header_size), 16);
  if (!header.ok()) return fail("its header is not JSON (" + header.error().message + ")");
  if (!header->is_object()) return fail("its header is not an object");
  auto sizes = header->find("blobs");
  if (sizes == header->end() || !sizes->is_array()) return fail("its header lists no parts");
  std::uint64_t total = 0;
  std::vector<std::uint64_t> lengths;
  for (const auto& s : *sizes) {
    if (!s.is_number_unsigned()) return fail("a part's length is not a whole number");
    const std::uint64_t n = s.get<std::uint64_t>();
    if (n > kMaxFrameBlobBytes || total + n > kMaxFrameBlobBytes)
      return fail("its parts are over the cap");
    total += n;
    lengths.push_back(n);
  }
  const std::size_t body = 4 + std::size_t{header_size};
  if (avail.size() - body < total) return std::optional<Frame>();
  Frame frame;
  header->erase("blobs");
  frame.header = std::move(*header);
  std::size_t at = body;
  for (auto n : lengths) {
    frame.blobs.emplace_back(avail.substr(at, n));
    at += n;
  }
  start_ += at;
  return std::optional<Frame>(std::move(frame));
}

}  // namespace qm::wasm
