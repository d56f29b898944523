/*
 * Runs the connectors' HTTP clients, body readers and error wording against FakeHttp, a fake
 * server that can be told to misbehave. Most tests follow one path: set a route or a fault, send a
 * request built by get, read the reply with read_all, read_limited_body or read_error_text, then
 * check the text or the flags. The process-wide clients are made once, so their trust must be
 * configured before the first use. The other tests build clients of their own from settings, with
 * short limits where a time-out is wanted.
 */
#include "connectors_common/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "fake_http/fake_http.h"

namespace qm::connectors::http_test {
namespace {

using qm::testing::FakeHttp;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::Fault;
using qm::testing::FaultKind;
using router::HttpClient;
using router::HttpMethod;
using router::HttpRequest;
using router::HttpStage;

// Carries the test authority's PEM text itself, so a client built from it needs neither the
// environment variable nor a file.
ConnectorTrust fake_trust() {
  return ConnectorTrust{qm::testing::shared_test_certificates().ca_pem, {}};
}

// The process-wide clients trust the fakes' authority: set before the
// first of them is made in this process (later calls change nothing).
void trust_fakes() { configure_connector_trust(fake_trust()); }

// The method stays at its default, which the GET routes rely on; the write test changes it
// afterwards.
HttpRequest get(const FakeHttp& fake, const std::string& path) {
  HttpRequest request;
  request.url = fake.base_url() + path;
  return request;
}

// A file of the test's own, removed when it goes.
struct TempFile {
  std::filesystem::path path;
  explicit TempFile(const std::string& contents) {
    // mkstemp writes the chosen name into this array, so it must be writable, and path can be
    // taken only after the call.
    char name[] = "/tmp/qm-trust-XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    ::close(fd);
    // The stream is a temporary, so the contents are flushed and the file closed by the end of
    // this statement, before a client can read it.
    std::ofstream(path, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path); }
};

// Sixteen threads share the process-wide client. The first four also meet at /together; then each
// thread sends ten requests to /each and expects its own path back, so a reply handed to the wrong
// thread shows up as a missing count.
TEST(ConnectorHttp, ClientsAreMadeOnceAndServeManyThreadsAtOnce) {
  trust_fakes();
  FakeHttp fake;
  // Each request is held until four are in flight together, so the fake's
  // record shows the client never serialises them.
  constexpr size_t kAtOnce = 4;
  std::mutex mu;
  std::condition_variable all_in;
  size_t arrived = 0;
  fake.route("GET", "/together", [&](const FakeRequest& r) {
    std::unique_lock lock(mu);
    ++arrived;
    all_in.notify_all();
    // Waiting releases the lock, which lets the other handlers in. The fourth arrival frees them
    // all; the 20 seconds only keep a client that serialises its requests from hanging the test.
    all_in.wait_for(lock, std::chrono::seconds(20), [&] { return arrived >= kAtOnce; });
    return FakeReply::text(200, "in flight " + std::to_string(r.in_flight));
  });
  fake.route("GET", "/each", [](const FakeRequest& r) { return FakeReply::text(200, r.target); });
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<HttpClient*> seen(16);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      seen[t] = &http_client();
      EXPECT_EQ(&transfer_client().client, &transfer_client().client);
      if (t < kAtOnce) {
        auto response = http_client().send(get(fake, "/together"), {});
        if (response && (*response)->status() == 200) ++good;
      }
      for (int i = 0; i < 10; ++i) {
        const std::string path = "/each?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        auto response = http_client().send(get(fake, path), {});
        if (!response) continue;
        auto body = router::read_all(**response, {}, 1024);
        if (body && *body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto* client : seen) EXPECT_EQ(client, seen[0]);
  EXPECT_NE(&transfer_client().client, seen[0]);
  EXPECT_EQ(transfer_client().connect_timeout, Millis(15000));
  EXPECT_EQ(transfer_client().read_timeout, Millis(60000));
  // Four held requests plus 16 threads times 10 make 164. Failures inside the threads are not
  // reported there; they show as a shortfall in this sum.
  EXPECT_EQ(good.load(), static_cast<int>(kAtOnce + seen.size() * 10));
  EXPECT_GE(fake.most_in_flight(), kAtOnce);
  // Too late to change what the clients trust.
  EXPECT_FALSE(configure_connector_trust({}));
}

// The variable names a good file in both rounds, so the harness flag alone decides whether the
// test authority is trusted.
TEST(ConnectorHttp, TestCaFileOnlyWithTheTestSwitch) {
  FakeHttp fake;
  fake.route("GET", "/x", [](const FakeRequest&) { return FakeReply::text(200, "ok"); });
  TempFile ca(fake.ca_pem());
  for (const bool harness : {true, false}) {
    setenv(kTestCaFileVar, ca.path.c_str(), 1);
    const ConnectorTrust trust = connector_trust_from_environment(harness);
    // Reading the environment also removes the variable, with or without the switch, which is why
    // each round sets it again.
    EXPECT_EQ(std::getenv(kTestCaFileVar), nullptr);
    HttpClient client(api_client_settings(trust));
    auto response = client.send(get(fake, "/x"), {});
    if (harness) {
      ASSERT_TRUE(response.ok()) << response.error().text();
      EXPECT_EQ((*response)->status(), 200);
    } else {
      // The system's roots do not know the test authority.
      ASSERT_FALSE(response.ok());
      // The certificate is refused while the secure connection is being set up, before a request
      // is sent, so the failure belongs to the connect stage.
      EXPECT_EQ(response.error().stage, HttpStage::connect);
    }
  }
}

// A trust file that cannot be used: every request fails with a request
// error before anything goes out, and the program goes on.
TEST(ConnectorHttp, BadTrustStoreGivesARequestError) {
  FakeHttp fake;
  fake.route("GET", "/x", [](const FakeRequest&) { return FakeReply::text(200, "ok"); });
  TempFile empty("");
  TempFile not_pem("just some text\n");
  TempFile huge(std::string(kMaxTrustFile + 1, 'c'));
  TempFile broken("-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  // In order: a missing file, an empty one, text without a PEM block, one byte more than
  // kMaxTrustFile, a PEM block whose body is not base64, and a directory.
  const std::vector<std::string> paths = {
      "/nonexistent/qm-ca.pem", empty.path, not_pem.path, huge.path, broken.path, "/tmp"};
  for (const auto& path : paths) {
    setenv(kTestCaFileVar, path.c_str(), 1);
    // Loading a bad file does not fail here. The trouble travels inside the trust value and comes
    // out when the client built from it sends.
    const ConnectorTrust trust = connector_trust_from_environment(true);
    HttpClient client(api_client_settings(trust));
    auto response = client.send(get(fake, "/x"), {});
    ASSERT_FALSE(response.ok()) << path;
    EXPECT_EQ(response.error().message, "the secure connection could not be set up") << path;
    EXPECT_FALSE(response.error().may_have_gone_out());
  }
  // Zero connections, not merely zero requests: the failure comes before the fake is even dialled.
  EXPECT_EQ(fake.connections(), 0u);
}

// Allows ten seconds to connect and the given silence between bytes. The total limit keeps its
// default of 600,000 ms, far beyond what these cases take.
HttpClient short_transfer_client(Millis silence) {
  return HttpClient(transfer_client_settings(fake_trust(), {Millis(10000), silence}));
}

// The body reader's limit holds on every piece, whatever the head says;
// a stalled download is worded for the user.
TEST(LimitedBody, LimitsAndSilence) {
  constexpr size_t kLimit = 3u << 20;  // past what the client holds unread before pausing
  struct Case {
    const char* name;
    Fault fault;
    Millis silence;
    size_t limit;
    const char* error;       // nullptr: the body comes whole
    bool whole_text = true;  // the error's whole text, else how it begins
  };
  // The sentence names 20 MB whatever limit the reader is given, so cases limited to 3 MiB or to
  // 40 bytes expect it too.
  const char* kTooLarge = "the file is larger than the 20 MB limit";
  // The limit is inclusive: 3,145,728 bytes pass and 3,145,729 fail, announced or not. The lying
  // head claims 10 bytes while 9,437,184 are sent, so a reader that believed the head would miss
  // the excess.
  const std::vector<Case> cases = {
      {"exactly the limit, announced", Fault{.kind = FaultKind::huge, .bytes = kLimit},
       Millis(10000), kLimit, nullptr},
      {"exactly the limit, unannounced",
       Fault{.kind = FaultKind::huge, .bytes = kLimit, .announce_length = false}, Millis(10000),
       kLimit, nullptr},
      {"one over, announced", Fault{.kind = FaultKind::huge, .bytes = kLimit + 1}, Millis(10000),
       kLimit, kTooLarge},
      {"one over, unannounced",
       Fault{.kind = FaultKind::huge, .bytes = kLimit + 1, .announce_length = false}, Millis(10000),
       kLimit, kTooLarge},
      {"a length that lies",
       Fault{.kind = FaultKind::huge, .bytes = 3 * kLimit, .claimed_length = 10}, Millis(10000),
       kLimit, kTooLarge},
      {"head then silence", Fault{.kind = FaultKind::endless, .interval = Millis(3600000)},
       Millis(300), kLimit, kDownloadWentQuiet},
      // Bytes keep coming inside the silence limit: only the size stops it.
      {"a trickle", Fault{.kind = FaultKind::endless, .interval = Millis(20)}, Millis(2000), 40,
       kTooLarge},
      // Broken off: the client's own sentence for it, not the stalled-download one.
      {"cut off", Fault{.kind = FaultKind::cut_off}, Millis(10000), kLimit,
       "the connection ended before the whole reply arrived", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake;
    fake.fault("GET", "/file", c.fault);
    // The silence limit belongs to the client and the size limit to the reader, so a case has to
    // set both to decide which one strikes first.
    HttpClient client = short_transfer_client(c.silence);
    auto response = client.send(get(fake, "/file"), {});
    // The head arrives in every case, so send succeeds and the fault shows only while the body is
    // read.
    ASSERT_TRUE(response.ok()) << response.error().text();
    auto body = read_limited_body(**response, c.limit, file_too_large_error());
    if (!c.error) {
      ASSERT_TRUE(body.ok()) << body.error().text();
      EXPECT_EQ(body->size(), c.limit);
    } else {
      ASSERT_FALSE(body.ok());
      if (c.whole_text) {
        EXPECT_EQ(body.error().text(), c.error);
      } else {
        EXPECT_TRUE(body.error().text().starts_with(c.error)) << body.error().text();
      }
    }
  }
  // The comparisons above use the constant itself and would follow a changed wording unnoticed;
  // this fails when its length changes.
  EXPECT_EQ(std::string(kDownloadWentQuiet).size(), 73u);
}

// download_error knows a time-out by its flag or by the text of a cause, and gives both the same
// sentence. Other failures keep their own message.
TEST(LimitedBody, DownloadErrorWordsEveryTimeOut) {
  HttpFailure silence{
      .stage = HttpStage::exchange, .timed_out = true, .message = "the request timed out"};
  // timed_out is not set here. The only sign is the second cause, so looking at the message or at
  // the first cause alone would miss it.
  HttpFailure deep{.message = "a failure",
                   .causes = {"below", "Connection timed out after 15000 ms"}};
  HttpFailure refused{.stage = HttpStage::connect, .message = "Couldn't connect to server"};
  HttpFailure cancelled{
      .timed_out = false, .cancelled = true, .message = "the request was cancelled"};
  EXPECT_EQ(download_error(silence).text(), kDownloadWentQuiet);
  EXPECT_EQ(download_error(deep).text(), kDownloadWentQuiet);
  EXPECT_EQ(download_error(refused).text(), "Couldn't connect to server");
  EXPECT_EQ(download_error(cancelled).text(), "the request was cancelled");
}

// A download that trickles in, a byte well within every silence limit, ends
// at the transfer client's whole limit.
TEST(LimitedBody, ATrickleEndsAtTheWholeLimit) {
  FakeHttp fake;
  fake.fault("GET", "/file", Fault{.kind = FaultKind::endless, .interval = Millis(20)});
  // A byte every 20 ms stays well inside the 2000 ms of silence allowed, so the 1500 ms total
  // limit is what has to end this download.
  HttpClient client(
      transfer_client_settings(fake_trust(), {Millis(10000), Millis(2000), Millis(1500)}));
  const auto started = std::chrono::steady_clock::now();
  auto response = client.send(get(fake, "/file"), {});
  ASSERT_TRUE(response.ok()) << response.error().text();
  // A safety limit far off, so that a client without the limit fails the
  // test instead of hanging it.
  CancellationSource give_up;
  // The read runs on a second thread so that this one can watch the time and cancel. The lambda
  // borrows response and give_up, so both must outlive the read.
  auto reading = std::async(std::launch::async, [&] {
    return read_limited_body(**response, 20u << 20, file_too_large_error(), give_up.token());
  });
  if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    give_up.cancel();
    ADD_FAILURE() << "the download was still running after a minute";
  }
  auto body = reading.get();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().text(), kDownloadWentQuiet);
  // The end is due after about 1.5 seconds; the wide bound leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // The default of ten minutes is checked only as a value, since the download above ran with a
  // shorter one.
  EXPECT_EQ(TransferLimits{}.total_timeout, Millis(600000));
}

// The text of a failed reply: bounded in size and in time, never an error.
TEST(LimitedBody, ErrorText) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string body;  // the route's own reply when no fault
    // The time read_error_text may spend, separate from the client's own limits.
    Millis limit;
    std::function<void(const std::string&)> check;
  };
  // The last two bytes are one character. After kMaxErrorText - 1 letters only its first byte
  // fits, and that lone byte becomes U+FFFD. The replacement takes three bytes, so the resulting
  // text is two bytes longer than kMaxErrorText.
  const std::string cut_at_mark = std::string(kMaxErrorText - 1, 'a') + "\xC3\xA9";
  const std::vector<Case> cases = {
      {"100,000 bytes", Fault{.kind = FaultKind::huge, .bytes = 100000}, "", Millis(10000),
       [](const std::string& text) { EXPECT_EQ(text, std::string(kMaxErrorText, 'h')); }},
      {"endless", Fault{.kind = FaultKind::endless, .interval = Millis(10)}, "", Millis(300),
       [](const std::string& text) {
         // Time runs out before the size limit is reached. What has arrived by then is returned as
         // ordinary text, and it may hold nothing but the fake's filler.
         EXPECT_LT(text.size(), kMaxErrorText);
         EXPECT_EQ(text.find_first_not_of('x'), std::string::npos);
       }},
      {"not UTF-8", std::nullopt, "bad \xFF\xFE end", Millis(10000),
       [](const std::string& text) { EXPECT_EQ(text, "bad \xEF\xBF\xBD\xEF\xBF\xBD end"); }},
      {"a character cut at the mark", std::nullopt, cut_at_mark, Millis(10000),
       [](const std::string& text) {
         EXPECT_EQ(text, std::string(kMaxErrorText - 1, 'a') + "\xEF\xBF\xBD");
       }},
      {"broken off", Fault{.kind = FaultKind::cut_off}, std::string(4000, 'b'), Millis(10000),
       [](const std::string& text) { EXPECT_EQ(text, std::string(2000, 'b')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp fake;
    // The route is set even when a fault will act, because cut_off breaks off the route's own
    // reply: of 4,000 bytes the first 2,000 arrive, and those are kept.
    fake.route("GET", "/fail",
               [body = c.body](const FakeRequest&) { return FakeReply::text(500, body); });
    if (c.fault) fake.fault("GET", "/fail", *c.fault);
    HttpClient client = short_transfer_client(Millis(10000));
    auto response = client.send(get(fake, "/fail"), {});
    // A 500 is still a reply, so send succeeds and the status does not turn it into a failure.
    ASSERT_TRUE(response.ok()) << response.error().text();
    c.check(read_error_text(**response, c.limit));
  }
}

// Each fault of the fakes' core, through the real client, gives what the
// client makes of it.
TEST(FakeHttpFaults, EachFaultThroughTheRealClient) {
  FakeHttp fake;
  // Counts how often the handler ran, which may differ from how many answers the client received.
  int writes = 0;
  fake.route("GET", "/r", [](const FakeRequest&) { return FakeReply::json(Json{{"ok", true}}); });
  fake.route("POST", "/w", [&](const FakeRequest&) {
    ++writes;
    return FakeReply::json(Json{{"written", true}});
  });
  HttpClient client(api_client_settings(fake_trust(), Millis(10000)));
  // A request that got no reply gives -1, which matches none of the statuses expected below.
  auto status_of = [&](HttpRequest request) {
    auto response = client.send(request, {});
    return response ? (*response)->status() : -1;
  };

  fake.fault("GET", "/r", Fault{.kind = FaultKind::too_many_requests, .retry_after = 7});
  {
    auto response = client.send(get(fake, "/r"), {});
    ASSERT_TRUE(response.ok());
    EXPECT_EQ((*response)->status(), 429);
    ASSERT_NE((*response)->headers().first("Retry-After"), nullptr);
    EXPECT_EQ(*(*response)->headers().first("Retry-After"), "7");
  }
  EXPECT_EQ(status_of(get(fake, "/r")), 200);  // the fault was for one request

  // The refusal depends on the token sent: the same route answers 200 as soon as the header
  // carries another one.
  fake.expire_token("old-token");
  HttpRequest with_old = get(fake, "/r");
  with_old.headers = {{"Authorization", "Bearer old-token"}};
  EXPECT_EQ(status_of(with_old), 401);
  with_old.headers = {{"Authorization", "Bearer new-token"}};
  EXPECT_EQ(status_of(with_old), 200);

  for (int status : {500, 502, 503}) {
    fake.fault("GET", "/r", Fault{.kind = FaultKind::server_error, .status = status});
    EXPECT_EQ(status_of(get(fake, "/r")), status);
  }

  // The head comes through, so send succeeds. The break appears while the body is read, and it
  // must not be taken for a time-out.
  fake.fault("GET", "/r", Fault{.kind = FaultKind::cut_off});
  {
    auto response = client.send(get(fake, "/r"), {});
    ASSERT_TRUE(response.ok());
    auto body = router::read_all(**response, {}, 1024);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().stage, HttpStage::exchange);
    EXPECT_FALSE(body.error().timed_out);
  }

  // The transfer itself succeeds and only the content is bad. With exceptions turned off, parse
  // returns a discarded value instead of throwing.
  fake.fault("GET", "/r", Fault{.kind = FaultKind::malformed_json});
  {
    auto response = client.send(get(fake, "/r"), {});
    ASSERT_TRUE(response.ok());
    auto body = router::read_all(**response, {}, 1024);
    ASSERT_TRUE(body.ok());
    EXPECT_TRUE(Json::parse(*body, nullptr, false).is_discarded());
  }

  // 64 MiB are offered against a limit of 1 MiB. The too_large flag lets a caller recognise this
  // case without comparing texts.
  fake.fault("GET", "/r", Fault{.kind = FaultKind::huge, .bytes = 64u << 20});
  {
    auto response = client.send(get(fake, "/r"), {});
    ASSERT_TRUE(response.ok());
    auto body = read_limited_body(**response, 1u << 20, file_too_large_error());
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().too_large);
  }

  // A late head is no error by itself: 50 ms is far inside this client's 10,000 ms.
  fake.fault("GET", "/r", Fault{.kind = FaultKind::delay_head, .delay = Millis(50)});
  EXPECT_EQ(status_of(get(fake, "/r")), 200);

  // A write that must not happen twice goes on a connection of its own: on
  // a reused one, libcurl would send it again by itself once the
  // connection closed without an answer.
  HttpRequest write = get(fake, "/w");
  write.method = HttpMethod::post;
  write.body = "{}";
  write.fresh_connection = true;
  fake.fault("POST", "/w", Fault{.kind = FaultKind::answer_dropped});
  {
    auto response = client.send(write, {});
    ASSERT_FALSE(response.ok());
    // Without an answer the client cannot tell whether the server acted, so it has to report that
    // the request may have gone out. A caller that simply repeated it could write twice.
    EXPECT_TRUE(response.error().may_have_gone_out());
  }
  EXPECT_EQ(writes, 1);  // applied, though its answer never came
  // The fault was used up by the first attempt, so the same request now reaches the handler a
  // second time and its answer arrives.
  EXPECT_EQ(status_of(write), 200);
  EXPECT_EQ(writes, 2);

  // A body that never ends runs into the API client's limit for the whole
  // exchange (injected), and so does a head that comes too late.
  HttpClient quick(api_client_settings(fake_trust(), Millis(300)));
  fake.fault("GET", "/r", Fault{.kind = FaultKind::endless, .interval = Millis(10)});
  {
    auto response = quick.send(get(fake, "/r"), {});
    // The head comes at once and the limit strikes later, inside read_all. Sending and reading
    // therefore share one 300 ms allowance.
    ASSERT_TRUE(response.ok());
    auto body = router::read_all(**response, {}, 1u << 20);
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().timed_out);
    EXPECT_EQ(download_error(body.error()).text(), kDownloadWentQuiet);
  }
  // Here the head is an hour away, so send itself has to time out, and its message names the
  // injected limit.
  fake.fault("GET", "/r", Fault{.kind = FaultKind::delay_head, .delay = Millis(3600000)});
  {
    auto response = quick.send(get(fake, "/r"), {});
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().timed_out);
    EXPECT_EQ(response.error().text(), "the request timed out: it took longer than 300 ms");
  }
}

