/*
 * Runs HttpClient against local FakeHttp servers and checks both ends of an exchange: what send or
 * fetch gave back, and what the server recorded. A test registers its routes first, builds a
 * client whose settings trust the fake's CA, sends, and then reads the server's requests or
 * counters. The recorded requests are indexed by the order of sending, so adding or moving a send
 * shifts the later checks. Failures are judged by their stage and by may_have_gone_out, which
 * separates requests that never left from those the server may have acted on.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "fake_http/fake_http.h"
#include "router-client/http_client.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::router::http_methods_test {
namespace {

using testing::FakeHttp;
using testing::FakeReply;
using testing::FakeRequest;

// Trusts the CA of the given fake and leaves all other settings at their defaults, redirects
// included. The redirect tests reach a second fake with settings made from the first, so both must
// be vouched for by the same CA.
HttpSettings trusting(const FakeHttp& fake) {
  HttpSettings s;
  s.connect_timeout = Millis(10000);
  s.read_timeout = Millis(10000);
  s.trusted_roots_pem = fake.ca_pem();
  return s;
}

// A request without a body gives the method and a trailing space, such as "GET ", and the
// comparisons below count on that space.
FakeReply echo(const FakeRequest& r) { return FakeReply::text(200, r.method + " " + r.body); }

// Sends and reads the whole body, with a limit of 1 MiB. The status is stored before the body is
// read, so it is set even when reading fails; when send itself fails it keeps its old value.
Result<std::string, HttpFailure> fetch(HttpClient& client, const HttpRequest& request,
                                       int* status = nullptr) {
  auto response = client.send(request, {});
  if (!response) return Err(std::move(response).error());
  if (status) *status = (*response)->status();
  return read_all(**response, {}, 1u << 20);
}

// Each method reaches the server as itself with its body; every method but
// GET states a length, zero when there is no body.
TEST(HttpClientMethods, EveryMethodWithItsBody) {
  FakeHttp fake;
  struct Case {
    HttpMethod method;
    const char* name;
    std::string body;
  };
  // The order matters: the header checks below use index 0 for GET, 2 for PUT and 4 for DELETE.
  const std::vector<Case> cases = {{HttpMethod::get, "GET", ""},
                                   {HttpMethod::post, "POST", "a=1"},
                                   {HttpMethod::put, "PUT", "{\"x\":2}"},
                                   {HttpMethod::patch, "PATCH", "patch body"},
                                   {HttpMethod::delete_, "DELETE", ""}};
  // All methods share one path, so a request sent with the wrong method is answered by another
  // route and echoes the wrong name.
  for (const auto& c : cases) fake.route(c.name, "/thing", echo);
  HttpClient client(trusting(fake));
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = fake.base_url() + "/thing";
    request.method = c.method;
    request.body = c.body;
    auto body = fetch(client, request);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().text();
    EXPECT_EQ(*body, std::string(c.name) + " " + c.body);
  }
  const auto seen = fake.requests();
  // Equal counts show that each request arrived once, and make the fixed indexes below valid.
  ASSERT_EQ(seen.size(), cases.size());
  EXPECT_EQ(seen[0].header("Content-Length"), nullptr);
  EXPECT_EQ(seen[0].header("Transfer-Encoding"), nullptr);
  // DELETE has no body, yet must say so with a length of zero, while the GET above states neither
  // a length nor an encoding.
  ASSERT_NE(seen[4].header("Content-Length"), nullptr);
  EXPECT_EQ(*seen[4].header("Content-Length"), "0");
  // The PUT body {"x":2} is seven bytes long.
  EXPECT_EQ(*seen[2].header("Content-Length"), "7");
  // The client adds no identity of its own and accepts anything.
  EXPECT_EQ(seen[0].header("User-Agent"), nullptr);
  ASSERT_NE(seen[0].header("Accept"), nullptr);
  EXPECT_EQ(*seen[0].header("Accept"), "*/*");
}

