// The sidecar's reading of its requests: a request it cannot read whole and
// well formed ends it, rather than leaving it to misread whatever follows.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "sidecar.h"
#include "test_files.h"
#include "wasm-exec/frames.h"

namespace qm::wasm::sidecar_requests_test {

using namespace std::chrono_literals;

// A frame's bytes as written: the length, the header text, the parts.
OutgoingFrame raw_request(std::uint32_t length, std::string header, std::string_view parts = {}) {
  OutgoingFrame f;
  f.head.assign(reinterpret_cast<const char*>(&length), 4);  // little-endian, as on x86-64
  f.head += header;
  if (!parts.empty()) f.blobs.push_back(parts);
  return f;
}

OutgoingFrame raw_request(std::string header) {
  const auto length = static_cast<std::uint32_t>(header.size());
  return raw_request(length, std::move(header));
}

std::unique_ptr<Sidecar> started_sidecar() {
  auto s = Sidecar::start({"node", "--no-warnings", "-e", testing::read_file(QM_SIDECAR_MAIN)});
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? std::move(*s) : nullptr;
}

// A greeting the sidecar answers: the probe below can tell an answer from
// an end.
TEST(SidecarRequests, AWellFormedGreetingIsAnswered) {
  auto sidecar = started_sidecar();
  ASSERT_TRUE(sidecar);
  const std::string worker = "'use strict';";
  const std::string header = R"({"op":"hello","id":1,"label":"x","blobs":[13]})";
  ASSERT_TRUE(
      sidecar->send(1, raw_request(static_cast<std::uint32_t>(header.size()), header, worker))
          .ok());
  auto answer = sidecar->wait(1, Sidecar::Clock::now() + 30s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->header["ok"], true);
}

TEST(SidecarRequests, AMalformedRequestEndsTheSidecar) {
  const struct {
    const char* what;
    OutgoingFrame frame;
  } cases[] = {
      {"a header over 1 MiB", raw_request((1u << 20) + 1, std::string(64, ' '))},
      {"a header that is not JSON", raw_request("{\"op\":")},
      {"a header that is JSON but no object", raw_request("null")},
      {"a negative part size", raw_request(R"({"op":"hello","id":1,"blobs":[-1]})")},
      {"a fractional part size", raw_request(R"({"op":"hello","id":1,"blobs":[1.5]})")},
      {"a part size as text", raw_request(R"({"op":"hello","id":1,"blobs":["4"]})")},
      {"parts over 512 MiB", raw_request(R"({"op":"hello","id":1,"blobs":[536870912,1]})")},
      {"an unknown request", raw_request(R"({"op":"format-disk","id":1,"blobs":[]})")},
  };
  for (const auto& c : cases) {
    auto sidecar = started_sidecar();
    ASSERT_TRUE(sidecar);
    ASSERT_TRUE(sidecar->send(1, c.frame).ok()) << c.what;
    auto answer = sidecar->wait(1, Sidecar::Clock::now() + 10s);
    EXPECT_FALSE(answer.ok()) << c.what << ": the sidecar answered";
    EXPECT_TRUE(sidecar->dead()) << c.what;
  }
}

// A sidecar that reads its input in uneven pieces, now and then after a
// pause, and answers with a checksum of every byte it read.
constexpr const char* kSlowReader = R"(
const fs = require('node:fs');
const total = Number(process.argv[1]);
const buf = Buffer.alloc(300007);
let got = 0, turn = 0, sum = 0;
const step = () => {
  if (got === total) {
    const text = Buffer.from(JSON.stringify({ id: 1, sum, blobs: [] }));
    const length = Buffer.alloc(4);
    length.writeUInt32LE(text.length, 0);
    process.stdout.write(Buffer.concat([length, text]));
    return;
  }
  const n = fs.readSync(0, buf, 0, Math.min(total - got, 1 + (turn++ * 7919) % buf.length), null);
  for (let i = 0; i < n; ++i) sum = (Math.imul(sum, 31) + buf[i]) >>> 0;
  got += n;
  setTimeout(step, turn % 8 === 0 ? 5 : 0);
};
step();
)";

