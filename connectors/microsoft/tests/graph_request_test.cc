// The Graph request layer over the real HTTP client and the fake Microsoft
// over TLS: the guard before any token, the one repeat after a refused
// token, Graph's error sentence, the calendar and mail forms of a reply,
// downloads at the size limit, and the readers of a `$batch` reply.
#include <gtest/gtest.h>

#include "graph_fixture.h"

namespace qm::connectors::microsoft::graph_request_test {
namespace {

using namespace graph_fixture;
using namespace std::chrono_literals;
using router::HttpMethod;

// Exercises the path of a single Graph request: the address is checked, a token fetched, the
// request sent, and the reply turned into Json, file bytes or an error sentence. Tests set routes
// or faults on the fake, make the call, then check both the result and the requests the fake
// recorded. The batch readers are mostly fed hand-made items, with one test passing them a reply
// from the fake. Faults apply on top of a path's route, and settings in `clients_` count only for
// connectors made afterwards.
class GraphRequestLayer : public GraphAccount {};

TEST_F(GraphRequestLayer, AddressesOffGraphAreRefusedBeforeAnyToken) {
  auto c = connector();
  const std::string base = c->graph().base();
  std::string shouted = base;
  // Only the case of the version segment changes, so a refusal shows that the root's path is
  // compared letter by letter.
  shouted.replace(shouted.find("/v1.0"), 5, "/V1.0");
  struct Case {
    const char* name;
    // Wrapping each call lets one loop cover entry points with different arguments: full
    // addresses, paths below the root, and mail's next links.
    std::function<Result<Json, MicrosoftError>()> call;
  };
  // The root alone is refused because a path has to follow it, and "me/events" because no slash
  // parts it from the root. The last case keeps scheme, host and port and differs only in "/beta",
  // so matching the origin is not enough.
  const std::vector<Case> cases = {
      {"the root alone",
       [&] { return c->graph().get_url_json(account_.account_id, base, std::nullopt); }},
      {"the root in another letter case",
       [&] { return c->graph().get_url_json(account_.account_id, shouted + "/me", std::nullopt); }},
      {"another host",
       [&] {
         return c->graph().get_url_json(account_.account_id,
                                        "https://graph.attacker.example/v1.0/me", std::nullopt);
       }},
      {"a path without its slash",
       [&] { return c->graph().get_json(account_.account_id, "me/events", {}, std::nullopt); }},
      {"a mail next link off Graph",
       [&] {
         return c->graph_send_guarded(account_,
                                      "https://graph.attacker.example/v1.0/me/messages?$skip=10");
       }},
      {"the root's origin with another path",
       [&] {
         return c->graph().get_url_json(account_.account_id, fake_.base_url() + "/beta/me",
                                        std::nullopt);
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto got = each.call();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), kOutsideGraph);
  }
  // No token post means that the guard runs ahead of the token fetch, not merely ahead of the
  // send.
  EXPECT_EQ(token_posts(), 0u);
  EXPECT_EQ(fake_.http().request_count(), 0u);
  // The root and "/" pass the guard.
  EXPECT_TRUE(
      c->graph().get_json(account_.account_id, "/me/mailboxSettings", {}, std::nullopt).ok());
}

TEST_F(GraphRequestLayer, ARefusedTokenIsDroppedAndTheRequestSentOnceMore) {
  auto c = connector();
  auto first = c->access_token(account_.account_id);
  ASSERT_TRUE(first.ok());
  // The token expires on the fake only. The connector's cache still holds it, so the first send
  // goes out with it and is refused.
  fake_.expire_access_token(*first);
  auto got = c->graph().get_json(account_.account_id, "/me/mailboxSettings", {}, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const auto sent = requests_to(FakeMicrosoft::kMailboxSettingsPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bearer(), *first);
  EXPECT_NE(sent[1].bearer(), *first);
  // The replacement has to be in the cache as well, or the next call would begin with the refused
  // token again.
  EXPECT_EQ(sent[1].bearer(), cached_microsoft_token(account_.account_id));
  // One post fetched the first token and one its replacement.
  EXPECT_EQ(token_posts(), 2u);
}

TEST_F(GraphRequestLayer, FailuresReachTheCallerAtOnceAsGraphsSentence) {
  struct Case {
    const char* name;
    Fault fault;
    size_t requests;
    std::string error;
  };
  Fault refused;
  refused.kind = FaultKind::server_error;
  refused.status = 401;
  // A 401 is repeated once with a new token, so the fault must strike twice; with one, the repeat
  // would succeed and there would be no error to see.
  refused.times = 2;
  Fault limited;
  limited.kind = FaultKind::too_many_requests;
  limited.retry_after = 30;
  Fault unavailable;
  unavailable.kind = FaultKind::server_error;
  unavailable.status = 503;
  // A 429 or 503 goes back to the caller after one request, with no repeat even when Retry-After
  // is given. In these bodies "error" is a string and not an object, so the sentence quotes the
  // body text as it came.
  const std::vector<Case> cases = {
      {"401 twice", refused, 2,
       "Microsoft Graph returned 401 Unauthorized: {\"error\":\"server error\"}"},
      {"429", limited, 1,
       "Microsoft Graph returned 429 Too Many Requests: {\"error\":\"rate limited\"}"},
      {"503", unavailable, 1,
       "Microsoft Graph returned 503 Service Unavailable: {\"error\":\"server error\"}"},
  };
  auto c = connector();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // All cases use the same path and the fake keeps every request, so only the difference belongs
    // to this case.
    const size_t before = requests_to(FakeMicrosoft::kMailboxSettingsPath).size();
    fake_.http().fault("GET", FakeMicrosoft::kMailboxSettingsPath, each.fault);
    auto got = c->graph().get_json(account_.account_id, "/me/mailboxSettings", {}, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), each.error);
    EXPECT_EQ(requests_to(FakeMicrosoft::kMailboxSettingsPath).size() - before, each.requests);
  }
}

TEST_F(GraphRequestLayer, GraphsErrorSentenceComesFromItsErrorObjectOrTheBodyText) {
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  std::string wide;
  // The cut at 300 counts characters, not bytes. This text is 400 characters in 800 bytes, and 300
  // characters in 600 bytes must remain; a cut at 300 bytes would leave only 150.
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA4";  // ä, two bytes each
  std::string wide_300;
  for (int i = 0; i < 300; ++i) wide_300 += "\xC3\xA4";
  // A code without a message still gives "code: " with nothing after it. A code that is not text
  // makes the error object unusable, so the raw body is quoted instead. An empty body leaves the
  // sentence ending after its colon.
  const std::vector<Case> cases = {
      {404,
       R"({"error":{"code":"ErrorItemNotFound","message":"The specified object was not found in the store."}})",
       "Microsoft Graph returned 404 Not Found: ErrorItemNotFound: The specified object was not "
       "found in the store."},
      {400, R"({"error":{"code":"BadRequest"}})",
       "Microsoft Graph returned 400 Bad Request: BadRequest: "},
      {400, R"({"error":{"code":7,"message":"m"}})",
       R"(Microsoft Graph returned 400 Bad Request: {"error":{"code":7,"message":"m"}})"},
      {500, wide, "Microsoft Graph returned 500 Internal Server Error: " + wide_300},
      {599, "", "Microsoft Graph returned 599 <unknown status code>: "},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.status);
    EXPECT_EQ(graph_error_message(each.status, each.body).text(), each.expected);
  }
  // Over the wire too.
  fake_.http().route("GET", "/v1.0/me/messages/gone", [&](const FakeRequest&) {
    return FakeReply::text(404, cases[0].body, "application/json");
  });
  auto got =
      connector()->graph().get_json(account_.account_id, "/me/messages/gone", {}, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), cases[0].expected);
}

