// Whole Outlook conversations through the real connector against the
// fake's Graph mailbox: the 250-message cap and its count, the quoted
// conversation id, bodies and attachments as text, dates in the computer's
// zone, the reply context of the newest message that is not a draft, and
// what a broken or hostile answer comes to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::outlook_threads_test {
namespace {

using namespace graph_fixture;

// Counts i as minutes after midnight, so a higher i is a later message: 250 gives 04:10 and 311
// gives 05:11. The zero padding makes the text sort in time order too. Keep i below 1440, or the
// hour runs past 23.
std::string minute_time(size_t i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-03-01T%02zu:%02zu:00Z", i / 60, i % 60);
  return buf;
}

// One sender or recipient in Graph's shape. Each inner brace pair starts with a string, which is
// what makes the JSON library build objects here and not arrays.
Json person(const std::string& name, const std::string& address) {
  return {{"emailAddress", {{"name", name}, {"address", address}}}};
}

// Sets TZ for one scope, and puts back what was there.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // The value is copied into a string at once, because the pointer getenv returns may not
    // survive the setenv that follows.
    if (const char* was = std::getenv("TZ")) before_ = was;
    setenv("TZ", zone, 1);
  }
  ~ZoneScope() {
    if (before_) {
      setenv("TZ", before_->c_str(), 1);
    } else {
      // TZ is removed, not set to an empty string: an empty TZ is a setting of its own and differs
      // from having none.
      unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set at construction; the destructor chooses between setting and
  // unsetting by it.
  std::optional<std::string> before_;
};

// The fake mailbox outlives a single read within a test, so tests that loop over cases either use
// a new conversation id each time or take differences of the request count.
class OutlookThreads : public GraphAccount {
 protected:
  // `n` messages of one conversation, stored newest first, so Graph's
  // order is not the thread's.
  void add_thread(const std::string& conversation, size_t n) {
    // The test comes before the decrement, so the body sees n-1 down to 0 and the unsigned k is
    // never used after it wraps. With n = 3 the ids are stored as -2, -1, -0; with n = 0 nothing
    // is added.
    for (size_t k = n; k-- > 0;) {
      fake_.add_message(
          {{"id", conversation + "-" + std::to_string(k)},
           {"conversationId", conversation},
           {"receivedDateTime", minute_time(k)},
           {"subject", "Budget"},
           {"from", person("Jane", "jane@contoso.example")},
           {"body", {{"contentType", "text"}, {"content", "note " + std::to_string(k)}}},
           {"hasAttachments", false},
           {"isDraft", false}});
    }
  }
  mail::MailResult<mail::MailThread> read(const std::string& id) {
    return connector()->read_thread(account_, id, {});
  }
  // Counts every listing request since the fake started, second pages and repeats included. Loops
  // must take it before and after a read and compare the difference.
  size_t listings() { return requests_to("/v1.0/me/messages").size(); }
};

// The cap is five pages of 50. The cases sit on both sides of it, then spoil the count to show
// that it only adds a total to the result and never decides whether the thread was cut.
TEST_F(OutlookThreads, LongThreadsAreCutAt250WithTheirCount) {
  struct Case {
    const char* name;
    size_t messages;
    // An empty optional and Json(nullptr) are different here: the second is a set override that
    // holds a JSON null.
    std::optional<Json> count;  // none: the fake's own count
    // cut_at(250, 312) carries the total, cut_at(250) admits that it is unknown. The string "312",
    // or a count of 250 on a thread already known to be longer, must give the second form.
    mail::ListingCompleteness completeness;
    size_t pages;
  };
  const std::vector<Case> cases = {
      {"250 is complete", 250, std::nullopt, mail::ListingCompleteness::complete(), 5},
      {"251 is cut, with its count", 251, std::nullopt, mail::ListingCompleteness::cut_at(250, 251),
       5},
      {"312 is cut, with its count", 312, std::nullopt, mail::ListingCompleteness::cut_at(250, 312),
       5},
      {"312 without a count", 312, Json(nullptr), mail::ListingCompleteness::cut_at(250), 5},
      {"a count of the wrong type", 312, Json("312"), mail::ListingCompleteness::cut_at(250), 5},
      {"a count not above the cap", 312, Json(250), mail::ListingCompleteness::cut_at(250), 5},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The reference points into the vector, so the subtraction is the index of the case. Threads
    // AAQk0 to AAQk5 share one mailbox without mixing.
    const std::string conversation = "AAQk" + std::to_string(&each - cases.data());
    add_thread(conversation, each.messages);
    // Assigned on every round, also when empty, so the override of one case can't leak into the
    // next.
    behave([&](auto& b) { b.count_override = each.count; });
    const size_t before = listings();
    auto got = read(conversation);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->completeness, each.completeness);
    // Six cases, one length: a complete thread of 250 and a cut one of 312 differ only in
    // completeness and in which ids are kept.
    ASSERT_EQ(got->messages.size(), 250u);
    // The first 250 in Graph's order (the newest), then oldest first.
    const size_t first = each.messages - 250;
    EXPECT_EQ(got->messages.front().id, conversation + "-" + std::to_string(first));
    EXPECT_EQ(got->messages.back().id, conversation + "-" + std::to_string(each.messages - 1));
    // Five listings even for 251 messages: the read stops at the cap and doesn't fetch a sixth
    // page just to learn that there is more.
    EXPECT_EQ(listings() - before, each.pages);
  }
  // Each listing asked for 50 of the thread's fields, and a count only first.
  const auto sent = requests_to("/v1.0/me/messages");
  // The list covers all cases in order, so sent[0] and sent[1] are the first and second page of
  // the first thread.
  EXPECT_EQ(*sent[0].query_value("$top"), "50");
  EXPECT_EQ(*sent[0].query_value("$select"), kThreadSelect);
  EXPECT_EQ(*sent[0].query_value("$count"), "true");
  // Checked on the second page on purpose: the header isn't part of a next link, so it has to be
  // added again to each request that follows one.
  EXPECT_EQ(prefers(sent[1]), std::vector<std::string>{kMailPrefer});
}

