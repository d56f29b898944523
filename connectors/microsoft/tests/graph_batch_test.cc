// Graph's `$batch` through the real connector against the fake's shuffled
// batch answers: chunks of 20 and their ids, the one second pass after a
// wait on the injected timer, and each sub-request's outcome.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::graph_batch_test {
namespace {

using namespace graph_fixture;
using namespace std::chrono_literals;
using Kind = BatchOutcome::Kind;

// Each test seeds messages or scripts batch answers on the fake, makes one or more `graph_batch`
// calls, and compares the outcomes, by position, with the posts and timer waits recorded on the
// way. A request's id is its position in the whole call as text, so script key "0" always means
// the first listing. Records of posts and waits grow during a test, so a test that loops has to
// count from a mark taken before each call. The tests at the end call the URL and reply helpers
// directly, without the fixture.
class GraphBatch : public GraphAccount {
 protected:
  // Messages m0, m1, ... each with one attachment named after it.
  void add_messages(size_t n) {
    // Each file name belongs to one message, so an outcome's body shows which request it answers
    // even when the answers arrive in another order.
    for (size_t i = 0; i < n; ++i) {
      fake_.add_message(
          {{"id", "m" + std::to_string(i)},
           {"conversationId", "c"},
           {"attachments", Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                         {"id", "a" + std::to_string(i)},
                                         {"name", "file" + std::to_string(i) + ".pdf"}}})}});
    }
  }
  // Request i asks for the attachments of message i, matching `add_messages`. The messages need to
  // exist only where a test expects a real listing back.
  static std::vector<BatchRequest> listings(size_t n) {
    std::vector<BatchRequest> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back({"/me/messages/m" + std::to_string(i) + "/attachments?$select=id,name,size",
                     std::nullopt, "GET"});
    return out;
  }
  // Needs a body whose "value" array is not empty, so it is meant for outcomes of kind `answer`.
  // An attachment without a name reads as "".
  static std::string name_of(const BatchOutcome& outcome) {
    return outcome.body["value"][0].value("name", "");
  }
};

TEST_F(GraphBatch, TwentyOneRequestsGoInTwoPostsAnsweredByPosition) {
  // 21 is the smallest count that overflows a chunk of 20 and needs a second post.
  add_messages(21);
  auto got = connector()->graph_batch(account_, listings(21));
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 21u);
  for (size_t i = 0; i < 21; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ((*got)[i].kind, Kind::answer);
    EXPECT_EQ(name_of((*got)[i]), "file" + std::to_string(i) + ".pdf");
  }
  const auto posts = batch_posts();
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[0].size(), 20u);
  ASSERT_EQ(posts[1].size(), 1u);
  // Ids run on across chunks: the request at position 20 is sent as "20", not as "0" of the second
  // post.
  EXPECT_EQ(posts[1][0]["id"], "20");
  for (const auto& post : posts) {
    for (const Json& item : post) {
      EXPECT_EQ(item["headers"]["Prefer"], kMailPrefer);
      EXPECT_FALSE(item["headers"].contains("Content-Type"));
      EXPECT_EQ(item["method"], "GET");
    }
  }
  // No sub-request was busy, so the timer must not have been used at all.
  EXPECT_TRUE(waits().empty());
}

