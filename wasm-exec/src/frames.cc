/*
 * Builds and reads frames: a four-byte little-endian header length, a JSON header whose "blobs"
 * array gives the part sizes, then the parts' raw bytes. Outgoing frames keep views of their parts
 * until encode_frame joins them. Incoming bytes go through take, which gathers the header in
 * head_, lets take_header check it and open body_, fills the parts in order and queues the whole
 * frame in ready_ for next. A fault sets failed_, which ends reading for good.
 */
#include "wasm-exec/frames.h"

#include <algorithm>

#include "base/strict_json.h"

namespace qm::wasm {
namespace {

void put_u32le(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads in[0] to in[3] unchecked, so the caller must hold at least four bytes. The step through
// unsigned char keeps a byte such as 0x80 from sign-extending over the higher bits.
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

// The parts are not copied: their bytes must outlive the frame. A nonzero file_bytes declares one
// last part that is not in blobs, so size() leaves it out and the sender must supply those bytes
// itself.
OutgoingFrame frame_of(Json header, std::vector<std::string_view> blobs, std::uint64_t file_bytes) {
  Json sizes = Json::array();
  for (auto b : blobs) sizes.push_back(b.size());
  if (file_bytes > 0) sizes.push_back(file_bytes);
  header["blobs"] = std::move(sizes);
  // With the replace handler, invalid UTF-8 in a header string becomes U+FFFD instead of making
  // dump throw.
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

// Keeps the first reason and drops the partial frame, but leaves ready_ alone: frames completed
// before the fault can still be taken.
void FrameReader::fail(std::string why) {
  if (!failed_) failed_ = "the sandbox sidecar sent a malformed frame: " + why;
  head_.clear();
  head_.shrink_to_fit();
  body_.reset();
}

std::size_t FrameReader::held() const {
  std::size_t n = head_.size();
  if (body_)
    for (const auto& b : body_->blobs) n += b.size();
  for (const auto& f : ready_)
    for (const auto& b : f.blobs) n += b.size();
  return n;
}

// The header is whole in `head_`: checks it, asks `admit`, and makes room
// for the parts.
void FrameReader::take_header() {
  const std::string_view text = std::string_view(head_).substr(4);
  auto header = parse_strict_json(text, 16);
  if (!header.ok()) return fail("its header is not JSON (" + header.error().message + ")");
  if (!header->is_object()) return fail("its header is not an object");
  auto sizes = header->find("blobs");
  if (sizes == header->end() || !sizes->is_array()) return fail("its header lists no parts");
  std::uint64_t total = 0;
  std::vector<std::uint64_t> lengths;
  for (const auto& s : *sizes) {
    if (!s.is_number_unsigned()) return fail("a part's length is not a whole number");
    const std::uint64_t n = s.get<std::uint64_t>();
    // Testing n by itself first keeps the sum from wrapping, since total is already within the
    // cap.
    if (n > kMaxFrameBlobBytes || total + n > kMaxFrameBlobBytes)
      return fail("its parts are over the cap");
    total += n;
    lengths.push_back(n);
  }
  header->erase("blobs");
  if (admit_) {
    auto allowed = admit_(*header);
    if (!allowed.ok()) return fail(allowed.error());
    if (total > *allowed) return fail("its parts are over what its call may send");
  }
  head_.clear();
  Frame frame;
  frame.header = std::move(*header);
  // Reserved, not filled: pages are touched only as the bytes come.
  frame.blobs.resize(lengths.size());
  for (std::size_t i = 0; i < lengths.size(); ++i) frame.blobs[i].reserve(lengths[i]);
  body_ = std::move(frame);
  lengths_ = std::move(lengths);
  part_ = 0;
}

std::size_t FrameReader::take(std::string_view bytes) {
  const std::size_t given = bytes.size();
  while (!failed_) {
    if (body_) {
      while (part_ < lengths_.size() && body_->blobs[part_].size() == lengths_[part_]) ++part_;
      // Reached without further input when the parts left are empty or there are none. Returning
      // here limits a call to one frame, and the count tells the caller where the next begins.
      if (part_ == lengths_.size()) {
        ready_.push_back(std::move(*body_));
        body_.reset();
        return given - bytes.size();
      }
      if (bytes.empty()) break;
      std::string& blob = body_->blobs[part_];
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(lengths_[part_] - blob.size(), bytes.size()));
      blob.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      continue;
    }
    if (bytes.empty()) break;
    // The length, then exactly the header: a part's bytes never land here.
    std::size_t want = 4;
    // For a 10-byte header, want is 4 until the length is in, then 14.
    if (head_.size() >= 4) want = 4 + std::size_t{get_u32le(head_)};
    const std::size_t n = std::min(want - head_.size(), bytes.size());
    head_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    // Checked as soon as the length is known, before any of the header is buffered.
    if (head_.size() == 4 && get_u32le(head_) > kMaxFrameHeaderBytes) {
      fail("its header is over 1 MiB");
      break;
    }
    if (head_.size() >= 4 && head_.size() == 4 + std::size_t{get_u32le(head_)}) take_header();
  }
  // A failed stream's bytes are dropped: nothing after a fault is read.
  return failed_ ? given : given - bytes.size();
}

void FrameReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !failed_) bytes.remove_prefix(take(bytes));
}

// Whole frames come out before the error, which then repeats on each call; an empty optional means
// more bytes are needed.
Result<std::optional<Frame>> FrameReader::next() {
  if (!ready_.empty()) {
    Frame f = std::move(ready_.front());
    ready_.pop_front();
    return std::optional<Frame>(std::move(f));
  }
  if (failed_) return Err(*failed_);
  return std::optional<Frame>();
}

}  // namespace qm::wasm