// OData ends a string literal at a single quote and writes a quote inside it as two. Sixty
// messages force a second page, so the filter must hold across paging as well.
TEST_F(OutlookThreads, AnApostropheInTheConversationIdIsDoubled) {
  const std::string conversation = "O'Brien's";
  add_thread(conversation, 60);
  add_thread("Other", 2);
  auto got = read(conversation);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Would be 62 if the filter let the other conversation through.
  EXPECT_EQ(got->messages.size(), 60u);
  const auto sent = requests_to("/v1.0/me/messages");
  ASSERT_EQ(sent.size(), 2u);
  // Compares the complete list of parameters in order, so an added or a lost one fails the test
  // too.
  EXPECT_EQ(sent[0].query, (testing::Pairs{{"$filter", "conversationId eq 'O''Brien''s'"},
                                           {"$select", kThreadSelect},
                                           {"$top", "50"},
                                           {"$count", "true"}}));
}

TEST_F(OutlookThreads, MessagesReadAsTextWithTheirAttachments) {
  // 2u << 20 is 2,097,152 letters, enough to show that a long body comes back whole and without
  // its tags.
  const std::string big_html = "<p>" + std::string(2u << 20, 'a') + "</p>";
  // Every field here has a quirk that the expectations below pin down: a name that only repeats
  // the address, quotes inside a name, spaces around an address, a recipient with no address, and
  // five attachments of which two are usable files.
  fake_.add_message(
      {{"id", "m1"},
       {"conversationId", "c1"},
       {"receivedDateTime", "2025-02-03T14:05:00Z"},
       {"subject", ""},
       {"from", person("jane@CONTOSO.example", "jane@contoso.example")},
       {"toRecipients",
        Json::array({person("Bob \"the\" Builder", " bob@contoso.example "), person("No", "")})},
       {"ccRecipients", Json::array({{{"emailAddress", {{"name", "x"}}}}})},
       {"body", {{"contentType", "HTML"}, {"content", "<p>Hello&amp;bye</p>"}}},
       {"hasAttachments", true},
       {"attachments",
        Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                      {"id", "att1"},
                      {"name", "plan.pdf"},
                      {"size", 2048}},
                     {{"@odata.type", "#microsoft.graph.itemAttachment"},
                      {"id", "att2"},
                      {"name", "Fwd:\tminutes"}},
                     {{"@odata.type", "#microsoft.graph.referenceAttachment"},
                      {"id", "att3"},
                      {"name", "Shared deck"}},
                     {{"@odata.type", "#microsoft.graph.fileAttachment"}, {"name", "no id"}},
                     {{"@odata.type", "#microsoft.graph.fileAttachment"},
                      {"id", "att5"},
                      {"size", -3}}})}});
  // The stored html and its text form differ, so the expected body tells which one was read. The
  // date is no date at all and 53 characters long, to reach both the fallback and the cut.
  fake_.add_message({{"id", "m2"},
                     {"conversationId", "c1"},
                     {"receivedDateTime", "not a date at all, and rather longer than forty chars"},
                     {"body",
                      {{"contentType", "html"},
                       {"content", "<b>stored</b>"},
                       {"textContent", "asked for as text"}}}});
  // No date, and a subject that is a number: both must come out as absent, without failing the
  // read.
  fake_.add_message({{"id", "m3"},
                     {"conversationId", "c1"},
                     {"body", {{"contentType", "html"}, {"content", big_html}}},
                     {"subject", 7}});
  // Has to be in place before the read, which turns the dates into text. New York is five hours
  // behind UTC in February, so 14:05 becomes 9:05 am.
  ZoneScope zone("America/New_York");
  auto got = read("c1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->messages.size(), 3u);
  // No date sorts first; text dates by their bytes.
  const auto& big = got->messages[0];
  // The messages were stored as m1, m2, m3. The undated m3 moves to the front, and "2025" sorts
  // before "not" because digits have lower byte values than letters.
  EXPECT_EQ(big.id, "m3");
  EXPECT_EQ(big.body, std::string(2u << 20, 'a'));
  EXPECT_EQ(big.date, std::nullopt);
  EXPECT_EQ(big.subject, std::nullopt);

  const auto& first = got->messages[1];
  EXPECT_EQ(first.id, "m1");
  // The name equals the address apart from case, so only the address is kept.
  EXPECT_EQ(first.from, "jane@contoso.example");
  // The inner quotes are dropped so that they can't end the quoted name early, the address is
  // trimmed, and the recipient with an empty address is left out.
  EXPECT_EQ(first.to, "\"Bob the Builder\" <bob@contoso.example>");
  // The only cc entry has no address, so the field is absent and not an empty string.
  EXPECT_EQ(first.cc, std::nullopt);
  // An empty subject stays an empty string, unlike the missing one of m3.
  EXPECT_EQ(first.subject, "");
  EXPECT_EQ(first.date, "Mon 3 Feb 2025, 9:05 am");
  // Attachments that aren't files become lines after the body, in their listed order, and the tab
  // in a name turns into a space. The file without an id gets no line.
  EXPECT_EQ(first.body,
            "Hello&bye\n"
            "[attachment, skipped: Fwd: minutes (an attached email or calendar item, not a file)]\n"
            "[attachment, skipped: Shared deck (a link to a file in OneDrive or SharePoint, not a "
            "file in the email)]");
  // The nameless file stays, with an empty name and its size of -3 raised to 0. The one without an
  // id is dropped, as nothing could fetch it later.
  EXPECT_EQ(first.attachments,
            (std::vector<mail::ThreadAttachment>{{"att1", "plan.pdf", 2048}, {"att5", "", 0}}));

  const auto& second = got->messages[2];
  EXPECT_EQ(second.body, "asked for as text");
  // A date that can't be parsed is shown as it came, cut to 40 characters plus an ellipsis, which
  // is the three bytes at the end.
  EXPECT_EQ(second.date, "not a date at all, and rather longer tha\xE2\x80\xA6");
  // One batch for the one message with attachments.
  const auto posts = batch_posts();
  // The outer list holds the batches, the inner one the requests inside a batch.
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 1u);
  EXPECT_EQ(posts[0][0]["url"], "/me/messages/m1/attachments?$select=id,name,size");
}

