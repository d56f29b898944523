// Bulk transfer through the browser's egress listener against a direct TCP
// connection to the same sink on 127.0.0.1: what the one door out costs a
// page's downloads and uploads. The sink reads a fixed number of bytes and
// answers one, so both paths carry exactly the same traffic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "browser/egress.h"
#include "testing/browser/egress_doubles.h"

namespace {

// Times a fixed upload to one local sink over two routes, a direct connection and one through an
// EgressListener. An iteration opens a new connection, sends kTransfer bytes and waits for the
// sink's single byte, so connecting, and for the listener its handshake, is part of the time. Both
// benchmarks share the sink, which is created on first use.
constexpr size_t kTransfer = 64u << 20;
constexpr size_t kChunk = 64u << 10;

int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has gone into
    // an error return; without it SIGPIPE would end the process.
    const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool read_exactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Takes kTransfer bytes from each connection, then answers one byte.
void take_transfer(int client) {
  std::vector<char> buffer(kChunk);
  size_t left = kTransfer;
  while (left > 0) {
    const ssize_t got = ::recv(client, buffer.data(), std::min(left, buffer.size()), 0);
    if (got <= 0) break;
    left -= static_cast<size_t>(got);
  }
  if (left == 0) send_all(client, "k", 1);
}

qm::testing::browser::LoopbackServer& sink() {
  static auto* s = new qm::testing::browser::LoopbackServer(
      qm::testing::browser::LoopbackServer::Handler(take_transfer));
  return *s;
}

// Sends the whole transfer on `fd` and waits for the sink's answer.
bool transfer(int fd) {
  static const std::vector<char> chunk(kChunk, 'x');
  // kTransfer must be a multiple of kChunk: 64 MiB in 64 KiB pieces is 1,024 sends. With a
  // remainder the last piece would run past the count the sink reads.
  for (size_t sent = 0; sent < kTransfer; sent += kChunk)
    if (!send_all(fd, chunk.data(), kChunk)) return false;
  char answer = 0;
  // Waiting for the answer makes the time include the sink's reading; send returns once the kernel
  // has the bytes.
  return read_exactly(fd, &answer, 1) && answer == 'k';
}

void BM_DirectAnchor(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = dial(sink().port());
    if (fd < 0 || !transfer(fd)) {
      state.SkipWithError("the direct transfer failed");
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_ThroughListener(benchmark::State& state) {
  qm::testing::browser::NameTable names;
  names.set("sink.test", {{qm::testing::browser::ip("203.0.113.1")}});
  qm::testing::browser::TestNetDialer dialer(sink().port());
  qm::browser::EgressListener listener(names.resolver(), dialer.dialer());
  const auto port = listener.start();
  if (!port.ok()) {
    state.SkipWithError("the listener did not start");
    return;
  }
  const std::string name = "sink.test";
  // A SOCKS5 greeting and connect request, sent together without waiting for the first answer. The
  // name follows its own length, 9 here, which must fit in one byte, and the port comes last, high
  // byte first: 0x01BB is 443.
  std::string request = {5, 1, 0, 5, 1, 0, 3, static_cast<char>(name.size())};
  request += name;
  request += {0x01, static_cast<char>(0xBB)};
  for (auto _ : state) {
    const int fd = dial(*port);
    char greeting[2], reply[10];
    // Both answers must be read in full, 2 and 10 bytes, before the transfer, or their remains
    // would be taken for the sink's answer. A failed step skips the ones after it.
    const bool ok = fd >= 0 && send_all(fd, request.data(), request.size()) &&
                    read_exactly(fd, greeting, 2) && read_exactly(fd, reply, 10) && reply[1] == 0 &&
                    transfer(fd);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("the transfer through the listener failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  listener.stop();
}

// Real time counts the work of the other threads and the waiting, which this thread's CPU time
// would leave out. It also adds /real_time to the reported name, which the lookup in main must
// repeat.
BENCHMARK(BM_DirectAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughListener)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The direct time is divided by the listener's, so 40 ms against 50 ms prints 0.80x, just within
// the aim.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput is the inverse of the time a transfer takes.
  if (const auto ratio =
          reporter.time_ratio("BM_DirectAnchor/real_time", "BM_ThroughListener/real_time"))
    std::printf("throughput through the listener / direct = %.2fx (aim: 0.8x or better)\n", *ratio);
  return 0;
}