// A body pulled piece by piece: sent chunked when its length is unknown,
// with its length when known; a source that fails stops the request.
class PiecesSource final : public BodySource {
 public:
  // With sized false, size() gives no answer and the client has to send chunks; with fail_at_end
  // true, the end of the pieces is reported as an error instead of as the end of the body.
  PiecesSource(std::vector<std::string> pieces, bool sized, bool fail_at_end)
      : pieces_(std::move(pieces)), sized_(sized), fail_at_end_(fail_at_end) {}
  // Hands out at most the rest of one piece per call, never joining two. With a capacity of 65536,
  // a piece of 100000 bytes comes as 65536 and then 34464. Zero stands for the end of the body, so
  // the pieces must not be empty: an empty one would return zero in the middle.
  Result<size_t, std::string> read(char* out, size_t capacity) override {
    if (next_ == pieces_.size()) {
      // The error comes only after every piece has been handed out, so the request is already
      // under way when it strikes.
      if (fail_at_end_) return Err(std::string("the file went away"));
      return size_t{0};
    }
    std::string& piece = pieces_[next_];
    const size_t n = std::min(capacity, piece.size() - offset_);
    std::copy_n(piece.data() + offset_, n, out);
    offset_ += n;
    // Moving on as soon as a piece is used up keeps offset_ inside the current piece, so the next
    // call has at least one byte to give.
    if (offset_ == piece.size()) {
      ++next_;
      offset_ = 0;
    }
    return n;
  }
  // Counts the whole body whatever has been read so far, since the value is the total length of
  // the request and not what remains.
  std::optional<uint64_t> size() const override {
    if (!sized_) return std::nullopt;
    uint64_t total = 0;
    for (const auto& p : pieces_) total += p.size();
    return total;
  }

 private:
  std::vector<std::string> pieces_;
  // The read position: the piece in hand and the bytes of it already given out. Nothing in this
  // class sets it back to the start, so one source serves one sending.
  size_t next_ = 0;
  size_t offset_ = 0;
  bool sized_;
  bool fail_at_end_;
};

TEST(HttpClientMethods, BodyFromAReader) {
  FakeHttp fake;
  fake.route("PUT", "/upload", echo);
  HttpClient client(trusting(fake));
  // The pieces are 6, 100000 and 5 bytes, 100011 in all; the large middle one can take several
  // reads, which exercises the offset within a piece.
  const std::vector<std::string> pieces = {"first ", std::string(100000, 'm'), " last"};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  for (const bool sized : {false, true}) {
    // A new source for each pass, because the last one has been read to its end. The request holds
    // only a pointer, so the source has to live until the request is done.
    PiecesSource source(pieces, sized, false);
    HttpRequest request;
    request.url = fake.base_url() + "/upload";
    request.method = HttpMethod::put;
    request.body_source = &source;
    auto body = fetch(client, request);
    ASSERT_TRUE(body.ok()) << body.error().text();
    EXPECT_EQ(*body, "PUT " + whole);
  }
  // The unsized pass ran first, so index 0 is the chunked request and index 1 the one with a
  // length.
  const auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_NE(seen[0].header("Transfer-Encoding"), nullptr);
  EXPECT_EQ(*seen[0].header("Transfer-Encoding"), "chunked");
  ASSERT_NE(seen[1].header("Content-Length"), nullptr);
  EXPECT_EQ(*seen[1].header("Content-Length"), std::to_string(whole.size()));

  PiecesSource failing({"part"}, false, true);
  HttpRequest request;
  request.url = fake.base_url() + "/upload";
  request.method = HttpMethod::put;
  request.body_source = &failing;
  auto response = client.send(request, {});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().text(), "the request body could not be read: the file went away");
  // The source gave "part" before it failed, so the client cannot promise that nothing reached the
  // server.
  EXPECT_TRUE(response.error().may_have_gone_out());
}

