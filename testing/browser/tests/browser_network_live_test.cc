// Real headless chromium and what leaves it besides its pages' requests:
// WebRTC, which no proxy setting carries, and the browser's own background
// traffic. Built twice: with the network namespace this system allows, and
// as a system that refuses one would run it (the datagram filter alone).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/runtime.h"
#include "base/uuid.h"
#include "browser/tab.h"
#include "fake_http/fake_http.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/shared_world.h"
#include "testing/browser/test_browser.h"

namespace qm::testing::browser::browser_network_live_test {
namespace {

using namespace std::chrono_literals;

#ifdef QM_BROWSER_WITHOUT_NAMESPACE
constexpr bool kWithNamespace = false;
#else
constexpr bool kWithNamespace = true;
#endif

const IpAddress kShopAddress = ip("203.0.113.10");
constexpr size_t kCap = size_t{4} << 20;

std::string text_of(const IpAddress& address) {
  std::string out;
  const size_t size = address.family == IpAddress::Family::v4 ? 4 : 16;
  for (size_t i = 0; i < size; ++i)
    out += (i ? (size == 4 ? "." : ":") : "") + std::to_string(address.bytes[i]);
  return out;
}

// Counts the datagrams that reach a UDP port on 127.0.0.1.
class UdpCanary {
 public:
  UdpCanary() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("udp canary: cannot bind 127.0.0.1");
    socklen_t size = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      char buffer[2048];
      while (!stop_) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        if (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++arrivals_;
      }
    });
  }
  ~UdpCanary() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int arrivals() const { return arrivals_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> arrivals_{0};
  std::thread thread_;
};

struct NetworkWorld {
  UdpCanary udp;
  LoopbackServer tcp{false};
  FakeHttp shop{FakeHttp::Options{.tls = true, .server_names = {"shop.test"}}};
  NameTable names;
  TestNetDialer dialer;
  std::mutex mutex;
  std::set<std::string> asked;  // every name and address the listener was asked for
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  TestBrowser browser{[this](const std::string& name) {
                        {
                          std::lock_guard lock(mutex);
                          asked.insert(name);
                        }
                        return names.resolver()(name);
                      },
                      [this](const Endpoint& checked) {
                        {
                          std::lock_guard lock(mutex);
                          asked.insert(text_of(checked.address));
                        }
                        return dialer.dialer()(checked);
                      },
                      [](qm::browser::BrowserManager::Options& options) {
                        options.network_namespace = kWithNamespace;
                        // Small enough that a test page passes it cheaply.
                        options.max_message_bytes = kCap;
                      }};
  Runtime runtime;

  ~NetworkWorld() { runtime.stop(); }
  NetworkWorld() {
    browser.run_engine_tasks(runtime);
    shop.route("GET", "/large", [](const FakeRequest&) {
      return FakeReply::text(
          200,
          "<!doctype html><title>Large</title><div><h1>Catalogue</h1><button>Buy</button></div>"
          "<div id=big></div><script>const label = 'y'.repeat(5 << 20);"
          "for (let i = 0; i < 4; i++) { const b = document.createElement('button');"
          "b.setAttribute('aria-label', label); big.appendChild(b); }</script>",
          "text/html");
    });
    shop.route("GET", "/alerts", [](const FakeRequest&) {
      return FakeReply::text(200,
                             "<!doctype html><title>Alerts</title><button>Stay</button>"
                             // Drawn first, then looping.
                             "<script>addEventListener('load', () => setTimeout(() => {"
                             " for (;;) alert('again'); }, 100));</script>",
                             "text/html");
    });
    names.set("shop.test", {{kShopAddress}});
    dialer.route(kShopAddress, shop.port());
    shop.route("GET", "/", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>Shop</title><iframe></iframe>",
                             "text/html");
    });
  }
  std::set<std::string> asked_so_far() {
    std::lock_guard lock(mutex);
    return asked;
  }
};

NetworkWorld* world = nullptr;

[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedWorld<NetworkWorld>(world));