TEST_F(OutlookThreads, DatesAreWrittenInTheComputersZone) {
  fake_.add_message(
      {{"id", "m1"}, {"conversationId", "c1"}, {"receivedDateTime", "2025-02-03T14:05:00Z"}});
  // One instant, three zones: 14:05 UTC is five hours earlier in New York and nine hours later in
  // Tokyo. All fall on the same day, so only the clock part differs.
  const std::vector<std::pair<const char*, const char*>> zones = {
      {"America/New_York", "Mon 3 Feb 2025, 9:05 am"},
      {"Asia/Tokyo", "Mon 3 Feb 2025, 11:05 pm"},
      {"UTC", "Mon 3 Feb 2025, 2:05 pm"}};
  for (const auto& [name, text] : zones) {
    SCOPED_TRACE(name);
    // Declared inside the loop, so TZ is put back before the next zone is set.
    ZoneScope zone(name);
    auto got = read("c1");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->messages.at(0).date, text);
  }
}

TEST_F(OutlookThreads, ReadingFailsWithTheSentenceOfWhatWentWrong) {
  // The slash would split the id into two path segments of the attachments URL, so the id is
  // refused. The attachment flag matters: it is what makes the read use the id in a URL.
  fake_.add_message({{"id", "bad/id"}, {"conversationId", "slash"}, {"hasAttachments", true}});
  // A missing id is an error here because the attachments are asked for by id. Messages without
  // attachments are read with an empty id, as the test of hostile answers shows.
  fake_.add_message({{"conversationId", "noid"}, {"hasAttachments", true}});
  fake_.add_message({{"id", "m1"},
                     {"conversationId", "gone"},
                     {"hasAttachments", true},
                     {"attachments", Json::array()}});
  fake_.add_message({{"id", "m2"}, {"conversationId", "gone"}, {"hasAttachments", true}});
  // Scripts a 404 for the batch's request "1". One failed request inside a batch ends the whole
  // read, and its code and message are carried into the error.
  behave([](auto& b) {
    b.batch_script = {
        {"1",
         {{{"status", 404},
           {"body", {{"error", {{"code", "ErrorItemNotFound"}, {"message", "Gone"}}}}}}}}};
  });
  struct Case {
    const char* id;
    std::string error;
  };
  // The first id matches nothing in the mailbox: an empty listing is an error, not a thread with
  // no messages.
  const std::vector<Case> cases = {
      {"nothing", "this mailbox has no such thread"},
      {"slash", "not an Outlook id"},
      {"noid", "Outlook listed a message without an id"},
      {"gone",
       "could not list a message's attachments: Microsoft Graph returned 404: ErrorItemNotFound: "
       "Gone"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.id);
    auto got = read(each.id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), each.error);
  }
}