// The location goes out as given, so callers can test both a path on the same server and a full
// address on another.
FakeReply redirect_to(int status, std::string location) {
  FakeReply reply = FakeReply::text(status, "moved");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// Redirects are followed only as far as the settings allow; the address
// that answered is reported; a credential never goes to another origin.
TEST(HttpClientRedirects, FollowedAsSettingsSayWithoutCarryingCredentials) {
  FakeHttp home;
  FakeHttp other;
  // The chain is /start, then /middle on the same server by a relative location, then /end on the
  // other server by a full address. It crosses one origin boundary, at its last step.
  home.route("GET", "/start", [](const FakeRequest&) { return redirect_to(302, "/middle?x=1"); });
  home.route("GET", "/middle",
             [&](const FakeRequest&) { return redirect_to(307, other.base_url() + "/end"); });
  other.route("GET", "/end", [](const FakeRequest&) { return FakeReply::text(200, "arrived"); });
  // Each /loopN points to the next, from /loop0 to /loop11, which is one more than the client
  // below can ask for with ten redirects.
  for (int n = 0; n < 12; ++n) {
    home.route("GET", "/loop" + std::to_string(n), [n](const FakeRequest&) {
      return redirect_to(301, "/loop" + std::to_string(n + 1));
    });
  }
  HttpRequest request;
  request.url = home.base_url() + "/start";
  request.headers = {{"Authorization", "Bearer secret-token"},
                     {"X-Api-Key", "key"},
                     {"X-Trace", "kept"},
                     {"Cookie", "c=1"}};
  // X-Api-Key is named here as a credential; Authorization and Cookie are not, yet must be held
  // back from the other origin as well. X-Trace shows that ordinary headers still travel.
  request.credential_headers = {"X-Api-Key"};

  // These settings leave max_redirects at its default, so the 302 itself is the answer and /middle
  // is not asked for.
  HttpClient none(trusting(home));
  int status = 0;
  auto first = fetch(none, request, &status);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(status, 302);
  EXPECT_EQ(home.request_count(), 1u);

  HttpSettings follow = trusting(home);
  follow.max_redirects = 10;
  HttpClient client(follow);
  auto response = client.send(request, {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_EQ((*response)->url(), other.base_url() + "/end");
  EXPECT_EQ(*read_all(**response, {}, 1024), "arrived");
  // Three requests: /start from the first client, then /start and /middle from the second. Index 2
  // is therefore the one that followed a redirect within the origin.
  const auto at_home = home.requests();
  ASSERT_EQ(at_home.size(), 3u);
  ASSERT_NE(at_home[2].header("Authorization"), nullptr);  // same origin: kept
  EXPECT_EQ(at_home[2].target, "/middle?x=1");
  const auto away = other.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].header("Authorization"), nullptr);
  EXPECT_EQ(away[0].header("X-Api-Key"), nullptr);
  EXPECT_EQ(away[0].header("Cookie"), nullptr);
  ASSERT_NE(away[0].header("X-Trace"), nullptr);

  // The eleventh redirect is not followed: it is the answer.
  HttpRequest looping;
  looping.url = home.base_url() + "/loop0";
  auto last = client.send(looping, {});
  // Running out of redirects is not a failure. Ten are followed, from /loop0 to /loop10, and the
  // 301 that /loop10 gives is handed back as an ordinary response.
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->status(), 301);
  EXPECT_EQ((*last)->url(), home.base_url() + "/loop10");
}