TEST_F(GraphBatch, ABodyGoesWithItsContentType) {
  const Json body = {{"isRead", true}};
  behave([](auto& b) { b.batch_answers = {Json{{"status", 204}}}; });
  auto got = connector()->graph_batch(account_, {{"/me/messages/m1", body, "PATCH"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // A 204 without a body is still an answer; its outcome simply holds a null body.
  EXPECT_EQ((*got)[0].kind, Kind::answer);
  EXPECT_TRUE((*got)[0].body.is_null());
  const Json item = batch_posts().at(0).at(0);
  EXPECT_EQ(item["body"], body);
  EXPECT_EQ(item["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(item["headers"]["Prefer"], kMailPrefer);
}

// Every scripted id is busy once and then gets its real listing, so each case must end in three
// answers. The wait comes from Retry-After, held between 1 and 10 s, with 2 s when the header is
// absent or unreadable.
TEST_F(GraphBatch, BusyAnswersWaitOnceAndGoAgain) {
  const Json busy = {{"status", 429}, {"body", {{"error", {{"code", "TooManyRequests"}}}}}};
  // The seconds are passed as text because that is the form the reader accepts; a JSON number
  // there would count as no Retry-After.
  const auto after = [&](const char* seconds) {
    Json item = busy;
    item["headers"] = {{"Retry-After", seconds}};
    return item;
  };
  struct Case {
    const char* name;
    // Maps a request id to its answers in order, one used up for each post that carries the id.
    std::map<std::string, std::vector<Json>> script;
    std::chrono::milliseconds wait;
  };
  // A 503 on a sub-request is held and repeated just like a 429. Beside a 429 asking for 3 s, its
  // 5 s win: one wait of 5 s, not two waits and not 8 s.
  Json unavailable = after("5");
  unavailable["status"] = 503;
  const std::vector<Case> cases = {
      {"Retry-After 30 is held to 10 s", {{"0", {after("30")}}}, 10s},
      {"no Retry-After waits 2 s", {{"0", {busy}}}, 2s},
      {"Retry-After 0 waits 1 s", {{"0", {after("0")}}}, 1s},
      {"the longer of 3 and 5 s", {{"0", {after("3")}}, {"1", {unavailable}}}, 5s},
      {"Retry-After that is not a number waits 2 s", {{"1", {after("soon")}}}, 2s},
  };
  add_messages(3);
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave([&](auto& b) { b.batch_script = each.script; });
    // The fixture's records carry over from case to case, so both counts are taken before the call
    // and compared as differences.
    const size_t posts_before = batch_posts().size();
    const size_t waits_before = waits().size();
    auto got = connector()->graph_batch(account_, listings(3));
    ASSERT_TRUE(got.ok()) << got.error().text();
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ((*got)[i].kind, Kind::answer) << i;
      EXPECT_EQ(name_of((*got)[i]), "file" + std::to_string(i) + ".pdf");
    }
    const auto all = waits();
    ASSERT_EQ(all.size(), waits_before + 1);
    EXPECT_EQ(all.back(), each.wait);
    const auto posts = batch_posts();
    ASSERT_EQ(posts.size(), posts_before + 2);
    // The second pass carries only the held requests.
    EXPECT_EQ(posts.back().size(), each.script.size());
  }
}

TEST_F(GraphBatch, EachSubRequestEndsInItsOwnOutcome) {
  add_messages(6);
  const Json busy = {
      {"status", 429},
      {"headers", {{"Retry-After", "1"}}},
      {"body", {{"error", {{"code", "TooManyRequests"}, {"message", "Slow down"}}}}}};
  const std::string long_message(400, 'x');
  // Request 0 is busy on both passes, so its second 429 becomes its final outcome. Request 1's
  // null ends as unanswered. The 500, 404 and 400 are final at once, and request 5 has no script,
  // so it gets its real listing.
  behave([&](auto& b) {
    b.batch_script = {
        {"0", {busy, busy}},
        {"1", {Json(nullptr)}},
        {"2", {{{"status", 500}}}},
        {"3",
         {{{"status", 404},
           {"body",
            {{"error", {{"code", "ErrorItemNotFound"}, {"message", "Not in the store."}}}}}}}},
        {"4",
         {{{"status", 400}, {"body", {{"error", {{"code", "Bad"}, {"message", long_message}}}}}}}},
    };
  });
  auto got = connector()->graph_batch(account_, listings(6));
  ASSERT_TRUE(got.ok()) << got.error().text();
  struct Expect {
    Kind kind;
    std::string text;
  };
  // The detail after the status is cut at 300 characters, code included: "Bad: " takes 5, which
  // leaves 295 of the 400 x's before the ellipsis. An answer without an error object reads as
  // "unknown: " with nothing after it.
  const std::vector<Expect> expected = {
      {Kind::failed, "Microsoft Graph returned 429: TooManyRequests: Slow down"},
      {Kind::failed, kBatchUnanswered},
      {Kind::failed, "Microsoft Graph returned 500: unknown: "},
      {Kind::not_found, "Microsoft Graph returned 404: ErrorItemNotFound: Not in the store."},
      {Kind::failed,
       "Microsoft Graph returned 400: Bad: " + std::string(295, 'x') + "\xE2\x80\xA6"},
      {Kind::answer, ""},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].kind, expected[i].kind);
    if (expected[i].kind != Kind::answer) {
      EXPECT_EQ((*got)[i].error.text(), expected[i].text);
    }
  }
  EXPECT_EQ(name_of((*got)[5]), "file5.pdf");
  // One wait, and one second pass for the busy request alone.
  EXPECT_EQ(waits().size(), 1u);
  const auto posts = batch_posts();
  ASSERT_EQ(posts.size(), 2u);
  ASSERT_EQ(posts[1].size(), 1u);
  EXPECT_EQ(posts[1][0]["id"], "0");
}

TEST_F(GraphBatch, AReplyWithoutResponsesLeavesEveryRequestUnanswered) {
  // All three are valid JSON under HTTP 200 but lack a "responses" array: it is missing, it is an
  // object, or the whole reply is an array. The call itself succeeds and the failure is reported
  // per request.
  for (const char* reply : {"{}", "{\"responses\": {\"0\": 1}}", "[]"}) {
    SCOPED_TRACE(reply);
    fake_.http().route("POST", FakeMicrosoft::kBatchPath, [reply](const FakeRequest&) {
      return FakeReply::text(200, reply, "application/json");
    });
    auto got = connector()->graph_batch(account_, listings(2));
    ASSERT_TRUE(got.ok()) << got.error().text();
    for (const auto& outcome : *got) {
      EXPECT_EQ(outcome.kind, Kind::failed);
      EXPECT_EQ(outcome.error.text(), kBatchUnanswered);
    }
  }
}

TEST_F(GraphBatch, AFailedPostFailsTheWholeCall) {
  add_messages(25);
  // The 25 requests go as 20 and 5, and the second post is the one that fails. The 20 answers
  // already received are not returned.
  behave([](auto& b) { b.fail_batch_post = 2; });
  auto got = connector()->graph_batch(account_, listings(25));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "Microsoft Graph returned 503 Service Unavailable: ServiceUnavailable: The service is "
            "temporarily unavailable.");
  // A 503 on the post itself is not repeated, unlike a 503 inside a batch answer; a repeat would
  // show as a third post.
  EXPECT_EQ(batch_posts().size(), 2u);
}