TEST_F(OutlookThreads, HostileAnswersAreRefusedOrReadAsNothing) {
  add_thread("c1", 3);
  // Well-formed JSON, 100,000 arrays deep. A parser that recursed without a limit could run out of
  // stack, so the expected outcome is an ordinary error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"value not an array", R"({"value": {"id": "x"}})",
       "Microsoft Graph answered a page of this thread's messages that holds no list of "
       "messages, so the thread could not be read; try again later"},
      {"no value", R"({"@odata.count": 3})",
       "Microsoft Graph answered a page of this thread's messages that holds no list of "
       "messages, so the thread could not be read; try again later"},
      {"not JSON", "<html>", std::string(kInvalidGraphResponse)},
      {"deep JSON", deep, std::string(kInvalidGraphResponse)},
      {"messages that are not objects", R"({"value": [1, "two", null]})", ""},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // The raw body replaces the listing, so the three stored messages are not what the read gets.
    behave([&](auto& b) { b.raw_replies = {{"/v1.0/me/messages", each.body}}; });
    auto got = read("c1");
    // An empty error marks the case that must succeed.
    if (each.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      // Each of 1, "two" and null becomes one empty message. The empty id proves that they come
      // from the raw answer and not from the stored thread, which also has three messages.
      EXPECT_EQ(got->messages.size(), 3u);
      EXPECT_EQ(got->messages[0].id, "");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, each.error);
  }
}