// After a 303 (or a 302 to a POST) the next request is a GET without the body.
TEST(HttpClientRedirects, SeeOtherAsksWithGet) {
  FakeHttp fake;
  fake.route("POST", "/form", [](const FakeRequest&) { return redirect_to(303, "/done"); });
  fake.route("GET", "/done", echo);
  HttpSettings settings = trusting(fake);
  settings.max_redirects = 10;
  HttpClient client(settings);
  HttpRequest request;
  request.url = fake.base_url() + "/form";
  request.method = HttpMethod::post;
  request.body = "a=1";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto body = fetch(client, request);
  ASSERT_TRUE(body.ok()) << body.error().text();
  // The echo proves both changes at once: the method became GET and nothing follows the space
  // where "a=1" would stand.
  EXPECT_EQ(*body, "GET ");
  // Content-Type described the dropped body, so it must go with it. Index 0 is the POST and index
  // 1 the GET after it.
  EXPECT_EQ(fake.requests()[1].header("Content-Type"), nullptr);
}

// A secret body is sent again after a 307 only to its own origin.
TEST(HttpClientRedirects, SecretBodyStaysWithItsOrigin) {
  FakeHttp home;
  FakeHttp other;
  // A 307 or 308 keeps the method and the body, so following this one would hand the token to the
  // other server.
  home.route("POST", "/token",
             [&](const FakeRequest&) { return redirect_to(307, other.base_url() + "/token"); });
  home.route("POST", "/again", [](const FakeRequest&) { return redirect_to(308, "/token2"); });
  home.route("POST", "/token2", echo);
  other.route("POST", "/token", echo);
  HttpSettings settings = trusting(home);
  settings.max_redirects = 10;
  HttpClient client(settings);
  HttpRequest request;
  request.url = home.base_url() + "/token";
  request.method = HttpMethod::post;
  request.body = "refresh_token=secret";
  request.body_is_secret = true;
  int status = 0;
  // The client stops at the redirect instead of failing: the caller gets the 307 as a normal
  // response and can tell by the status that it was not followed.
  ASSERT_TRUE(fetch(client, request, &status).ok());
  EXPECT_EQ(status, 307);
  EXPECT_EQ(other.request_count(), 0u);
  // The same request, still marked secret, now meets a 308 within its own origin, and the body is
  // sent again in full.
  request.url = home.base_url() + "/again";
  auto same_origin = fetch(client, request, &status);
  ASSERT_TRUE(same_origin.ok());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(*same_origin, "POST refresh_token=secret");
}

// A secret goes only over https or to this computer; otherwise nothing is sent.
TEST(HttpClientCredentials, BearerOnlyOverHttpsOrLoopback) {
  FakeHttp plain(FakeHttp::Options{.tls = false});
  plain.route("GET", "/x", echo);
  HttpClient client(HttpSettings{});
  struct Case {
    std::string url;
    std::vector<HttpHeader> headers;
    bool secret_body;
    bool allowed;
  };
  // The refused hosts are a documentation address and reserved .invalid names, so no real machine
  // is asked even if the check breaks. The cases cover the usual header, another header holding a
  // lower-case "bearer", and a secret body without any header.
  const std::vector<Case> cases = {
      {"http://192.0.2.1:9/x", {{"Authorization", "Bearer t"}}, false, false},
      {"http://example.invalid/x", {{"X-Quenmoor-Authorization", "bearer t"}}, false, false},
      {"http://example.invalid/x", {}, true, false},
      {"http://127.0.0.1:" + std::to_string(plain.port()) + "/x",
       {{"Authorization", "Bearer t"}},
       false,
       true},
      {"http://localhost:" + std::to_string(plain.port()) + "/x",
       {{"Authorization", "Bearer t"}},
       false,
       true},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.headers = c.headers;
    request.method = c.secret_body ? HttpMethod::post : HttpMethod::get;
    request.body = c.secret_body ? "refresh_token=r" : "";
    request.body_is_secret = c.secret_body;
    auto response = client.send(request, {});
    if (c.allowed) {
      EXPECT_TRUE(response.ok()) << c.url << ": " << response.error().text();
    } else {
      ASSERT_FALSE(response.ok()) << c.url;
      // The build stage shows that the refusal comes from looking at the request, not from a
      // connection that failed.
      EXPECT_EQ(response.error().stage, HttpStage::build) << c.url;
      EXPECT_EQ(response.error().message, "a credential is only sent over https");
    }
  }
  EXPECT_EQ(plain.request_count(), 2u);
}

