/*
 * Acts as a SOCKS5 client against a real EgressListener on loopback and checks what it looks up,
 * dials, refuses and relays. NameTable supplies the answers to lookups, and TestNetDialer records
 * the endpoint the listener asked for while the connection itself ends at a local echo server. The
 * fixture's start() brings the listener up and ask() runs one handshake and returns the reply
 * code. Tests that need malformed or partial input write raw bytes through Socket instead. Time
 * limits, connection limits and the clock are set through EgressLimits before the listener is
 * created.
 */
#include "browser/egress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/browser/egress_doubles.h"

namespace qm::browser::egress_test {
namespace {

using qm::testing::browser::LoopbackServer;
using qm::testing::browser::NameTable;
using qm::testing::browser::TestNetDialer;

IpAddress v4(const char* text) { return qm::testing::browser::ip(text); }

// A blocking TCP socket with a read time limit, so a fault hangs no test.
struct Socket {
  // The descriptor is owned by this object, and -1 means that it holds none. Moving hands it over
  // and leaves -1 behind, so it is closed once.
  int fd = -1;
  explicit Socket(int f = -1) : fd(f) {}
  Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // Without this check, moving a socket onto itself would close the descriptor it is meant to
    // keep.
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // A small `receive_buffer` makes the far end wait for this one to read.
  static Socket dial(uint16_t port, int receive_buffer = 0) {
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    timeval limit{5, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Set before connecting, because the receive window offered to the far end is settled from the
    // buffer size during the TCP handshake.
    if (receive_buffer > 0)
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection comes back as a Socket holding -1, from which read() returns an empty
    // string.
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) s = Socket();
    return s;
  }
  void send(const std::string& bytes) const {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Exactly n bytes, or fewer when the peer closed first.
  std::string read(size_t n) const {
    // TCP may deliver the bytes in pieces, so reading goes on until n have arrived. The loop also
    // ends at the read time limit, so a short result does not by itself prove a close. No more
    // than n bytes are taken, which leaves what follows for the next read.
    std::string out;
    char buffer[256];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  bool closed_by_peer() const {
    // An end or a reset; a read that timed out is not a close.
    char c;
    // A byte that arrives makes this false and is consumed, so call it only once everything
    // expected has been read.
    const ssize_t got = ::recv(fd, &c, 1, 0);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Ports travel with the high byte first: 8443 is 0x20FB and becomes 0x20, 0xFB.
std::string port_bytes(uint16_t port) { return bytes({port >> 8, port & 0xFF}); }

// The bytes are version 5, command 1 for CONNECT, a reserved zero, and address type 3, then the
// length and the name. The length is a single byte, so a name can have at most 255 characters.
std::string connect_name(const std::string& name, uint16_t port = 443) {
  return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + port_bytes(port);
}

std::string connect_v4(const IpAddress& a, uint16_t port = 443) {
  return bytes({5, 1, 0, 1, a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}) + port_bytes(port);
}

// Address type 4 is followed by all 16 bytes with no length; connect_v4 uses type 1 and four
// bytes.
std::string connect_v6(const IpAddress& a, uint16_t port = 443) {
  std::string out = bytes({5, 1, 0, 4});
  out.append(reinterpret_cast<const char*>(a.bytes.data()), 16);
  return out + port_bytes(port);
}

// Version 5, offering one method: 0, no authentication.
const std::string kGreeting = bytes({5, 1, 0});

class EgressListenerTest : public ::testing::Test {
 protected:
  // An ASSERT inside a helper only returns from the helper, so after a failed start the test
  // itself runs on with port_ unchanged.
  void start(EgressLimits limits = {}) {
    listener_.emplace(names_.resolver(), dialer_.dialer(), limits);
    auto port = listener_->start();
    ASSERT_TRUE(port.ok()) << port.error().full_text();
    port_ = *port;
  }
  // Greets, sends the request, returns the reply code (-1 when closed).
  int ask(const std::string& request, Socket* kept = nullptr) {
    Socket s = Socket::dial(port_);
    s.send(kGreeting);
    if (s.read(2) != bytes({5, 0})) return -1;
    s.send(request);
    // A reply is ten bytes: version, code, reserved, address type, four address bytes and two for
    // the port. The code is the second byte.
    const std::string reply = s.read(10);
    if (reply.size() != 10) return -1;
    // Without kept, the socket closes on return and ends the relay. Tests that go on to send data
    // or watch for a close must pass one.
    if (kept) *kept = std::move(s);
    return static_cast<uint8_t>(reply[1]);
  }

  LoopbackServer echo_{true};
  LoopbackServer canary_{false};
  NameTable names_;
  // Members are built in order, so echo_ has to come before the dialer that takes its port. The
  // listener is declared after the names and the dialer it uses and is therefore destroyed before
  // them.
  TestNetDialer dialer_{echo_.port()};
  std::optional<EgressListener> listener_;
  uint16_t port_ = 0;
};

TEST_F(EgressListenerTest, APublicNameIsDialedAtExactlyTheCheckedAddress) {
  names_.set("example.com", {{v4("203.0.113.7")}});
  start();
  Socket s;
  ASSERT_EQ(ask(connect_name("example.com", 8443), &s), 0);
  s.send("hello");
  EXPECT_EQ(s.read(5), "hello");
  // The recorded endpoint is the public address and port of the request, although the bytes were
  // echoed by the server on loopback.
  EXPECT_EQ(dialer_.dialed(), (std::vector<Endpoint>{{v4("203.0.113.7"), 8443}}));
  EXPECT_EQ(echo_.arrivals(), 1);
}

// Echoes every byte of a connection back until the client is done.
void echo_everything(int client) {
  timeval limit{10, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    if (::send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) return;
  }
}

TEST(EgressListenerRelay, BothWaysOfRelayingCarryABulkTransferWhole) {
  std::string payload(12u << 20, '\0');
  // A period of 251 does not divide the usual buffer sizes. Losing one block of 65536 bytes would
  // shift the pattern by 25, so lost, repeated or swapped blocks show up in the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  for (const bool zero_copy : {true, false}) {
    LoopbackServer echo{LoopbackServer::Handler(echo_everything)};
    NameTable names;
    names.set("bulk.example", {{v4("192.0.2.50")}});
    TestNetDialer dialer(echo.port());
    EgressLimits limits;
    limits.zero_copy = zero_copy;
    limits.buffer_bytes = 64 * 1024;
    EgressListener listener(names.resolver(), dialer.dialer(), limits);
    const auto port = listener.start();
    ASSERT_TRUE(port.ok());
    // A reader slower than the relay: the relay must wait for it to drain.
    Socket s = Socket::dial(*port, 4096);
    // Greeting and request go out together, so the listener has to keep what it read beyond the
    // greeting. The 12 bytes awaited are the 2-byte method choice and the 10-byte reply, of which
    // the first four show success.
    s.send(kGreeting + connect_name("bulk.example"));
    ASSERT_EQ(s.read(12).substr(0, 4), bytes({5, 0, 5, 0})) << zero_copy;
    // Sending needs its own thread: if one thread sent all 12 MiB before reading, the buffers in
    // both directions would fill and neither side could go on.
    std::thread sender([&] { s.send(payload); });
    const std::string back = s.read(payload.size());
    sender.join();
    EXPECT_EQ(back.size(), payload.size()) << zero_copy;
    // Compared inside EXPECT_TRUE so that a failure does not print both 12 MiB strings.
    EXPECT_TRUE(back == payload) << "the bytes came back changed; zero copy: " << zero_copy;
  }
}

TEST_F(EgressListenerTest, AddressesItCannotVouchForAreRefusedBeforeAnythingIsDialed) {
  // Requests aimed at loopback use the canary's port, so a connection that did get through would
  // be counted there.
  const uint16_t canary = canary_.port();
  names_.set("private.example", {{v4("10.0.0.5")}});
  names_.set("loop.example", {{v4("127.0.0.1")}});
  // One private address among the answers is enough to refuse the name, even though the other one
  // is public.
  names_.set("mixed.example", {{v4("203.0.113.7"), v4("192.168.1.1")}});
  names_.set("empty.example", {{}});
  struct Case {
    std::string label;
    std::string request;
    int reply;
    // Left empty, the recorded refusals are not looked at for this case; it does not assert that
    // none was recorded.
    std::optional<Refusal> refusal;
  };
  // Reply 2 means that the rules forbid the connection and 4 that the host is unreachable. A
  // refusal keeps the host as the client wrote it, such as "LOCALHOST.", while the check ignores
  // case and a final dot. The NUL case passes length 18 so that the text after the NUL is part of
  // the name.
  const std::vector<Case> cases = {
      {"private answer", connect_name("private.example", canary), 2,
       Refusal{"private.example", canary, "Private"}},
      {"loopback answer", connect_name("loop.example", canary), 2,
       Refusal{"loop.example", canary, "Loopback"}},
      {"mixed answers", connect_name("mixed.example"), 2, Refusal{"mixed.example", 443, "Private"}},
      {"no such name", connect_name("nowhere.example"), 4, std::nullopt},
      {"no answers", connect_name("empty.example"), 4, std::nullopt},
      {"v4 loopback", connect_v4(v4("127.0.0.1"), canary), 2,
       Refusal{"127.0.0.1", canary, "Loopback"}},
      {"v4 private", connect_v4(v4("192.168.0.1")), 2, Refusal{"192.168.0.1", 443, "Private"}},
      {"v6 loopback", connect_v6(*ip_of_host("[::1]"), canary), 2,
       Refusal{"[::1]", canary, "Loopback"}},
      {"v6 mapped", connect_v6(*ip_of_host("[::ffff:127.0.0.1]"), canary), 2,
       Refusal{"[::ffff:127.0.0.1]", canary, "Loopback"}},
      {"v6 unique local", connect_v6(*ip_of_host("[fd00::1]")), 2,
       Refusal{"[fd00::1]", 443, "Private"}},
      {"literal as a name", connect_name("127.0.0.1", canary), 2,
       Refusal{"127.0.0.1", canary, "Loopback"}},
      {"v6 literal as a name", connect_name("::1", canary), 2, Refusal{"::1", canary, "Loopback"}},
      {"mapped v6 literal as a name", connect_name("::FFFF:10.0.0.1"), 2,
       Refusal{"::FFFF:10.0.0.1", 443, "Private"}},
      {"bracketed v6 literal as a name", connect_name("[::1]", canary), 2,
       Refusal{"[::1]", canary, "Loopback"}},
      {"localhost", connect_name("localhost", canary), 2, Refusal{"localhost", canary, "Loopback"}},
      {"LOCALHOST.", connect_name("LOCALHOST.", canary), 2,
       Refusal{"LOCALHOST.", canary, "Loopback"}},
      {"a.localhost", connect_name("a.localhost", canary), 2,
       Refusal{"a.localhost", canary, "Loopback"}},
      {"a.local", connect_name("a.local"), 2, Refusal{"a.local", 443, "Private"}},
      {"x.internal", connect_name("x.internal"), 2, Refusal{"x.internal", 443, "Private"}},
      {"dotless", connect_name("router"), 2, Refusal{"router", 443, "Private"}},
      {"a NUL inside", connect_name(std::string("example.com\0.local", 18)), 2, std::nullopt},
  };
  start();
  for (const auto& c : cases) {
    const int lookups_before = names_.lookups();
    EXPECT_EQ(ask(c.request), c.reply) << c.label;
    const auto refusals = listener_->refusals();
    if (c.refusal) {
      ASSERT_FALSE(refusals.empty()) << c.label;
      EXPECT_EQ(refusals.back(), *c.refusal) << c.label;
    }
    // The label decides whether the lookup count is checked: one containing "answer" or "name" is
    // left out. Word the label of a new case with that in mind.
    const bool by_rule =
        c.label.find("answer") == std::string::npos && c.label.find("name") == std::string::npos;
    if (by_rule) {
      EXPECT_EQ(names_.lookups(), lookups_before) << c.label << ": looked up";
    }
  }
  EXPECT_TRUE(dialer_.dialed().empty());
  EXPECT_EQ(canary_.arrivals(), 0);
}

TEST_F(EgressListenerTest, ANameUnderInvalidIsUnreachableWithoutALookup) {
  // Each would be dialed if it were looked up.
  for (const char* name : {"accounts.invalid", "a.b.invalid", "invalid.example", "x.invalidx"})
    names_.set(name, {{v4("203.0.113.7")}});
  struct Case {
    std::string name;
    int reply;
    int lookups;
  };
  // The last label is compared whole and without regard to case or a final dot. So "a.b.INVALID."
  // is answered without a lookup, while "x.invalidx" and "invalid.example" are looked up and
  // dialed.
  const std::vector<Case> cases = {
      {"accounts.invalid", 4, 0},
      {"a.b.INVALID.", 4, 0},
      {"invalid.example", 0, 1},
      {"x.invalidx", 0, 1},
  };
  start();
  for (const auto& c : cases) {
    const int lookups_before = names_.lookups();
    Socket kept;
    EXPECT_EQ(ask(connect_name(c.name), &kept), c.reply) << c.name;
    EXPECT_EQ(names_.lookups() - lookups_before, c.lookups) << c.name;
  }
  // Being unreachable is not a refusal, so nothing is recorded for these names.
  EXPECT_EQ(listener_->refusals(), std::vector<Refusal>{});
  EXPECT_EQ(dialer_.dialed().size(), 2u);
}

TEST_F(EgressListenerTest, ANameThatRebindsIsDialedOnlyAtTheAnswerItChecked) {
  // Each inner list answers one lookup: the first request gets the public address and the second
  // gets loopback. The first connection must use the answer already checked, since another lookup
  // before dialing would return 127.0.0.1.
  names_.set("rebind.example", {{v4("203.0.113.9")}, {v4("127.0.0.1")}});
  start();
  Socket s;
  ASSERT_EQ(ask(connect_name("rebind.example", 80), &s), 0);
  EXPECT_EQ(ask(connect_name("rebind.example", 80)), 2);
  EXPECT_EQ(dialer_.dialed(), (std::vector<Endpoint>{{v4("203.0.113.9"), 80}}));
  EXPECT_EQ(canary_.arrivals(), 0);
}

TEST_F(EgressListenerTest, OnlyConnectWithoutAuthenticationIsServed) {
  start();
  struct Case {
    std::string label;
    std::string greeting;
    std::string request;
    std::string expected;
  };
  // A greeting that is not version 5 or does not offer method 0 is answered with 0xFF. Later
  // faults get a full reply: 7 for a command other than CONNECT, 1 for an empty name, 8 for an
  // unknown address type. Bytes sent along with the request end the connection without any reply,
  // so only the method choice is expected there.
  const std::vector<Case> cases = {
      {"password only", bytes({5, 1, 2}), "", bytes({5, 0xFF})},
      {"version 4", bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), "", bytes({5, 0xFF})},
      {"TLS hello", bytes({0x16, 3, 1, 0, 5}), "", bytes({5, 0xFF})},
      {"BIND", kGreeting, bytes({5, 2, 0, 1, 203, 0, 113, 1, 0, 80}),
       bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"UDP", kGreeting, bytes({5, 3, 0, 1, 203, 0, 113, 1, 0, 80}),
       bytes({5, 0}) + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"empty name", kGreeting, bytes({5, 1, 0, 3, 0, 0, 80}),
       bytes({5, 0}) + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"address type 9", kGreeting, bytes({5, 1, 0, 9, 0, 80}),
       bytes({5, 0}) + bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"bytes after the request", kGreeting, connect_v4(v4("203.0.113.1")) + "GET", bytes({5, 0})},
  };
  for (const auto& c : cases) {
    Socket s = Socket::dial(port_);
    s.send(c.greeting);
    if (!c.request.empty()) {
      EXPECT_EQ(s.read(2), bytes({5, 0})) << c.label;
      s.send(c.request);
      // The method choice was read above, so it is put back in front before comparing. For the
      // case without a reply this reads zero bytes and leaves the verdict to closed_by_peer().
      EXPECT_EQ(bytes({5, 0}) + s.read(c.expected.size() - 2), c.expected) << c.label;
    } else {
      EXPECT_EQ(s.read(c.expected.size()), c.expected) << c.label;
    }
    EXPECT_TRUE(s.closed_by_peer()) << c.label;
  }
  EXPECT_TRUE(dialer_.dialed().empty());
}

TEST_F(EgressListenerTest, ALongNameAndATruncatedRequestAreHandled) {
  // 251 letters and ".com" make 255 characters, the most the length byte can express.
  const std::string long_name = std::string(251, 'a') + ".com";
  names_.set(long_name, {{v4("198.51.100.2")}});
  start();
  EXPECT_EQ(ask(connect_name(long_name)), 0);
  Socket s = Socket::dial(port_);
  s.send(kGreeting);
  EXPECT_EQ(s.read(2), bytes({5, 0}));
  // The request announces a name of 20 bytes and brings one. Shutting down only the sending side
  // shows the listener the end of input while this side can still see it close.
  s.send(bytes({5, 1, 0, 3, 20, 'a'}));
  ::shutdown(s.fd, SHUT_WR);
  EXPECT_TRUE(s.closed_by_peer());
}

TEST_F(EgressListenerTest, AHandshakePastItsLimitIsClosed) {
  EgressLimits limits;
  // Room for the greeting on a loaded machine with the sanitizers on; the
  // test waits for the close, it never measures it.
  limits.handshake = std::chrono::seconds(2);
  start(limits);
  Socket silent = Socket::dial(port_);
  // The two-second limit lies well inside the socket's five-second read limit, so the close
  // arrives before the read gives up.
  EXPECT_TRUE(silent.closed_by_peer());
  // Finishing the greeting does not lift the limit; a client that then sends no request is closed
  // as well.
  Socket halfway = Socket::dial(port_);
  halfway.send(kGreeting);
  EXPECT_EQ(halfway.read(2), bytes({5, 0}));
  EXPECT_TRUE(halfway.closed_by_peer());
}

TEST_F(EgressListenerTest, RefusalsAreKeptBrieflyAndFewAtATime) {
  // The clock is shared with the function given to the listener, so it lives as long as either
  // needs it, and it is atomic so that a read from another thread is well defined.
  auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
  EgressLimits limits;
  limits.refusals_kept = 2;
  limits.refusal_lifetime = std::chrono::milliseconds(1000);
  limits.now = [now] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load()));
  };
  start(limits);
  EXPECT_EQ(ask(connect_name("a.local")), 2);
  EXPECT_EQ(ask(connect_name("b.local")), 2);
  EXPECT_EQ(ask(connect_name("c.local")), 2);
  // With room for two, the third refusal pushes out the oldest, a.local.
  EXPECT_EQ(listener_->refusals(),
            (std::vector<Refusal>{{"b.local", 443, "Private"}, {"c.local", 443, "Private"}}));
  // All refusals were made at time 0, so 1001 ms is just past their lifetime of 1000 ms.
  now->store(std::chrono::steady_clock::duration(std::chrono::milliseconds(1001)).count());
  EXPECT_TRUE(listener_->refusals().empty());
}

TEST_F(EgressListenerTest, ARelayIdlePastItsLimitIsClosed) {
  names_.set("example.com", {{v4("192.0.2.1")}});
  EgressLimits limits;
  limits.idle = std::chrono::milliseconds(50);
  start(limits);
  Socket s;
  ASSERT_EQ(ask(connect_name("example.com"), &s), 0);
  // Nothing is sent after the handshake, so only the idle limit can bring about this close.
  EXPECT_TRUE(s.closed_by_peer());
}

TEST_F(EgressListenerTest, ALookupPastItsDeadlineIsRefused) {
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  EgressLimits limits;
  limits.lookup = std::chrono::milliseconds(50);
  // This resolver blocks until released is set, so the reply of 4 below can only come from the
  // lookup deadline.
  listener_.emplace(
      [&](const std::string&) -> std::optional<std::vector<IpAddress>> {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return released; });
        return std::vector<IpAddress>{v4("203.0.113.7")};
      },
      dialer_.dialer(), limits);
  port_ = *listener_->start();
  EXPECT_EQ(ask(connect_name("slow.example")), 4);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  wake.notify_all();
  // The resolver refers to locals of this test, while listener_ belongs to the fixture and
  // outlives them. The lookup is therefore let go and the listener stopped before the body ends.
  // The late answer is a public address, yet it must not be dialed.
  listener_->stop();
  EXPECT_TRUE(dialer_.dialed().empty());
}

TEST_F(EgressListenerTest, ConnectionsPastTheLimitAreClosed) {
  EgressLimits limits;
  limits.max_connections = 2;
  start(limits);
  Socket first = Socket::dial(port_);
  Socket second = Socket::dial(port_);
  first.send(kGreeting);
  second.send(kGreeting);
  // Reading both answers first makes sure that the two connections are being served before the
  // third one arrives.
  EXPECT_EQ(first.read(2), bytes({5, 0}));
  EXPECT_EQ(second.read(2), bytes({5, 0}));
  Socket third = Socket::dial(port_);
  third.send(kGreeting);
  EXPECT_TRUE(third.closed_by_peer());
  // Assigning an empty Socket closes the first connection. The listener notices that in its own
  // time, so the count is polled for up to about ten seconds, 1000 waits of 10 ms.
  first = Socket();
  // Once one leaves, a newcomer is served again.
  for (int i = 0; i < 1000 && listener_->open_connections() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Socket fourth = Socket::dial(port_);
  fourth.send(kGreeting);
  EXPECT_EQ(fourth.read(2), bytes({5, 0}));
}

}  // namespace
}  // namespace qm::browser::egress_test