// Graph answering empty pages for ever, each naming a next one: the read
// and the reply's lookup stop at their count of pages and say so.
TEST_F(OutlookThreads, APageChainThatNeverEndsStopsAtItsCountOfPages) {
  add_thread("c1", 3);
  // Points at the fake itself, so the link passes the origin check and only the page limit can end
  // the chain.
  const std::string next = fake_.base_url() + "/v1.0/me/messages?%24skip=50";
  // The second value repeats one draft on every page, which gives the reply lookup nothing to
  // settle on.
  for (const char* value : {"[]", R"([{"id": "c1-0", "isDraft": true}])"}) {
    SCOPED_TRACE(value);
    const std::string page =
        std::string(R"({"value": )") + value + R"(, "@odata.nextLink": ")" + next + "\"}";
    behave([&](auto& b) { b.raw_replies = {{"/v1.0/me/messages", page}}; });
    const size_t before = listings();
    // Repeated ids are counted each time: 25 pages of one message make 25 held. That is far below
    // the cap of 250, so the page count is what stops the read.
    const size_t held = std::string(value) == "[]" ? 0 : kThreadMostPages;
    const std::string sentence =
        "Microsoft Graph still named another page of this thread's messages after 25 pages (" +
        std::to_string(held) +
        " messages), so Quenmoor stopped asking and the thread could not be read; try again later";
    auto got = read("c1");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), sentence);
    EXPECT_EQ(listings() - before, kThreadMostPages);
    auto reply = connector()->reply_context(account_, "c1", {});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().text(), sentence);
    // The difference spans both calls: 25 pages for the read and 25 more for the reply's lookup.
    EXPECT_EQ(listings() - before, 2 * kThreadMostPages);
  }
}

TEST_F(OutlookThreads, ANextLinkOffGraphIsRefusedBeforeAnyToken) {
  add_thread("c1", 60);
  // Sixty messages need a second page, and this makes the first page name one on another host.
  behave([](auto& b) { b.mail_next_origin = "https://graph.attacker.example"; });
  auto c = connector();
  auto got = c->read_thread(account_, "c1", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), kOutsideGraph);
  // Only the first page was asked for, and the single token post belongs to it: the foreign link
  // caused neither a listing nor a new token.
  EXPECT_EQ(listings(), 1u);
  EXPECT_EQ(token_posts(), 1u);
}

