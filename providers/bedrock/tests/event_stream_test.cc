/*
 * Tests FrameBuffer, which cuts a byte stream into event frames, and the checksum it relies on.
 * Frames come from the fake router's encoder or are put together by hand where they have to be
 * wrong, then are pushed whole or in pieces and decoded. Each decode gives a frame, a request for
 * more bytes or an error, and the cases fix which one is due at the edges: an incomplete prelude,
 * lengths at and just over the limits, damaged bytes and malformed headers. Random data uses fixed
 * seeds, so a failure can be repeated.
 */
#include "bedrock/event_stream.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "fake_router/event_stream_encoder.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::event_stream_test {
namespace {

using testing::encode_frame;
using testing::encode_frame_raw;
using testing::encode_headers;
using testing::FrameHeader;

// Feeds `bytes` in pieces of the given sizes (the last piece takes the rest)
// and collects every frame, stopping at the first failure.
struct Decoded {
  // Frames decoded before a failure stay here even when `error` is set.
  std::vector<EventFrame> frames;
  std::optional<std::string> error;
};

// With empty `sizes` all the bytes go in as one push. A size larger than what is left is cut down
// to the rest.
Decoded decode_in_pieces(const std::string& bytes, const std::vector<size_t>& sizes) {
  Decoded out;
  FrameBuffer buffer;
  size_t pos = 0;
  size_t piece = 0;
  while (pos < bytes.size()) {
    size_t n = piece < sizes.size() ? sizes[piece++] : bytes.size() - pos;
    n = std::min(n, bytes.size() - pos);
    buffer.push(std::string_view(bytes).substr(pos, n));
    pos += n;
    // One push can complete several frames, so decoding goes on until the buffer asks for more.
    for (;;) {
      auto outcome = buffer.decode_frame();
      if (auto* frame = std::get_if<EventFrame>(&outcome)) {
        out.frames.push_back(std::move(*frame));
        continue;
      }
      if (auto* error = std::get_if<FrameError>(&outcome)) {
        out.error = error->text;
        return out;
      }
      break;
    }
  }
  return out;
}

// Gives the outcome of the first decode only; later frames in `bytes` are not looked at.
std::variant<EventFrame, NeedMore, FrameError> decode_whole(const std::string& bytes) {
  FrameBuffer buffer;
  buffer.push(bytes);
  return buffer.decode_frame();
}

std::string three_frames() {
  return testing::text_delta_event(0, "Hel") + testing::text_delta_event(0, "lo") +
         testing::block_stop_event(0);
}

TEST(EventStream, ChunkingDoesNotChangeTheFrames) {
  const std::string bytes = three_frames();
  // The single push is the reference for the runs below, so its contents are checked first.
  const Decoded whole = decode_in_pieces(bytes, {});
  ASSERT_FALSE(whole.error);
  ASSERT_EQ(whole.frames.size(), 3u);
  EXPECT_EQ(*whole.frames[0].header(":event-type"), "contentBlockDelta");
  EXPECT_EQ(*whole.frames[0].header(":message-type"), "event");
  EXPECT_EQ(Json::parse(whole.frames[1].payload)["delta"]["text"], "lo");

  // One byte per push stops at each possible split point, including those inside the prelude and
  // the checksums.
  const Decoded single = decode_in_pieces(bytes, std::vector<size_t>(bytes.size(), 1));
  EXPECT_EQ(single.frames, whole.frames);
  EXPECT_FALSE(single.error);

  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> sizes;
    for (size_t total = 0; total < bytes.size();) {
      // Pieces of 1 to 97 bytes. The last may reach past the end, which decode_in_pieces cuts off.
      sizes.push_back(1 + rng() % 97);
      total += sizes.back();
    }
    const Decoded random = decode_in_pieces(bytes, sizes);
    EXPECT_EQ(random.frames, whole.frames) << "round " << round;
    EXPECT_FALSE(random.error);
  }
}

// Decoding only moves past a frame; its bytes stay held until the next push, even an empty one. So
// `held` is the frames plus 2 after decoding, 2 after the empty push and 5 after "abc", while
// `pending` counts the undecoded bytes alone.
TEST(EventStream, PushDropsConsumedBytesBeforeAppending) {
  FrameBuffer buffer;
  const std::string frames = three_frames();
  buffer.push(frames + std::string(2, '\0'));
  // Ends at the two zero bytes, which are too few for a prelude and give NeedMore.
  while (std::holds_alternative<EventFrame>(buffer.decode_frame())) {
  }
  EXPECT_EQ(buffer.pending(), 2u);
  EXPECT_EQ(buffer.held(), frames.size() + 2);
  buffer.push("");
  EXPECT_EQ(buffer.pending(), 2u);
  EXPECT_EQ(buffer.held(), 2u);
  buffer.push("abc");
  EXPECT_EQ(buffer.held(), 5u);
}

// Eleven 0xff bytes already spell an impossible length, but nothing is judged before the 12-byte
// prelude is complete.
TEST(EventStream, FewerThanTwelveBytesNeedMoreEvenWhenWrong) {
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_whole(std::string(11, '\xff'))));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_whole("")));
}