TEST_F(GraphBatch, AThrottledPostFailsTheWholeCallAtOnce) {
  add_messages(2);
  Fault busy{FaultKind::too_many_requests};
  busy.retry_after = 30;
  // The fault hits the post as a whole, so its Retry-After of 30 s leads to no wait and no second
  // pass.
  fake_.http().fault("POST", FakeMicrosoft::kBatchPath, busy);
  auto got = connector()->graph_batch(account_, listings(2));
  ASSERT_FALSE(got.ok());
  // `rfind` with position 0 tests for a prefix, leaving the rest of the sentence open.
  EXPECT_EQ(got.error().text().rfind("Microsoft Graph returned 429 Too Many Requests", 0), 0u)
      << got.error().text();
  EXPECT_TRUE(waits().empty());
}

TEST_F(GraphBatch, AStopDuringTheWaitEndsTheCallWithoutASecondPass) {
  add_messages(1);
  behave([](auto& b) { b.batch_script = {{"0", {{{"status", 503}}}}}; });
  hold_timer_ = true;
  auto c = connector();
  CancellationSource stop;
  // The call runs on its own thread so that this one can watch for the wait. Cancelling only after
  // a wait is recorded makes sure the stop lands between the passes and not before the first post.
  auto call = std::async(std::launch::async,
                         [&] { return c->graph_batch(account_, listings(1), stop.token()); });
  while (waits().empty()) std::this_thread::yield();
  stop.cancel();
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the request was stopped");
  EXPECT_EQ(batch_posts().size(), 1u);
}

TEST_F(GraphBatch, NoRequestsSendNothing) {
  auto got = connector()->graph_batch(account_, {});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(fake_.http().request_count(), 0u);
}

TEST_F(GraphBatch, AnAccountNotConnectedIsRefusedBeforeAnything) {
  // Only the id differs from the connected account; the matching email must not be enough to let
  // the call through.
  store::ConnectedAccount other = account_;
  other.account_id = "someone-else";
  auto got = connector()->graph_batch(other, listings(1));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("is not connected"), std::string::npos);
  EXPECT_EQ(fake_.http().request_count(), 0u);
}

TEST(GraphBatchForms, RelativeUrlsAreFormEncodedInOrder) {
  EXPECT_EQ(relative_url("/me/messages", thread_query("AAQkAD", kSummarySelect)),
            "/me/messages?%24filter=conversationId+eq+%27AAQkAD%27&%24select=id%2CreceivedDateTime%"
            "2Cfrom%2Csubject%2CbodyPreview&%24top=50");
  EXPECT_EQ(relative_url("/me/messages", {}), "/me/messages");
  // The two UTF-8 bytes of é are escaped one by one, and "&" and "=" inside a value are escaped so
  // that they cannot start another parameter.
  EXPECT_EQ(relative_url("/p", {{"a b", "\xC3\xA9&="}}), "/p?a+b=%C3%A9%26%3D");
}

TEST(GraphBatchForms, CollectedAnswersReadLeniently) {
  const Json reply = {{"responses", Json::array({{{"id", "1"}, {"status", 200}},
                                                 {{"id", 2}, {"status", 200}},
                                                 {{"id", "3"}, {"status", "200"}},
                                                 {{"id", "4"}, {"status", -1}},
                                                 "junk",
                                                 {{"id", "1"}, {"status", 404}}})}};
  const BatchReplies got = collect_batch_answers(reply);
  // Only the items with the text id "1" count, and the later one replaces the earlier, leaving
  // 404. The number id, the text status, the negative status and the bare string are passed over
  // without spoiling the rest.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at(1).status, 404);
  EXPECT_TRUE(collect_batch_answers(Json::array()).empty());
  EXPECT_TRUE(collect_batch_answers({{"responses", "x"}}).empty());
}

}  // namespace
}  // namespace qm::connectors::microsoft::graph_batch_test
