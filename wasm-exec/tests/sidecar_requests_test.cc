// The sidecar's reading of its requests: a request it cannot read whole and
// well formed ends it, rather than leaving it to misread whatever follows.
#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace qm::wasm::sidecar_requests_test
