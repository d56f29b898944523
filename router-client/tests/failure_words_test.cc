// What a failed exchange says, over real sockets: the product's words for
// each way a transfer fails, never the HTTP library's own, and a
// certificate refused for its dates (a clock that is wrong on this
// computer) told from one refused for anything else.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "fake_http/fake_http.h"
#include "router-client/http_client.h"

namespace qm::router::failure_words_test {
namespace {

using testing::FakeHttp;
using testing::FakeReply;
using testing::Validity;

constexpr long kDay = 24 * 3600;

// A loopback port no one listens on: bound, then closed.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The failure of one GET of `url`, the body read to its end.
std::optional<HttpFailure> failure_of(const std::string& url, const std::string& trusted) {
  HttpSettings settings;
  settings.connect_timeout = Millis(20000);
  settings.read_timeout = Millis(20000);
  settings.trusted_roots_pem = trusted;
  HttpClient client(settings);
  HttpRequest request;
  request.url = url;
  auto reply = client.send(request, {});
  if (!reply) return std::move(reply).error();
  auto body = read_all(**reply, {}, 1u << 20);
  if (!body) return std::move(body).error();
  return std::nullopt;
}

TEST(HttpFailureWords, EachFailureInTheProductsWords) {
  enum class Server { expired, not_yet_valid, other_authority, cut_off, none };
  const struct {
    const char* name;
    Server server;
    std::string message;
    bool certificate;
    bool dates;
  } cases[] = {
      {"a certificate that ended 400 days ago", Server::expired,
       "the server's certificate could not be checked; the date and time on this computer may "
       "be wrong",
       true, true},
      {"a certificate that starts in 400 days", Server::not_yet_valid,
       "the server's certificate could not be checked; the date and time on this computer may "
       "be wrong",
       true, true},
      {"a certificate from an authority not trusted", Server::other_authority,
       "the server's certificate could not be checked", true, false},
      {"a reply cut short", Server::cut_off, "the connection ended before the whole reply arrived",
       false, false},
      {"no one listening", Server::none, "the server could not be reached", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeHttp> fake;
    FakeHttp::Options options;
    if (c.server == Server::expired) options.validity = Validity{-800 * kDay, -400 * kDay};
    if (c.server == Server::not_yet_valid) options.validity = Validity{400 * kDay, 800 * kDay};
    if (c.server != Server::none) fake.emplace(options);
    std::string url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/x";
    std::string trusted = testing::shared_test_certificates().ca_pem;
    if (fake) {
      fake->route("GET", "/x", [](const auto&) { return FakeReply::text(200, "whole reply"); });
      url = fake->base_url() + "/x";
    }
    if (c.server == Server::other_authority) trusted = testing::make_test_certificates().ca_pem;
    if (c.server == Server::cut_off) {
      fake->route("GET", "/x",
                  [](const auto&) { return FakeReply::text(200, std::string(4000, 'a')); });
      fake->fault("GET", "/x", {.kind = testing::FaultKind::cut_off});
    }
    const auto failure = failure_of(url, trusted);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->text(), c.message);
    EXPECT_EQ(failure->certificate, c.certificate);
    EXPECT_EQ(failure->certificate_dates, c.dates);
    // What the library said stays beside the text, for whoever debugs.
    EXPECT_FALSE(failure->library_detail.empty());
  }
}

}  // namespace
}  // namespace qm::router::failure_words_test