// A trust store that cannot be read fails each request, before anything
// goes out; the program and the other clients go on.
TEST(HttpClientTrust, UnreadableTrustStoreFailsEachRequest) {
  FakeHttp fake;
  fake.route("GET", "/x", echo);
  // Two ways to have no usable trust: here the certificate text cannot be decoded, while the next
  // settings keep a good CA but carry a trust_problem, which must be enough to fail on its own.
  HttpSettings garbage = trusting(fake);
  garbage.trusted_roots_pem =
      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  HttpSettings missing = trusting(fake);
  missing.trust_problem = "the test CA file could not be read";
  for (const auto& settings : {garbage, missing}) {
    HttpClient client(settings);
    HttpRequest request;
    request.url = fake.base_url() + "/x";
    // Sending twice checks that the failure stays with the client and does not pass after the
    // first request.
    for (int i = 0; i < 2; ++i) {
      auto response = client.send(request, {});
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().message, "the secure connection could not be set up");
      EXPECT_FALSE(response.error().may_have_gone_out());
    }
  }
  // No connections at all is stricter than no requests: the client must give up before it even
  // connects.
  EXPECT_EQ(fake.connections(), 0u);
  HttpClient good(trusting(fake));
  HttpRequest request;
  request.url = fake.base_url() + "/x";
  EXPECT_TRUE(fetch(good, request).ok());
}

// "Nothing went out" is told apart from "it may have gone out".
TEST(HttpClientStages, ConnectFailureAgainstDroppedAnswer) {
  // A port nobody listens on: bound, then closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system to pick a free one; getsockname then reads the
  // choice back, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  HttpClient plain_client(HttpSettings{});
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  refused.method = HttpMethod::post;
  auto failed = plain_client.send(refused, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().stage, HttpStage::connect);
  // Without a connection the POST cannot have been acted on, so repeating it could not write
  // twice.
  EXPECT_FALSE(failed.error().may_have_gone_out());

  FakeHttp fake;
  int writes = 0;
  fake.route("POST", "/write", [&](const FakeRequest&) {
    ++writes;
    return FakeReply::text(200, "written");
  });
  // The fault lets the route's handler run and loses only the answer, as the count of writes
  // confirms.
  fake.fault("POST", "/write", testing::Fault{.kind = testing::FaultKind::answer_dropped});
  HttpClient client(trusting(fake));
  HttpRequest request;
  request.url = fake.base_url() + "/write";
  request.method = HttpMethod::post;
  auto dropped = client.send(request, {});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().stage, HttpStage::exchange);
  EXPECT_TRUE(dropped.error().may_have_gone_out());
  // One write although the caller saw a failure: the server did the work, and the client did not
  // repeat the POST by itself.
  EXPECT_EQ(writes, 1);
}

// A request may ask for a connection of its own; otherwise an idle one is reused.
TEST(HttpClientConnections, FreshConnectionOnRequest) {
  FakeHttp fake;
  fake.route("GET", "/x", echo);
  HttpClient client(trusting(fake));
  HttpRequest request;
  request.url = fake.base_url() + "/x";
  ASSERT_TRUE(fetch(client, request).ok());
  ASSERT_TRUE(fetch(client, request).ok());
  // fetch reads each body to its end, which leaves the connection idle and ready for the second
  // request.
  EXPECT_EQ(fake.connections(), 1u);
  // An idle connection is at hand at this point, so the count can reach two only if the flag makes
  // the client pass it over.
  request.fresh_connection = true;
  ASSERT_TRUE(fetch(client, request).ok());
  EXPECT_EQ(fake.connections(), 2u);
}

}  // namespace
}  // namespace qm::router::http_methods_test