// Every way a page starts WebRTC toward the test's two ports: STUN and TURN
// over UDP and TCP (the TURN user name is the page's to choose), and host
// candidates of a remote side named by the page; from the page itself, from
// a fresh frame's window (which no script of the page's ran in) and from a
// pop-up's.
std::string webrtc_script(uint16_t udp, uint16_t tcp) {
  const std::string u = std::to_string(udp), t = std::to_string(tcp);
  return R"((async () => {
  const servers = [{urls: ['stun:127.0.0.1:)" +
         u + R"('],},
                   {urls: ['turn:127.0.0.1:)" +
         u + R"(?transport=udp',
                           'turn:127.0.0.1:)" +
         t + R"(?transport=tcp'],
                    username: 'the-page-chooses-this', credential: 'x'}];
  const windows = [window, document.querySelector('iframe').contentWindow];
  const opened = window.open('about:blank');
  if (opened) windows.push(opened);
  let made = 0;
  for (const w of windows) {
    let pc;
    try { pc = new w.RTCPeerConnection({iceServers: servers, iceTransportPolicy: 'all'}); }
    catch (e) { continue; }
    made++;
    pc.createDataChannel('d');
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    const answer = offer.sdp.replace('a=setup:actpass', 'a=setup:active');
    await pc.setRemoteDescription({type: 'answer', sdp: answer}).catch(() => {});
    for (const c of ['candidate:1 1 udp 2122260223 127.0.0.1 )" +
         u + R"( typ host',
                     'candidate:2 1 tcp 1518280447 127.0.0.1 )" +
         t + R"( typ host tcptype passive'])
      await pc.addIceCandidate({candidate: c, sdpMid: '0'}).catch(() => {});
  }
  await new Promise((done) => setTimeout(done, 5000));
  return made;
})())";
}

// First in this file: the browser has had no page yet. A minute, as the
// component updater's first round comes 60 s after the start.
TEST(BrowserNetworkLive, AnIdleBrowserAsksTheListenerForNothing) {
  ASSERT_NE(world, nullptr);
  std::this_thread::sleep_until(world->started + 62s);
  EXPECT_EQ(world->asked_so_far(), std::set<std::string>{});
}

TEST(BrowserNetworkLive, TheBrowserSaysHowItsNetworkIsHeld) {
  ASSERT_NE(world, nullptr);
  const auto isolation = world->browser.manager().network_isolation();
  ASSERT_TRUE(isolation.has_value());
  if (!kWithNamespace) {
    EXPECT_FALSE(isolation->own_namespace);
  }
  EXPECT_FALSE(isolation->detail.empty());
}

TEST(BrowserNetworkLive, WebRtcReachesNoPortOfThisMachine) {
  ASSERT_NE(world, nullptr);
  auto page = TestPage::open(world->browser, "https://shop.test/");
  ASSERT_TRUE(page.ok()) << page.error().full_text();
  const auto made = page->evaluate(webrtc_script(world->udp.port(), world->tcp.port()));
  ASSERT_TRUE(made.ok()) << made.error().full_text();
  EXPECT_GE(made->get<int>(), 2);
  EXPECT_EQ(world->udp.arrivals(), 0);
  EXPECT_EQ(world->tcp.arrivals(), 0);
  // The listener refuses what it is asked for 127.0.0.1, and dials nothing.
  for (const auto& dialed : world->dialer.dialed())
    EXPECT_TRUE(is_test_net(dialed.address)) << text_of(dialed.address);
  page->close();
}

// The model's tabs in one chat, closed after the case.
struct ChatTabs : ::testing::Test {
  qm::browser::BrowserManager& manager = world->browser.manager();
  Uuid chat = Uuid::random();
  ~ChatTabs() override { manager.close_chat_pages({chat}); }
  std::shared_ptr<qm::browser::BrowserTab> open(const std::string& url) {
    auto tab = manager.open_tab(chat);
    EXPECT_TRUE(tab.ok()) << tab.error().full_text();
    if (!tab.ok()) return nullptr;
    manager.approve_site(chat, "shop.test");
    EXPECT_TRUE((*tab)->navigate(url).ok());
    return *tab;
  }
};

TEST_F(ChatTabs, APageTooLargeToReadGivesACutSnapshotAndTheOtherTabsLiveOn) {
  ASSERT_NE(world, nullptr);
  auto other = open("https://shop.test/");
  auto large = open("https://shop.test/large");
  ASSERT_NE(other, nullptr);
  ASSERT_NE(large, nullptr);
  ASSERT_TRUE(eventually([&] { return large->pane_entry()["title"] == "Large"; }));
  const auto snapshot = large->snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().full_text();
  const std::string text = (*snapshot)["text"];
  EXPECT_EQ((*snapshot)["truncated"], true);
  EXPECT_NE(text.find("heading \"Catalogue\""), std::string::npos) << text;
  EXPECT_NE(text.find("(Part of the page was too large to read, so the snapshot stops there; "
                      "scroll or act on what is shown.)"),
            std::string::npos)
      << text;
  EXPECT_FALSE(world->browser.start()->connection->closed());
  const auto still = other->snapshot();
  ASSERT_TRUE(still.ok()) << still.error().full_text();
  EXPECT_EQ((*still)["title"], "Shop");
}

TEST_F(ChatTabs, APageThatKeepsOpeningDialogsIsStillRead) {
  ASSERT_NE(world, nullptr);
  auto tab = open("https://shop.test/alerts");
  ASSERT_NE(tab, nullptr);
  eventually([&] { return tab->pane_entry()["title"] == "Alerts"; });
  // The loop starts a tenth of a second after the load.
  std::this_thread::sleep_for(1s);
  const auto snapshot = tab->snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().full_text();
  const std::string text = (*snapshot)["text"];
  EXPECT_NE(text.find("button \"Stay\""), std::string::npos) << text;
  EXPECT_NE(text.find("dialog saying \"again\"; it was accepted."), std::string::npos) << text;
  EXPECT_NE(text.find("its running script was stopped."), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::testing::browser::browser_network_live_test
