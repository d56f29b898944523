/*
 * Tests how encode_frame and FrameReader carry frames over a byte stream: a four-byte length, a
 * JSON header that lists the sizes of its parts, then the parts. Bytes go in through feed() or
 * take(), and next() gives a frame, nothing yet, or an error that stays. An optional callback sees
 * each header before its parts are read and answers with the number of bytes they may have.
 */
#include "wasm-exec/frames.h"

#include <gtest/gtest.h>

namespace qm::wasm {
namespace {

// Writes the lowest byte first whatever the host's own order: 258 becomes 02 01 00 00.
std::string u32le(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// The length counts the header alone, not what follows it. The header goes in as given, so a test
// can send one that encode_frame would not produce.
std::string raw(const std::string& header, const std::string& rest = "") {
  return u32le(static_cast<std::uint32_t>(header.size())) + header + rest;
}

TEST(Frames, AFrameComesBackWholeHoweverItsBytesArrive) {
  const std::string a =
      encode_frame({{"id", 1}, {"end", "returned"}}, {"out", std::string("\0err", 4)});
  const std::string b = encode_frame({{"id", 2}}, {});
  // Steps of 1 and 3 split the length, the header and the parts in different places; 1000 is more
  // than both frames together, so they arrive in one feed.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    FrameReader reader;
    std::vector<Frame> frames;
    const std::string stream = a + b;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.feed(std::string_view(stream).substr(at, step));
      // One feed can complete more than one frame, so next() is called until it has nothing left.
      for (;;) {
        auto f = reader.next();
        ASSERT_TRUE(f.ok()) << f.error();
        if (!f->has_value()) break;
        frames.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(frames.size(), 2u) << step;
    // The list of part sizes is needed on the wire but is not in the header handed out.
    EXPECT_EQ(frames[0].header, Json({{"id", 1}, {"end", "returned"}}));
    EXPECT_EQ(frames[0].blobs, (std::vector<std::string>{"out", std::string("\0err", 4)}));
    EXPECT_EQ(frames[1].header, Json({{"id", 2}}));
    EXPECT_TRUE(frames[1].blobs.empty());
  }
}

// The cases go from the length to the header and then the sizes. The first is refused on its four
// length bytes alone, and the sizes are added up: two parts of 1 GiB make 2 GiB, over the cap.
TEST(Frames, MalformedFramesAreRefusedWithASentenceAndStayRefused) {
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {u32le(kMaxFrameHeaderBytes + 1), "its header is over 1 MiB"},
      {raw("{nope"), "its header is not JSON"},
      {raw("[1,2]"), "its header is not an object"},
      {raw(R"({"id":1})"), "its header lists no parts"},
      {raw(R"({"blobs":[-1]})"), "a part's length is not a whole number"},
      {raw(R"({"blobs":[1.5]})"), "a part's length is not a whole number"},
      {raw(R"({"blobs":[1073741824,1073741824]})"), "its parts are over the cap"},
      {raw(R"({"blobs":[],"blobs":[]})"), "its header is not JSON"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.feed(c.bytes);
    auto f = reader.next();
    ASSERT_FALSE(f.ok()) << c.error;
    EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
    EXPECT_EQ(f.error().rfind("the sandbox sidecar sent a malformed frame: ", 0), 0u);
    // A sound frame does not mend the reader: after a fault there is no telling where the next
    // frame begins.
    reader.feed(encode_frame({{"id", 1}}, {}));
    EXPECT_FALSE(reader.next().ok());
  }
}

// The header is judged before any part is read: a frame answering what
// nobody asked, or bringing more than its call may send, is refused with
// nothing of its parts held, however large it says they are.
TEST(Frames, AFrameIsAdmittedByItsHeaderBeforeItsPartsAreRead) {
  // A header without an id reads as 0 here, so it is refused like one with the wrong id. The 100
  // is the total its parts may reach: 60 + 40 just fits, 60 + 41 does not.
  const auto admit = [](const Json& h) -> Result<std::uint64_t> {
    if (h.value("id", 0) != 7) return Err(std::string("it answers a request that was not made"));
    return 100;
  };
  const struct {
    std::string header;
    const char* error;  // nullptr: admitted
  } cases[] = {
      {R"({"id":7,"blobs":[60,40]})", nullptr},
      {R"({"id":7,"blobs":[60,41]})", "its parts are over what its call may send"},
      {R"({"id":8,"blobs":[]})", "it answers a request that was not made"},
      {R"({"blobs":[1]})", "it answers a request that was not made"},
      {R"({"id":7,"blobs":[1503238553]})", "its parts are over what its call may send"},
  };
  for (const auto& c : cases) {
    FrameReader reader(admit);
    reader.feed(raw(c.header));
    reader.feed(std::string(60, 'a'));
    if (c.error) {
      auto f = reader.next();
      ASSERT_FALSE(f.ok()) << c.header;
      EXPECT_NE(f.error().find(c.error), std::string::npos) << f.error();
      // The 60 bytes fed after the refused header were dropped, not stored.
      EXPECT_EQ(reader.held(), 0u) << c.header;
      continue;
    }
    EXPECT_EQ(reader.held(), 60u);
    // The last 40 bytes come joined to a second frame, so the reader must split them at the right
    // place and give out both in turn.
    reader.feed(std::string(40, 'b') + encode_frame({{"id", 7}}, {}));
    auto f = reader.next();
    ASSERT_TRUE(f.ok() && f->has_value()) << c.header;
    EXPECT_EQ((*f)->blobs, (std::vector<std::string>{std::string(60, 'a'), std::string(40, 'b')}));
    auto g = reader.next();
    ASSERT_TRUE(g.ok() && g->has_value());
    EXPECT_EQ((*g)->header, Json({{"id", 7}}));
  }
}

// Taken a frame at a time, a stream's frames are each asked about and
// handed out before the next one's header is read: nothing piles up in the
// reader, and each header is judged knowing every frame before it.
TEST(Frames, TakingStopsAtTheEndOfEachFrame) {
  const std::vector<std::string> frames = {encode_frame({{"id", 1}}, {"one"}),
                                           encode_frame({{"id", 2}}, {}),
                                           encode_frame({{"id", 3}}, {std::string(70'000, 'x')})};
  std::string stream;
  for (const auto& f : frames) stream += f;
  int admitted = 0;
  FrameReader reader([&](const Json&) -> Result<std::uint64_t> {
    ++admitted;
    return 100'000;
  });
  std::string_view rest = stream;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The view still holds the later frames, but take() uses only the bytes up to the end of this
    // one and returns their count, which is where the next call starts.
    EXPECT_EQ(reader.take(rest), frames[i].size()) << i;
    rest.remove_prefix(frames[i].size());
    // Had take() looked into the next frame, the callback would have run once more by now.
    EXPECT_EQ(admitted, static_cast<int>(i) + 1);
    auto f = reader.next();
    ASSERT_TRUE(f.ok() && f->has_value()) << i;
    EXPECT_EQ((*f)->header, Json({{"id", i + 1}}));
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_FALSE(reader.next()->has_value());
  }
  // A part of a frame is taken whole; after a fault, everything is.
  EXPECT_EQ(reader.take(std::string_view(frames[2]).substr(0, 500)), 500u);
  EXPECT_FALSE(reader.next()->has_value());
  FrameReader broken;
  // The four length bytes already make the frame invalid, yet all 8 are taken, so a caller looping
  // over its input does not get stuck.
  EXPECT_EQ(broken.take(u32le(kMaxFrameHeaderBytes + 1) + "more"), 8u);
  EXPECT_FALSE(broken.next().ok());
}

}  // namespace
}  // namespace qm::wasm