TEST_F(OutlookThreads, ATokenThatExpiresBetweenPagesIsRenewedOnce) {
  add_thread("c1", 120);
  // The second listing is the one that meets the expired token. 120 messages make pages of 50, 50
  // and 20, so three listings plus the repeated one give four.
  behave([](auto& b) { b.expire_token_at = 2; });
  auto got = read("c1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Also shows that the repeated page wasn't added twice.
  EXPECT_EQ(got->messages.size(), 120u);
  EXPECT_EQ(listings(), 4u);  // the second page twice
  EXPECT_EQ(token_posts(), 2u);
}

TEST_F(OutlookThreads, FaultsOfTheListingEndTheRead) {
  add_thread("c1", 3);
  struct Case {
    const char* name;
    Fault fault;
    std::string message;
  };
  Fault cut{FaultKind::cut_off};
  Fault busy{FaultKind::too_many_requests};
  busy.retry_after = 7;
  Fault broken{FaultKind::malformed_json};
  Fault huge{FaultKind::huge};
  // Ten bytes more than 16 MiB. The expected error is the same sentence as for an answer that
  // can't be parsed.
  huge.bytes = (16u << 20) + 10;
  const std::vector<Case> cases = {
      {"cut off", cut, std::string(kInvalidGraphResponse)},
      {"429", busy, "Microsoft Graph returned 429 Too Many Requests"},
      {"malformed JSON", broken, std::string(kInvalidGraphResponse)},
      {"a huge body", huge, std::string(kInvalidGraphResponse)},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    fake_.http().fault("GET", "/v1.0/me/messages", each.fault);
    auto got = read("c1");
    ASSERT_FALSE(got.ok());
    // Compares only the start, so a case may leave out what the message says after it.
    EXPECT_EQ(got.error().message.substr(0, each.message.size()), each.message);
  }
}

TEST_F(OutlookThreads, AListingThatStallsOrNeverEndsIsGivenUp) {
  using namespace std::chrono_literals;
  // A client with a 500 ms setting, so the test needn't wait for the usual one. It is a local
  // whose address is stored in clients_, so no connector may use it after the test body ends.
  router::HttpClient quick(
      api_client_settings({qm::testing::shared_test_certificates().ca_pem, {}}, 500ms));
  clients_.api = &quick;
  add_thread("c1", 3);
  // Two ways to hang: this one sends something every 50 ms and so never falls quiet, while the
  // other holds back the head for 3 seconds, well past the 500 ms.
  Fault endless{FaultKind::endless};
  endless.interval = 50ms;
  Fault stalled{FaultKind::delay_head};
  stalled.delay = 3000ms;
  for (const Fault& fault : {endless, stalled}) {
    fake_.http().fault("GET", "/v1.0/me/messages", fault);
    auto got = read("c1");
    ASSERT_FALSE(got.ok());
    const std::string text = got.error().text();
    // rfind from position 0 is a starts-with check. Either sentence will do, since which limit is
    // hit first depends on the fault.
    EXPECT_TRUE(text.rfind(kInvalidGraphResponse, 0) == 0 || text.rfind(kDownloadWentQuiet, 0) == 0)
        << text;
  }
}

// Sets up the thread to answer, a newer draft on it, a conversation of drafts only, and one
// message more than the cap.
TEST_F(OutlookThreads, TheReplyContextIsTheNewestMessageThatIsNotADraft) {
  fake_.add_message({{"id", "old"},
                     {"conversationId", "c1"},
                     {"receivedDateTime", "2025-01-01T10:00:00Z"},
                     {"from", person("Jane", "jane@contoso.example")},
                     {"toRecipients", Json::array({person("Ada", "ada@contoso.example")})},
                     {"replyTo", Json::array({person("", "list@contoso.example")})},
                     {"subject", "Plans"},
                     {"isDraft", false}});
  fake_.add_message({{"id", "draft"},
                     {"conversationId", "c1"},
                     {"receivedDateTime", "2025-01-02T10:00:00Z"},
                     {"subject", "Re: Plans"},
                     {"isDraft", true}});
  fake_.add_message({{"id", "d1"}, {"conversationId", "drafts"}, {"isDraft", true}});
  add_thread("long", 251);
  auto c = connector();
  auto got = c->reply_context(account_, "c1", {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The draft is a day newer but is passed over. The last field is the id of the message to
  // answer, and the reply-to entry has no name, so it is a bare address.
  EXPECT_EQ(*got,
            (mail::ReplyContext{"\"Jane\" <jane@contoso.example>", "\"Ada\" <ada@contoso.example>",
                                "list@contoso.example", "Plans", "old"}));
  // The first listing is the reply's own, and it asks for a different set of fields than a read of
  // the thread does.
  EXPECT_EQ(*requests_to("/v1.0/me/messages").at(0).query_value("$select"), kReplySelect);

  auto drafts = c->reply_context(account_, "drafts", {});
  // A conversation of drafts and one that doesn't exist end in the same error, as neither holds a
  // message to answer.
  ASSERT_FALSE(drafts.ok());
  EXPECT_EQ(drafts.error().text(), "thread has no messages");
  auto none = c->reply_context(account_, "nothing", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "thread has no messages");
  // With 251 messages the lookup holds only 250 and can't prove that the newest is among them, so
  // it fails and doesn't answer a message that may not be the latest.
  auto cut = c->reply_context(account_, "long", {});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(),
            "this thread is too long to read in full (first 250 of 251 messages), so its latest "
            "message could not be found to reply to; reply in Outlook");
}

TEST_F(OutlookThreads, IdsAreTheImmutableOnesTheHeaderAsksFor) {
  add_thread("c1", 1);
  auto got = read("c1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  // A thread of one message stores only c1-0, and that id must come back unchanged.
  EXPECT_EQ(got->messages.at(0).id, "c1-0");
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_threads_test
