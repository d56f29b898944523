// The second listener of a sign-in whose redirect names "localhost": on ::1
// at the first one's port, or, when ::1 cannot be bound there, none and
// 127.0.0.1 alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connectors_common/loopback.h"

namespace qm::connectors::dual_listener_test {
namespace {

// A listener of the test's own on ::1 at `port`, or -1 when ::1 is missing.
int hold_ipv6_port(uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int only_v6 = 1;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only_v6, sizeof only_v6);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in6 addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin6_port);
}

TEST(LoopbackIpv6, TheSecondListenerSharesThePortOrIsLeftOut) {
  auto loopback = bind_loopback();
  ASSERT_TRUE(loopback.ok()) << loopback.error().text();
  const int probe = hold_ipv6_port(0);
  if (probe < 0) {
    GTEST_SKIP() << "no ::1 here";
  }
  ::close(probe);

  ASSERT_TRUE(add_ipv6_loopback_listener(*loopback));
  ASSERT_EQ(loopback->listeners.size(), 2u);
  EXPECT_EQ(bound_port(loopback->listeners[1].get()), loopback->port);

  // ::1 taken at the port: 127.0.0.1 alone, nothing reported.
  auto other = bind_loopback();
  ASSERT_TRUE(other.ok());
  const int held = hold_ipv6_port(other->port);
  ASSERT_GE(held, 0);
  EXPECT_FALSE(add_ipv6_loopback_listener(*other));
  EXPECT_EQ(other->listeners.size(), 1u);
  ::close(held);
}

}  // namespace
}  // namespace qm::connectors::dual_listener_test