// Walks the same 25 items twice, once by page token and once by ready-made links, then checks what
// the fake recorded about the requests.
TEST(FakeHttpFaults, RecordAndPaging) {
  FakeHttp fake;
  std::vector<Json> items;
  for (int i = 0; i < 25; ++i) items.push_back(Json{{"id", i}});
  // The key names stay at their defaults: items and nextPageToken in the reply, pageToken in the
  // query. by_link replaces them all.
  qm::testing::Paging by_token{.page_size = 10};
  qm::testing::Paging by_link{.page_size = 10,
                              .items_key = "value",
                              .token_param = "$skiptoken",
                              .next_link_key = "@odata.nextLink",
                              .link_base = fake.base_url()};
  fake.route("GET", "/tokens",
             [&](const FakeRequest& r) { return qm::testing::paged_reply(r, items, by_token); });
  fake.route("GET", "/links",
             [&](const FakeRequest& r) { return qm::testing::paged_reply(r, items, by_link); });
  HttpClient client(api_client_settings(fake_trust()));
  auto page = [&](const std::string& url) {
    HttpRequest request;
    request.url = url;
    auto response = client.send(request, {});
    EXPECT_TRUE(response.ok());
    // A null value has no next-page key, so the loops below stop after a failed request.
    if (!response) return Json();
    return Json::parse(*router::read_all(**response, {}, 1u << 20));
  };
  std::vector<int> ids;
  std::string url = fake.base_url() + "/tokens?q=a+b";
  // Three pages of 10, 10 and 5 items are enough; the bound of five stops the loop if the fake
  // keeps offering another page.
  for (int n = 0; n < 5; ++n) {
    Json reply = page(url);
    for (const auto& item : reply["items"]) ids.push_back(item["id"]);
    if (!reply.contains("nextPageToken")) break;
    // The client has to repeat the original query beside the token, whereas a next link is
    // complete and is followed as it stands.
    url = fake.base_url() + "/tokens?q=a+b&pageToken=" + reply["nextPageToken"].get<std::string>();
  }
  url = fake.base_url() + "/links?%24top=10";
  for (int n = 0; n < 5; ++n) {
    Json reply = page(url);
    for (const auto& item : reply["value"]) ids.push_back(item["id"]);
    if (!reply.contains("@odata.nextLink")) break;
    url = reply["@odata.nextLink"];
  }
  ASSERT_EQ(ids.size(), 50u);
  // Both walks append to ids, so index 24 holds id 24 and index 25 starts again at 0. A skipped,
  // repeated or reordered item breaks the pattern.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ids[i], i % 25);
  EXPECT_EQ(page(fake.base_url() + "/tokens?pageToken=zz")["error"], "unknown page token");

  const auto seen = fake.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/tokens?q=a+b");
  EXPECT_EQ(seen[0].path, "/tokens");
  // target keeps the query as it was sent, while query holds it decoded, with the plus sign turned
  // into a space. The second request's token is 10, the index of the first item not yet delivered.
  EXPECT_EQ(seen[0].query, (qm::testing::Pairs{{"q", "a b"}}));
  EXPECT_EQ(seen[1].query, (qm::testing::Pairs{{"q", "a b"}, {"pageToken", "10"}}));
  // The requests are sent one after another, so the first was alone in flight.
  EXPECT_EQ(seen[0].in_flight, 1u);
}

}  // namespace
}  // namespace qm::connectors::http_test