TEST_F(GraphRequestLayer, EmptyRepliesAreNullForMailAndRefusedForTheCalendar) {
  fake_.http().route("DELETE", "/v1.0/me/messages/m1",
                     [](const FakeRequest&) { return FakeReply::text(204, "", "text/plain"); });
  fake_.http().route("POST", "/v1.0/me/messages/m1/send", [](const FakeRequest&) {
    // A body of nothing but white space must count as empty, the same as the 204 with no bytes.
    return FakeReply::text(202, " \r\n", "text/plain");
  });
  fake_.http().route("GET", "/v1.0/me/messages", [](const FakeRequest&) {
    return FakeReply::json(Json{{"value", Json::array()}});
  });
  auto c = connector();
  auto deleted =
      c->graph_request(account_, HttpMethod::delete_, "/me/messages/m1", {}, std::nullopt);
  ASSERT_TRUE(deleted.ok()) << deleted.error().text();
  EXPECT_TRUE(deleted->is_null());
  auto sent =
      c->graph_request(account_, HttpMethod::post, "/me/messages/m1/send", {}, std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_TRUE(sent->is_null());
  auto listed = c->graph_request(account_, HttpMethod::get, "/me/messages",
                                 {{"$top", "5"}, {"$select", "id,subject"}}, std::nullopt);
  ASSERT_TRUE(listed.ok());
  // This is the same route and the same blank reply that the mail form accepted above. The
  // calendar form needs JSON, so here it is an error.
  auto posted = c->graph().post_json(account_.account_id, "/me/messages/m1/send", Json::object(),
                                     std::nullopt);
  ASSERT_FALSE(posted.ok());
  EXPECT_EQ(posted.error().message, kInvalidGraphResponse);

  const auto del = requests_to("/v1.0/me/messages/m1");
  ASSERT_EQ(del.size(), 1u);
  // A DELETE without a body still states a length of 0, while the GET below sends no
  // Content-Length. The pointer is asserted first because the next line dereferences it.
  ASSERT_NE(del[0].header("Content-Length"), nullptr);
  EXPECT_EQ(*del[0].header("Content-Length"), "0");
  EXPECT_EQ(prefers(del[0]), std::vector<std::string>{kMailPrefer});
  // The line above compares the header with the constant itself and would pass whatever the
  // constant said; the fixed length catches an edit that changes its size.
  EXPECT_EQ(std::string(kMailPrefer).size(), 54u);
  const auto get = requests_to("/v1.0/me/messages");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].header("Content-Length"), nullptr);
  // The parameters keep the order they were given in, with "$" and "," escaped.
  EXPECT_EQ(get[0].target, "/v1.0/me/messages?%24top=5&%24select=id%2Csubject");
}

