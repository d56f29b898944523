// A recorded stream of a tab's protocol events (request starts and ends,
// extra response information, main-frame navigations, screencast frames)
// read and handled by the tab's event code, against reading the same
// message texts alone: what keeping the tab's record in step costs beyond
// parsing what the browser sends.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "browser/cdp_message.h"
#include "browser/manager.h"

namespace {

// Both benchmarks multiply their iterations by this count for the item rate, so the stream must
// hold exactly this many texts.
constexpr size_t kEvents = 100'000;

// Each round adds a request's start, extra information and end. Every tenth round adds a
// navigation and every fourth a screencast frame, so twenty rounds give 60 + 2 + 5 = 67 texts.
std::vector<std::string> recorded_stream() {
  std::vector<std::string> texts;
  texts.reserve(kEvents);
  // The session here and the frame id T1 below match the "S1" and "T1" that BM_HandleEvent gives
  // its tab; change them together.
  const std::string session = "\"sessionId\":\"S1\"";
  for (size_t i = 0; texts.size() < kEvents; ++i) {
    const std::string id = "\"R" + std::to_string(i) + "\"";
    texts.push_back("{\"method\":\"Network.requestWillBeSent\",\"params\":{\"requestId\":" + id +
                    ",\"type\":\"Image\",\"frameId\":\"T1\",\"hasUserGesture\":false,"
                    "\"initiator\":{\"type\":\"parser\"},\"request\":{\"url\":\"https://"
                    "shop.example.com/img/" +
                    std::to_string(i) +
                    ".png\",\"method\":\"GET\",\"headers\":{\"Accept\":"
                    "\"image/avif,image/webp\"}}}," +
                    session + "}");
    texts.push_back(
        "{\"method\":\"Network.responseReceivedExtraInfo\",\"params\":{\"requestId\":" + id +
        ",\"resourceIPAddressSpace\":\"Public\",\"statusCode\":200,\"headers\":{}}," + session +
        "}");
    texts.push_back("{\"method\":\"Network.loadingFinished\",\"params\":{\"requestId\":" + id +
                    ",\"encodedDataLength\":5120}," + session + "}");
    if (i % 10 == 0)
      texts.push_back(
          "{\"method\":\"Page.frameNavigated\",\"params\":{\"frame\":{\"id\":\"T1\","
          "\"url\":\"https://shop.example.com/p" +
          std::to_string(i) + "\",\"urlFragment\":\"\"}}," + session + "}");
    // The numeric sessionId inside params belongs to the screencast frame; the protocol session is
    // the outer one appended at the end.
    if (i % 4 == 0)
      texts.push_back(
          "{\"method\":\"Page.screencastFrame\",\"params\":{\"sessionId\":" + std::to_string(i) +
          ",\"data\":\"" + std::string(2048, 'Q') +
          "\",\"metadata\":{\"deviceWidth\":1280,\"deviceHeight\":800}}," + session + "}");
  }
  // The size is checked only between rounds, so the last round can overshoot. Here round 29,850
  // takes the count from 99,998 to 100,002, and the cut drops that request's end and its
  // navigation.
  texts.resize(kEvents);
  return texts;
}

// Built once, on the first call, then shared, so both benchmarks read identical texts.
const std::vector<std::string>& stream() {
  static const std::vector<std::string> texts = recorded_stream();
  return texts;
}

// No text in the stream has a top-level id, so none is a reply to a call; the callback answers
// false for any number.
qm::browser::cdp::Incoming parse(const std::string& text) {
  return qm::browser::cdp::read_message(text, [](uint64_t) { return false; });
}

void BM_ParseAnchor(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : stream()) {
      auto incoming = parse(text);
      benchmark::DoNotOptimize(incoming);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

void BM_HandleEvent(benchmark::State& state) {
  // A live connection whose far end only drains what the tab sends.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  // Ends when recv returns zero or an error, which the shutdown below brings about.
  std::thread drain([fd = pair[1]] {
    char buffer[65536];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  });
  {
    qm::browser::BrowserManager manager;
    // Both descriptors refer to the same end of the pair; this function itself closes only the
    // other end.
    auto connection = std::make_shared<qm::browser::CdpConnection>(::dup(pair[0]), pair[0],
                                                                   qm::browser::steady_cdp_clock());
    const qm::Uuid chat = qm::Uuid::random();
    auto tab = std::make_shared<qm::browser::BrowserTab>(manager, "t1", "T1", "S1", connection,
                                                         chat, 1, std::nullopt);
    // One tab serves all iterations, so its state carries over and the same request ids come round
    // again.
    for (auto _ : state) {
      for (const auto& text : stream()) {
        auto incoming = parse(text);
        if (auto* event = std::get_if<qm::browser::cdp::Event>(&incoming))
          tab->handle_event(*event);
      }
    }
    connection->close();
  }
  ::shutdown(pair[1], SHUT_RDWR);
  // Joining before the close keeps the descriptor valid while the thread may still be reading from
  // it.
  drain.join();
  ::close(pair[1]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}

BENCHMARK(BM_ParseAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandleEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // UseRealTime adds the "/real_time" suffix to the registered names, so these strings must change
  // with the registrations.
  return qm::bench::run_with_ratio(argc, argv, "BM_HandleEvent/real_time",
                                   "BM_ParseAnchor/real_time", 1.5);
}