// Many pipes' worth in one request: the pipe fills again and again, and the
// writer goes on each time the sidecar has made room, losing no byte and
// repeating none.
TEST(SidecarRequests, ARequestOfManyPipesArrivesWholeHoweverItIsRead) {
  std::string part(9'000'011, '\0');
  std::mt19937 rng(7);
  for (char& c : part) c = static_cast<char>(rng());
  const std::string tail = part.substr(0, 77);
  const OutgoingFrame frame = frame_of({{"op", "x"}, {"id", 1}}, {part, tail});
  std::uint32_t sum = 0;
  for (std::string_view piece : {std::string_view(frame.head), frame.blobs[0], frame.blobs[1]})
    for (unsigned char c : piece) sum = sum * 31 + c;
  auto s = Sidecar::start({"node", "-e", kSlowReader, std::to_string(frame.size())});
  ASSERT_TRUE(s.ok()) << s.error();
  auto& sidecar = **s;
  ASSERT_TRUE(sidecar.send(1, frame, Sidecar::Clock::now() + 20s).ok());
  auto answer = sidecar.wait(1, Sidecar::Clock::now() + 20s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->header["sum"], sum);
}

// The sidecar's script fed a request stream through a pipe that then
// closes, as when the host goes: what it answered, what it said, and how it
// ended.
testing::CommandResult fed_through_a_pipe(const std::string& stream) {
  testing::TempFile requests(stream);
  return testing::run_command("{ cat " + requests.path() + " | node --no-warnings " +
                              QM_SIDECAR_MAIN + "; echo \" exit=$?\"; }");
}

std::string bytes_of(const OutgoingFrame& f) {
  std::string s = f.head;
  for (auto b : f.blobs) s += b;
  return s;
}

// Every way the input can end inside a request ends the sidecar with a
// clear word and no answer, small parts (read through the loop) and large
// ones (read by blocking reads) alike; ended between requests, after a
// large part read whole, it answers and goes quietly.
TEST(SidecarRequests, AnInputEndedInsideARequestEndsTheSidecarSayingSo) {
  std::string big(8'000'003, '\0');
  std::mt19937 rng(11);
  for (char& c : big) c = static_cast<char>(rng());
  const std::string large = R"({"op":"hello","id":1,"label":"x","blobs":[8000003]})";
  const std::string small = R"({"op":"hello","id":1,"label":"x","blobs":[1000]})";
  const std::string whole =
      bytes_of(raw_request(static_cast<std::uint32_t>(large.size()), large, big));
  const struct {
    const char* what;
    std::string stream;
    const char* said;
  } cases[] = {
      {"cut inside a large part", whole.substr(0, whole.size() - 3'000'000),
       "the input ended inside a request"},
      {"cut a byte before the end of a large part", whole.substr(0, whole.size() - 1),
       "the input ended inside a request"},
      {"cut inside a small part",
       bytes_of(raw_request(static_cast<std::uint32_t>(small.size()), small, "0123456789")),
       "the input ended inside a request"},
      {"cut inside the header", bytes_of(raw_request(100, "{\"op\":\"hello\"")),
       "the input ended inside a request"},
      {"cut inside the length", std::string("\x10\x00", 2), "the input ended inside a request"},
      {"parts over 512 MiB, followed by some",
       bytes_of(raw_request(R"({"op":"hello","id":1,"blobs":[536870912,1]})")) + big,
       "bad blob sizes"},
  };
  for (const auto& c : cases) {
    const auto run = fed_through_a_pipe(c.stream);
    EXPECT_NE(run.output.find(c.said), std::string::npos) << c.what << ": " << run.output;
    EXPECT_NE(run.output.find(" exit=70"), std::string::npos) << c.what << ": " << run.output;
    EXPECT_EQ(run.output.find("\"ok\""), std::string::npos) << c.what << ": it answered";
  }
  const auto run = fed_through_a_pipe(whole);
  EXPECT_NE(run.output.find(R"({"id":1,"ok":true,"blobs":[]})"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" exit=0"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("wasm-exec sidecar:"), std::string::npos) << run.output;
}

}  // namespace qm::wasm::sidecar_requests_test