TEST(EventStream, SmallestFrameHasNoHeadersAndNoPayload) {
  const std::string frame = encode_frame({}, "");
  // 12 bytes of prelude and 4 of closing checksum.
  ASSERT_EQ(frame.size(), 16u);
  auto outcome = decode_whole(frame);
  ASSERT_TRUE(std::holds_alternative<EventFrame>(outcome));
  EXPECT_TRUE(std::get<EventFrame>(outcome).headers.empty());
  EXPECT_TRUE(std::get<EventFrame>(outcome).payload.empty());
}

TEST(EventStream, FrameSizesAtTheLimitsAreAcceptedAndOneByteOverRefused) {
  // Header block of exactly 128 KiB: byte-array headers (each at most 64 KiB)
  // filling it.
  const std::string name = "pad";
  // One length byte, the name, one type byte and two bytes of value length: 7 here. Each value is
  // then 65529 bytes, and two headers of 65536 fill the block exactly.
  const size_t per_header = 1 + name.size() + 1 + 2;
  const size_t value_len = kMaxHeaderLength / 2 - per_header;
  const std::vector<FrameHeader> fill = {{name, 6, std::string(value_len, 'h')},
                                         {name, 6, std::string(value_len, 'h')}};
  std::string block = encode_headers(fill);
  ASSERT_EQ(block.size(), kMaxHeaderLength);
  // The 16 bytes are the prelude and the closing checksum, which count towards the frame length.
  const std::string payload(kMaxFrameLength - 16 - block.size(), 'p');
  const std::string largest = encode_frame_raw(block, payload);
  ASSERT_EQ(largest.size(), kMaxFrameLength);
  auto outcome = decode_whole(largest);
  ASSERT_TRUE(std::holds_alternative<EventFrame>(outcome));
  EXPECT_EQ(std::get<EventFrame>(outcome).payload.size(), payload.size());

  // One byte over in total length: refused on the prelude alone.
  const std::string too_long = encode_frame_raw(block, payload + "p");
  // Only the prelude is pushed, so the refusal cannot depend on the 16 MiB that would follow.
  auto over = decode_whole(too_long.substr(0, 12));
  ASSERT_TRUE(std::holds_alternative<FrameError>(over));
  EXPECT_EQ(std::get<FrameError>(over).text,
            "Bedrock sent a reply that is not a valid event stream (frame length 16777217)");

  // One byte over in header length.
  std::string big_block = encode_headers(
      {{name, 6, std::string(value_len, 'h')}, {name, 6, std::string(value_len + 1, 'h')}});
  // The block is 131073 bytes and the frame 131089, far below the frame limit, so only the header
  // length can be the cause. The message still names the frame length.
  const std::string header_over = encode_frame_raw(big_block, "");
  auto refused = decode_whole(header_over);
  ASSERT_TRUE(std::holds_alternative<FrameError>(refused));
  EXPECT_EQ(std::get<FrameError>(refused).text,
            "Bedrock sent a reply that is not a valid event stream (frame length " +
                std::to_string(header_over.size()) + ")");
}

// A prelude with chosen lengths and a correct prelude checksum.
std::string prelude(uint32_t total, uint32_t header_len) {
  std::string p;
  for (uint32_t v : {total, header_len}) {
    // Most significant byte first, as the frame format has it.
    for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(v >> shift));
  }
  // Covers the eight length bytes. Since it is correct, a refusal of this prelude must come from
  // the lengths themselves.
  const uint32_t c = crc32(p);
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>(c >> shift));
  return p;
}

TEST(EventStream, HeaderLengthBeyondTotalIsRefusedBeforeTheRestArrives) {
  // 8 header bytes and the fixed 16 need 24, more than the 20 announced.
  auto outcome = decode_whole(prelude(20, 8));
  ASSERT_TRUE(std::holds_alternative<FrameError>(outcome));
  EXPECT_EQ(std::get<FrameError>(outcome).text,
            "Bedrock sent a reply that is not a valid event stream (frame length 20)");
  // 15 is below the smallest frame of 16. A total of 24 with 8 header bytes fits exactly, so the
  // buffer just waits for the rest.
  EXPECT_TRUE(std::holds_alternative<FrameError>(decode_whole(prelude(15, 0))));
  EXPECT_TRUE(std::holds_alternative<NeedMore>(decode_whole(prelude(24, 8))));
}

TEST(EventStream, DamagedFramesNameTheChecksumThatFailed) {
  const std::string frame = testing::text_delta_event(0, "Hello");
  auto payload = decode_whole(testing::flip_payload_bit(frame));
  ASSERT_TRUE(std::holds_alternative<FrameError>(payload));
  EXPECT_EQ(std::get<FrameError>(payload).text,
            "Bedrock sent a damaged reply (a frame's checksum did not match)");

  // The damaged prelude is reported as such, not as a bad length or as a failed frame checksum.
  auto prelude_flip = decode_whole(testing::flip_prelude_bit(frame));
  ASSERT_TRUE(std::holds_alternative<FrameError>(prelude_flip));
  EXPECT_EQ(std::get<FrameError>(prelude_flip).text,
            "Bedrock sent a damaged reply (a frame's prelude checksum did not match)");
}