TEST_F(GraphRequestLayer, TheZonePreferenceIsOneHeaderOrNone) {
  auto c = connector();
  ASSERT_TRUE(
      c->graph().get_json(account_.account_id, "/me/mailboxSettings", {}, std::nullopt).ok());
  ASSERT_TRUE(
      c->graph().get_json(account_.account_id, "/me/mailboxSettings", {}, std::string("UTC")).ok());
  const auto sent = requests_to(FakeMicrosoft::kMailboxSettingsPath);
  ASSERT_EQ(sent.size(), 2u);
  // Without a zone there is no Prefer header at all, not an empty one.
  EXPECT_TRUE(prefers(sent[0]).empty());
  EXPECT_EQ(prefers(sent[1]), std::vector<std::string>{"outlook.timezone=\"UTC\""});
  // A name that would end the header early is never sent.
  auto injected = c->graph().get_json(account_.account_id, "/me/mailboxSettings", {},
                                      std::string("UTC\"\r\nX-Evil: 1"));
  ASSERT_FALSE(injected.ok());
  // The count is still 2 from the calls above, so the bad zone name was refused before a request
  // was made.
  EXPECT_EQ(requests_to(FakeMicrosoft::kMailboxSettingsPath).size(), 2u);
}

TEST_F(GraphRequestLayer, CalendarRepliesThatAreNotJsonAreRefused) {
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string body;
  };
  Fault cut;
  cut.kind = FaultKind::cut_off;
  Fault malformed;
  malformed.kind = FaultKind::malformed_json;
  Fault huge;
  huge.kind = FaultKind::huge;
  // One byte over the limit and with no length announced, so the excess can only be noticed while
  // the body is being read.
  huge.bytes = kMaxGraphReply + 1;
  huge.announce_length = false;
  // The "deep" body is well-formed JSON, 5000 arrays inside one another, and must be refused for
  // its nesting alone.
  const std::vector<Case> cases = {
      {"cut off", cut, ""},
      {"malformed", malformed, ""},
      {"huge", huge, ""},
      {"deep", std::nullopt, std::string(5000, '[') + std::string(5000, ']')},
      {"empty", std::nullopt, ""},
  };
  auto c = connector();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string body = each.body;
    // The body is captured by value because the route stays on the fake after this round's local
    // is gone.
    fake_.http().route("GET", "/v1.0/me/odd", [body](const FakeRequest&) {
      // The fault cases leave their body empty and get sound JSON from here, so any refusal comes
      // from the fault and not from the route.
      if (body.empty()) return FakeReply::json(Json{{"value", "padding to cut in half"}});
      return FakeReply::text(200, body, "application/json");
    });
    // The "empty" case has the same blank body as the fault cases and can only be told apart by
    // name. The std::string makes this a comparison of text; two `const char*` would compare
    // addresses.
    if (each.name == std::string("empty"))
      fake_.http().route("GET", "/v1.0/me/odd",
                         [](const FakeRequest&) { return FakeReply::text(200, "", "text/plain"); });
    if (each.fault) fake_.http().fault("GET", "/v1.0/me/odd", *each.fault);
    auto got = c->graph().get_json(account_.account_id, "/me/odd", {}, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, kInvalidGraphResponse);
  }
}

