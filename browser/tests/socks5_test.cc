/*
 * Feeds byte strings to the two SOCKS5 parsers, one for the client's greeting and one for its
 * request, and compares the replies built for the client with exact bytes. Input may stop at any
 * byte, so the tables mix cut-off messages, which must give incomplete, with whole ones that are
 * accepted or refused. The consumed count matters because a client may send its next message in
 * the same data.
 */
#include "browser/socks5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::browser::socks5_test {
namespace {

using socks5::Status;

// Pushes byte by byte, so zeros inside a message are kept and values above 127, such as 0xFF,
// become one byte each.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Socks5Reader, Greetings) {
  struct Case {
    std::string input;
    Status status;
    size_t consumed;
  };
  // A whole greeting consumes two bytes plus its method count: {5, 3, 2, 1, 0} gives 2 + 3 = 5. A
  // wrong first byte is refused at once with nothing consumed, however much follows it.
  const std::vector<Case> cases = {
      {"", Status::incomplete, 0},
      {bytes({5}), Status::incomplete, 0},
      {bytes({5, 2, 0}), Status::incomplete, 0},
      {bytes({5, 1, 0}), Status::accepted, 3},
      {bytes({5, 3, 2, 1, 0}), Status::accepted, 5},
      {bytes({5, 1, 0, 5, 1}), Status::accepted, 3},  // the request may follow at once
      {bytes({5, 1, 2}), Status::refused, 3},         // user name and password only
      {bytes({5, 0}), Status::refused, 2},
      {bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), Status::refused, 0},
      {bytes({0x16, 3, 1}), Status::refused, 0},  // a TLS hello
  };
  for (const auto& c : cases) {
    const auto greeting = socks5::read_greeting(c.input);
    EXPECT_EQ(greeting.status, c.status) << ::testing::PrintToString(c.input);
    EXPECT_EQ(greeting.consumed, c.consumed) << ::testing::PrintToString(c.input);
  }
  // The longest method list, 255 entries holding 1 to 255 and so lacking 0. Only the last byte
  // then changes to 0, so acceptance shows that the list is read to its end.
  std::string all_methods = bytes({5, 255});
  for (int m = 1; m <= 255; ++m) all_methods.push_back(static_cast<char>(m));
  EXPECT_EQ(socks5::read_greeting(all_methods).status, Status::refused);
  all_methods.back() = 0;
  EXPECT_EQ(socks5::read_greeting(all_methods).status, Status::accepted);
  EXPECT_EQ(socks5::method_reply(socks5::kNoAcceptableMethod), bytes({5, 0xFF}));
}

TEST(Socks5Reader, Requests) {
  struct Case {
    std::string input;
    Status status;
    // Compared for refused rows only; the 0 in the others is not checked.
    uint8_t refusal;
  };
  const std::string name_255(255, 'a');
  const std::vector<Case> cases = {
      {"", Status::incomplete, 0},
      {bytes({5, 1, 0}), Status::incomplete, 0},
      {bytes({5, 1, 0, 1, 10, 0, 0}), Status::incomplete, 0},
      {bytes({5, 1, 0, 1, 10, 0, 0, 5, 1}), Status::incomplete, 0},
      {bytes({5, 1, 0, 3}), Status::incomplete, 0},
      {bytes({5, 1, 0, 3, 3, 'a', 'b'}), Status::incomplete, 0},
      {bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), Status::refused,
       socks5::kCommandNotSupported},  // BIND
      {bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}), Status::refused,
       socks5::kCommandNotSupported},  // UDP
      {bytes({5, 9, 0, 1, 1, 2, 3, 4, 0, 80}), Status::refused, socks5::kCommandNotSupported},
      {bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), Status::refused, socks5::kAddressTypeNotSupported},
      {bytes({5, 1, 1, 1, 1, 2, 3, 4, 0, 80}), Status::refused, socks5::kGeneralFailure},
      {bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), Status::refused, socks5::kGeneralFailure},
      {bytes({5, 1, 0, 3, 0, 0, 80}), Status::refused, socks5::kGeneralFailure},  // an empty name
  };
  for (const auto& c : cases) {
    const auto request = socks5::read_request(c.input);
    EXPECT_EQ(request.status, c.status) << ::testing::PrintToString(c.input);
    if (c.status == Status::refused) {
      EXPECT_EQ(request.refusal, c.refusal) << ::testing::PrintToString(c.input);
    }
  }

  // The port is big-endian: 1 * 256 + 187 = 443. The message is 4 + 4 + 2 = 10 bytes, so the
  // trailing 'x' must stay unconsumed.
  const auto v4 = socks5::read_request(bytes({5, 1, 0, 1, 203, 0, 113, 9, 1, 187, 'x'}));
  ASSERT_EQ(v4.status, Status::accepted);
  EXPECT_FALSE(v4.by_name);
  EXPECT_EQ(v4.address, IpAddress::v4({203, 0, 113, 9}));
  EXPECT_EQ(v4.port, 443);
  EXPECT_EQ(v4.consumed, 10u);

  const auto v6 = socks5::read_request(
      bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
  ASSERT_EQ(v6.status, Status::accepted);
  EXPECT_EQ(ipv6_text(v6.address.bytes), "2001:db8::1");
  EXPECT_EQ(v6.port, 80);

  // The byte 11 is the name's length, and the port follows the name directly: 0x1f90 is 8080.
  const auto named =
      socks5::read_request(bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0x1f, 0x90}));
  ASSERT_EQ(named.status, Status::accepted);
  EXPECT_TRUE(named.by_name);
  EXPECT_EQ(named.name, "example.com");
  EXPECT_EQ(named.port, 8080);

  // 255 is the most that one length byte can announce; read as a signed char it would be -1.
  const auto longest = socks5::read_request(bytes({5, 1, 0, 3, 255}) + name_255 + bytes({0, 80}));
  ASSERT_EQ(longest.status, Status::accepted);
  EXPECT_EQ(longest.name, name_255);
  EXPECT_EQ(longest.consumed, 5u + 255u + 2u);

  EXPECT_EQ(socks5::request_reply(socks5::kCommandNotSupported),
            bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace qm::browser::socks5_test