// A failed decode consumes nothing, so asking again gives an error again instead of moving on to
// later bytes.
TEST(EventStream, FailuresLeaveTheBufferAsItWas) {
  FrameBuffer buffer;
  buffer.push(testing::flip_payload_bit(testing::text_delta_event(0, "x")));
  const size_t before = buffer.pending();
  EXPECT_TRUE(std::holds_alternative<FrameError>(buffer.decode_frame()));
  EXPECT_EQ(buffer.pending(), before);
  EXPECT_TRUE(std::holds_alternative<FrameError>(buffer.decode_frame()));
}

TEST(EventStream, MalformedHeaders) {
  const std::string expected = "Bedrock sent a reply with a malformed frame header";
  struct Case {
    const char* what;
    std::string block;
  };
  // The explicit lengths keep zero bytes that would otherwise end a string. The literals are split
  // because a hex escape takes in each hex digit after it, so "\x03" directly followed by "abc"
  // would be read as one escape.
  const std::vector<Case> cases = {
      {"type 4 ends after its type byte", std::string("\x03"
                                                      "abc"
                                                      "\x04",
                                                      5)},
      {"type 10", std::string("\x01"
                              "a"
                              "\x0a",
                              3)},
      {"name runs past the block", std::string("\x05"
                                               "ab",
                                               3)},
      {"no type byte", std::string("\x02"
                                   "ab",
                                   3)},
      {"string length past the block", std::string("\x01"
                                                   "a"
                                                   "\x07"
                                                   "\x00\x09"
                                                   "abc",
                                                   8)},
      {"string without its length", std::string("\x01"
                                                "a"
                                                "\x07"
                                                "\x00",
                                                4)},
      {"uuid too short", std::string("\x01"
                                     "a"
                                     "\x09",
                                     3) +
                             std::string(15, 'u')},
  };
  for (const auto& c : cases) {
    // The encoder wraps each bad block in a frame, so the error has to come from reading the
    // headers.
    auto outcome = decode_whole(encode_frame_raw(c.block, "{}"));
    ASSERT_TRUE(std::holds_alternative<FrameError>(outcome)) << c.what;
    EXPECT_EQ(std::get<FrameError>(outcome).text, expected) << c.what;
  }
}

// Values of the other types must be skipped by their exact size, or the names after them would be
// misread. Of the twelve headers the three of type 7 remain, and a repeated name is kept twice,
// with header() giving the first.
TEST(EventStream, OnlyStringHeadersAreKeptInFrameOrder) {
  const std::vector<FrameHeader> headers = {
      {"t", 0, ""},
      {"f", 1, ""},
      {"b", 2, "x"},
      {"s", 3, "xx"},
      {"i", 4, "xxxx"},
      {"l", 5, "xxxxxxxx"},
      {"bytes", 6, "raw"},
      {"name", 7, "first"},
      {"ts", 8, "xxxxxxxx"},
      {"id", 9, std::string(16, 'u')},
      {"name", 7, "second"},
      {"bad", 7,
       "a\xff"
       "b\xe2\x82"},
  };
  auto outcome = decode_whole(encode_frame(headers, "payload"));
  ASSERT_TRUE(std::holds_alternative<EventFrame>(outcome));
  const auto& frame = std::get<EventFrame>(outcome);
  ASSERT_EQ(frame.headers.size(), 3u);
  EXPECT_EQ(frame.headers[0], (std::pair<std::string, std::string>{"name", "first"}));
  EXPECT_EQ(frame.headers[1], (std::pair<std::string, std::string>{"name", "second"}));
  // Invalid text is repaired, not refused: 0xff becomes one replacement character, and the cut-off
  // pair E2 82 becomes one as well.
  EXPECT_EQ(frame.headers[2].second,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(*frame.header("name"), "first");
  EXPECT_EQ(frame.payload, "payload");

  auto only_bytes = decode_whole(encode_frame({{"bytes", 6, "raw"}}, ""));
  ASSERT_TRUE(std::holds_alternative<EventFrame>(only_bytes));
  EXPECT_TRUE(std::get<EventFrame>(only_bytes).headers.empty());
}

TEST(EventStream, Crc32MatchesTheKnownCheckValueAndZlib) {
  // 0xCBF43926 is the published CRC-32 check value for these nine digits.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  std::mt19937 rng(3);
  std::string bytes(10000, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  // The lengths lie on and around 8 and 4096. The longest, 9999, is all that remains after the
  // first byte is skipped.
  for (size_t len : {1u, 7u, 8u, 9u, 63u, 4095u, 4096u, 9999u}) {
    const std::string_view part = std::string_view(bytes).substr(1, len);
    const uint32_t expected = static_cast<uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(part.data()), part.size()));
    EXPECT_EQ(crc32(part), expected) << len;
    // Passing the checksum of the first half as the start value for the second must equal one pass
    // over both. With length 1 the first half is empty.
    EXPECT_EQ(crc32(part.substr(len / 2), crc32(part.substr(0, len / 2))), expected) << len;
  }
}

}  // namespace
}  // namespace qm::bedrock::event_stream_test