TEST_F(GraphRequestLayer, DownloadsStopAtTheLimit) {
  const std::string path = "/v1.0/me/messages/m1/attachments/a1/$value";
  // The route only makes the path exist; the fault set in the loop decides how many bytes are
  // sent.
  fake_.http().route("GET", path, [](const FakeRequest&) { return FakeReply::text(200, "x"); });
  struct Case {
    const char* name;
    size_t bytes;
    bool announced;
    bool fits;
  };
  // The limit itself still fits and one byte more does not. Both sizes run with and without an
  // announced length, since an announced excess can be seen in the headers but an unannounced one
  // only by counting what arrives.
  const std::vector<Case> cases = {
      {"the limit, announced", kAttachmentLimit, true, true},
      {"one more, announced", kAttachmentLimit + 1, true, false},
      {"the limit, unannounced", kAttachmentLimit, false, true},
      {"one more, unannounced", kAttachmentLimit + 1, false, false},
  };
  auto c = connector();
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    Fault body;
    body.kind = FaultKind::huge;
    body.bytes = each.bytes;
    body.announce_length = each.announced;
    fake_.http().fault("GET", path, body);
    auto got = c->graph().download(account_.account_id, "/me/messages/m1/attachments/a1/$value",
                                   kAttachmentLimit);
    if (each.fits) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), each.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "the file is larger than the 20 MB limit");
      EXPECT_EQ(got.error(), graph_file_too_large_error());
    }
  }
  // Downloads carry neither the mail preference nor a zone, whether they fit or not.
  for (const auto& sent : requests_to(path)) EXPECT_TRUE(prefers(sent).empty());
}

TEST_F(GraphRequestLayer, ADownloadThatStallsGoesQuiet) {
  // The client and the `TransferClient` around it are given the same two durations, 5000 and 300
  // ms, so the pair has to be changed together.
  router::HttpClient quiet_client(transfer_client_settings(
      {qm::testing::shared_test_certificates().ca_pem, {}}, TransferLimits{5000ms, 300ms}));
  const TransferClient quiet{quiet_client, 5000ms, 300ms};
  // `connector()` hands `clients_` to the constructor, so this must be set before the call below.
  // It points to a local and holds only while this test body runs.
  clients_.transfer = &quiet;
  const std::string path = "/v1.0/me/messages/m1/attachments/a1/$value";
  fake_.http().route("GET", path, [](const FakeRequest&) {
    FakeReply reply = FakeReply::text(200, "");
    // Some bytes arrive before the silence, so the stall happens in the middle of a body and not
    // while waiting for the reply to begin.
    reply.chunks = {"first bytes"};
    reply.hold_open = true;
    return reply;
  });
  auto got = connector()->graph().download(
      account_.account_id, "/me/messages/m1/attachments/a1/$value", kAttachmentLimit);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), kDownloadWentQuiet);
}

TEST_F(GraphRequestLayer, BatchItemsAreReadByTheirTextIds) {
  struct Case {
    const char* name;
    Json item;
    // The id and reply that must be stored, or nullopt when the item must be dropped without a
    // trace.
    std::optional<std::pair<uint64_t, BatchReply>> kept;
  };
  // `retry` is in seconds. Cases without a readable Retry-After expect 2, which is filled in for
  // every status, even 200.
  auto reply = [](uint16_t status, uint64_t retry, Json body = nullptr) {
    return BatchReply{status, retry, std::move(body)};
  };
  // An id must be text that is wholly a decimal number within 64 bits; one leading "+" and leading
  // zeros are allowed, so "007" is stored under 7. The id one past the largest is dropped instead
  // of wrapping to 0. Likewise status 65736 is 65536 + 200 and would pass for 200 if cut to 16
  // bits. A Retry-After that cannot be read costs only its value: the item is kept with 2.
  const std::vector<Case> cases = {
      {"7",
       {{"id", "7"}, {"status", 200}, {"body", {{"id", "m"}}}},
       std::pair{7ull, reply(200, 2, Json{{"id", "m"}})}},
      {"+7", {{"id", "+7"}, {"status", 204}}, std::pair{7ull, reply(204, 2)}},
      {"007", {{"id", "007"}, {"status", 404}}, std::pair{7ull, reply(404, 2)}},
      {"the largest id",
       {{"id", "18446744073709551615"}, {"status", 200}},
       std::pair{UINT64_MAX, reply(200, 2)}},
      {"-1", {{"id", "-1"}, {"status", 200}}, std::nullopt},
      {"+ alone", {{"id", "+"}, {"status", 200}}, std::nullopt},
      {"++7", {{"id", "++7"}, {"status", 200}}, std::nullopt},
      {"7a", {{"id", "7a"}, {"status", 200}}, std::nullopt},
      {"empty id", {{"id", ""}, {"status", 200}}, std::nullopt},
      {"a number id", {{"id", 7}, {"status", 200}}, std::nullopt},
      {"an overflowing id", {{"id", "18446744073709551616"}, {"status", 200}}, std::nullopt},
      {"no id", {{"status", 200}}, std::nullopt},
      {"status 200.0", {{"id", "7"}, {"status", 200.0}}, std::nullopt},
      {"status -1", {{"id", "7"}, {"status", -1}}, std::nullopt},
      {"status as text", {{"id", "7"}, {"status", "200"}}, std::nullopt},
      {"status past 16 bits", {{"id", "7"}, {"status", 65736}}, std::nullopt},
      {"not an object", Json::array({"7", 200}), std::nullopt},
      {"Retry-After 5",
       {{"id", "7"}, {"status", 429}, {"headers", {{"Retry-After", "5"}}}},
       std::pair{7ull, reply(429, 5)}},
      {"Retry-After +5",
       {{"id", "7"}, {"status", 429}, {"headers", {{"Retry-After", "+5"}}}},
       std::pair{7ull, reply(429, 5)}},
      {"Retry-After abc",
       {{"id", "7"}, {"status", 429}, {"headers", {{"Retry-After", "abc"}}}},
       std::pair{7ull, reply(429, 2)}},
      {"Retry-After -5",
       {{"id", "7"}, {"status", 429}, {"headers", {{"Retry-After", "-5"}}}},
       std::pair{7ull, reply(429, 2)}},
      {"Retry-After a number",
       {{"id", "7"}, {"status", 429}, {"headers", {{"Retry-After", 5}}}},
       std::pair{7ull, reply(429, 2)}},
      {"headers not an object",
       {{"id", "7"}, {"status", 503}, {"headers", "x"}},
       std::pair{7ull, reply(503, 2)}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    BatchReplies replies;
    batch_item(replies, each.item);
    // A dropped item must leave the map empty, not add an entry with default values.
    if (!each.kept) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies.begin()->first, each.kept->first);
    EXPECT_EQ(replies.begin()->second, each.kept->second);
  }
  BatchReplies twice;
  batch_item(twice, {{"id", "3"}, {"status", 500}});
  // "+3" and "3" are the same key once read, so the second item overwrites the 500 and one entry
  // remains.
  batch_item(twice, {{"id", "+3"}, {"status", 200}});
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.at(3).status, 200);
}

TEST_F(GraphRequestLayer, ABatchReplyFromTheFakeReadsItemByItem) {
  behave([](FakeMicrosoft::Behaviour& b) {
    // Two answers are scripted for three requests. They are dealt out in request order, and the
    // third request falls back to the fake's plain 200.
    b.batch_answers = {Json{{"status", 200}, {"body", {{"id", "m1"}}}},
                       Json{{"status", 429}, {"headers", {{"Retry-After", "3"}}}}};
  });
  const Json body{
      {"requests", Json::array({Json{{"id", "1"}, {"method", "GET"}, {"url", "/me"}},
                                Json{{"id", "2"}, {"method", "GET"}, {"url", "/me"}},
                                Json{{"id", "3"}, {"method", "GET"}, {"url", "/me"}}})}};
  // The post itself succeeds, so the 429 inside the reply is plain data here: it is neither an
  // error of this call nor a reason to wait.
  auto got = connector()->graph_request(account_, HttpMethod::post, "/$batch", {}, body);
  ASSERT_TRUE(got.ok()) << got.error().text();
  BatchReplies replies;
  // The items may come in any order, so the checks below look them up by id and not by place.
  for (const Json& item : (*got)["responses"]) batch_item(replies, item);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies.at(1).body, (Json{{"id", "m1"}}));
  EXPECT_EQ(replies.at(2).status, 429);
  EXPECT_EQ(replies.at(2).retry_after, 3u);
  EXPECT_EQ(replies.at(3).status, 200);
}

TEST_F(GraphRequestLayer, UnsentRequestsAreMarkedInTheirPlace) {
  std::vector<BatchSlot> slots;
  slots.emplace_back(Json{{"id", "m1"}});
  // An empty slot is a request that was never sent. `mark_unsent` turns it into a "not sent" error
  // and passes results and earlier errors through unchanged, so position i still belongs to
  // request i.
  slots.emplace_back(std::nullopt);
  slots.emplace_back(Result<Json, MicrosoftError>(Err(MicrosoftError("refused"))));
  auto out = mark_unsent(std::move(slots));
  ASSERT_EQ(out.size(), 3u);
  ASSERT_TRUE(out[0].ok());
  EXPECT_EQ(*out[0], (Json{{"id", "m1"}}));
  ASSERT_FALSE(out[1].ok());
  EXPECT_EQ(out[1].error().text(), "not sent");
  ASSERT_FALSE(out[2].ok());
  EXPECT_EQ(out[2].error().text(), "refused");
  EXPECT_EQ(page_token_error().text(),
            "page_token must be the next_page_token from a previous email_search call");
}

TEST_F(GraphRequestLayer, MailFormsRefuseAnAccountTheConnectorDoesNotServe) {
  // `make_account` also stores a working refresh token for this account, so the refusal can only
  // come from its absence from the connector's own list.
  auto stranger = make_account(kOrgTenant);
  auto got =
      connector()->graph_request(stranger, HttpMethod::get, "/me/messages", {}, std::nullopt);
  ASSERT_FALSE(got.ok());
  // The sentence names the refused account's own email, so the user can tell which one to
  // reconnect.
  EXPECT_EQ(got.error().text(), "the Microsoft account " + stranger.email +
                                    " is not connected. Ask the user to reconnect it under "
                                    "Connections; no other account was used");
  EXPECT_EQ(fake_.http().request_count(), 0u);
}

TEST_F(GraphRequestLayer, AStoppedCallSendsNothing) {
  auto c = connector();
  // The token is fetched and cached before the count is taken, so neither call below needs a token
  // request and an unchanged count speaks for the Graph requests too.
  ASSERT_TRUE(c->access_token(account_.account_id).ok());
  CancellationSource source;
  source.cancel();
  const size_t before = fake_.http().request_count();
  auto read = c->graph().get_json(account_.account_id, "/me/mailboxSettings", {}, std::nullopt,
                                  source.token());
  ASSERT_FALSE(read.ok());
  auto made = c->create_event(account_, mail::NewEvent{}, source.token());
  ASSERT_FALSE(made.ok());
  // Nothing was sent, so it is certain that no event was made, and the error must not report the
  // outcome as unknown.
  EXPECT_FALSE(made.error().outcome_unknown);
  EXPECT_EQ(fake_.http().request_count(), before);
}

}  // namespace
}  // namespace qm::connectors::microsoft::graph_request_test
