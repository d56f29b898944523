// Outlook search through the real connector against the fake's Graph
// mailbox: page tokens both ways, the KQL or filter query byte for byte,
// Junk Email and Deleted Items left out, the local read and flag check,
// grouping by conversation and each thread's summary from its listing.
#include <gtest/gtest.h>

#include <cstdio>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::outlook_search_test {
namespace {

using namespace graph_fixture;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Checks how search criteria and page positions become Graph requests, and how Graph's answers
// become a page of thread summaries. Token decoding, next-link reading and query building are
// called directly; the other tests seed the fake, search through the connector and then read the
// requests the fake recorded. A search fetches one page of messages, looks up in a batch the
// folders to leave out when all folders are searched, and lists the conversations found in a
// further batch. The batch counts in the tests follow from those steps.
year_month_day ymd(int y, unsigned m, unsigned d) { return {year(y), month(m), day(d)}; }

Json from(const std::string& address) {
  return {{"emailAddress", {{"name", ""}, {"address", address}}}};
}

class OutlookSearch : public GraphAccount {
 protected:
  void SetUp() override {
    GraphAccount::SetUp();
    add_own_folders();
  }
  void add(const std::string& id, const std::string& conversation, const std::string& when,
           const std::string& folder = "inbox-id", Json extra = Json::object()) {
    Json message = {{"id", id},
                    {"conversationId", conversation},
                    {"receivedDateTime", when},
                    {"from", from("jane@contoso.example")},
                    {"subject", "Budget " + id},
                    {"bodyPreview", "preview of " + id},
                    {"isRead", false},
                    {"parentFolderId", folder}};
    // Extra fields are written last and replace the defaults, which lets a test give a field the
    // wrong type, such as a numeric conversationId.
    for (const auto& [name, value] : extra.items()) message[name] = value;
    fake_.add_message(message);
  }
  mail::MailResult<mail::SearchPage> search(const mail::SearchCriteria& criteria, uint32_t max = 10,
                                            std::optional<std::string> token = std::nullopt) {
    return connector()->search(account_, criteria, max, token, {});
  }
  // Matches both /me/messages and a folder's messages by the last nine characters. The length is
  // checked first because the subtraction is unsigned and would wrap on a shorter path.
  std::vector<FakeRequest> pages() {
    std::vector<FakeRequest> out;
    for (auto& r : fake_.http().requests())
      if (r.path.size() >= 9 && r.path.compare(r.path.size() - 9, 9, "/messages") == 0)
        out.push_back(r);
    return out;
  }
  static std::vector<std::string> ids(const mail::SearchPage& page) {
    std::vector<std::string> out;
    for (const auto& t : page.threads) out.push_back(t.thread_id);
    return out;
  }
};

// An s token carries a decimal $skip and a k token carries a $skiptoken as hex. Anything else must
// fail with the same text from the decoder and from the search.
TEST_F(OutlookSearch, PageTokensBecomeTheirPositionOrAreRefused) {
  add("m1", "c1", "2025-03-01T10:00:00Z");
  struct Case {
    const char* token;
    std::optional<std::pair<const char*, const char*>> pair;  // none: refused
  };
  // Row k616263 is the bytes 61, 62, 63, which spell abc, and k4D6b shows that hex digits of
  // either case are read. Among those refused, 18446744073709551616 is 2 to the 64th, one more
  // than 64 bits hold; kab1 has an odd number of digits; k80 decodes to a byte outside ASCII.
  const std::vector<Case> cases = {
      {"s0", {{"$skip", "0"}}},
      {"s+7", {{"$skip", "7"}}},
      {"k616263", {{"$skiptoken", "abc"}}},
      {"k4D6b", {{"$skiptoken", "Mk"}}},
      {"s-1", std::nullopt},
      {"s", std::nullopt},
      {"s+", std::nullopt},
      {"s18446744073709551616", std::nullopt},
      {"k", std::nullopt},
      {"kab1", std::nullopt},
      {"kzz", std::nullopt},
      {"k80", std::nullopt},
      {"x1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.token);
    const size_t before = fake_.http().request_count();
    auto got = decode_page_token(each.token);
    if (!each.pair) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(),
                "page_token must be the next_page_token from a previous email_search call");
      auto searched = search({}, 10, std::string(each.token));
      ASSERT_FALSE(searched.ok());
      EXPECT_EQ(searched.error().text(), got.error().text());
      // The token is decoded before anything is sent, so a bad one costs no request, not even one
      // for an access token.
      EXPECT_EQ(fake_.http().request_count(), before);
      continue;
    }
    ASSERT_TRUE(got.ok());
    const auto query = search_query({}, "", 10, *got);
    EXPECT_EQ(query.pairs.back(),
              (std::pair<std::string, std::string>{each.pair->first, each.pair->second}));
  }
  // A position the fake cannot take is still sent as it came.
  auto skipped = search({}, 10, "s+7");
  ASSERT_TRUE(skipped.ok()) << skipped.error().text();
  EXPECT_EQ(*pages().back().query_value("$skip"), "7");
}

TEST_F(OutlookSearch, NextLinksGiveTokensOfTheirOwnForm) {
  struct Case {
    const char* link;
    std::optional<std::string> token;
  };
  // The limit is tried on both sides: a skip token of 95 characters is kept, one of 96 gives no
  // page token.
  const std::string t95(95, 'a');
  // The table below keeps pointers into these strings, so they must live until the loop ends.
  const std::string link95 = "https://g.example/v1.0/me/messages?%24skiptoken=" + t95;
  const std::string link96 = link95 + "a";
  std::string hex95;
  for (int i = 0; i < 95; ++i) hex95 += "61";
  // Values are URL-decoded first: %2B020 becomes +020 and reads as 20, while a bare + becomes a
  // space and is refused. Of two $skip values the last counts. A $skiptoken wins over $skip even
  // when empty, and then there is no token. Mk+1 decodes to Mk, a space and 1, hence 4d6b2031. A
  // relative link is not read.
  const std::vector<Case> cases = {
      {"https://g.example/v1.0/me/messages?%24top=10&%24skip=20", "s20"},
      {"https://g.example/v1.0/me/messages?$skip=%2B020", "s20"},
      {"https://g.example/v1.0/me/messages?$skip=+020", std::nullopt},
      {"https://g.example/v1.0/me/messages?$skip=1&$skip=x", std::nullopt},
      {"https://g.example/v1.0/me/messages?$skip=x&$skip=3", "s3"},
      {"https://g.example/v1.0/me/messages?$skiptoken=Mk+1&$skip=5", "k4d6b2031"},
      {"https://g.example/v1.0/me/messages?$skiptoken=&$skip=5", std::nullopt},
      {link95.c_str(), "k" + hex95},
      {link96.c_str(), std::nullopt},
      {"https://g.example/v1.0/me/messages", std::nullopt},
      {"not a url", std::nullopt},
      {"/v1.0/me/messages?$skip=5", std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.link);
    EXPECT_EQ(next_page_token_from_link(each.link), each.token);
  }
  // Whatever a link gave comes back as the same position.
  EXPECT_EQ(decode_page_token("k" + hex95).value().skip_token, t95);
}

TEST_F(OutlookSearch, TheKqlExampleIsSentByteForByte) {
  add("m1", "c1", "2025-03-10T10:00:00Z", "inbox-id",
      {{"subject", "Budget review"}, {"hasAttachments", true}});
  add("m2", "c2", "2025-03-11T10:00:00Z", "inbox-id",
      {{"subject", "Budget review"}, {"hasAttachments", true}, {"isRead", true}});
  mail::SearchCriteria criteria;
  criteria.text = "budget review";
  criteria.from = "jane";
  criteria.after = ymd(2025, 3, 1);
  // The bound is exclusive but the query uses <=, so 2025-04-01 is sent as 2025-03-31.
  criteria.before = ymd(2025, 4, 1);
  criteria.has_attachment = true;
  criteria.unread = true;
  auto got = search(criteria);
  ASSERT_TRUE(got.ok()) << got.error().text();
  const auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  // Nothing here asks for unread mail: with $search in use the read state is checked on the
  // answer, which drops m2 and sets filtered_after_search.
  EXPECT_EQ(sent[0].target,
            "/v1.0/me/messages?%24top=10&%24select=id%2CconversationId%2CreceivedDateTime%2Cfrom%"
            "2Csubject%2CbodyPreview%2CisRead%2Cflag%2CparentFolderId&%24search=%22budget+AND+"
            "review+AND+from%3Ajane+AND+received%3E%3D2025-03-01+AND+received%3C%3D2025-03-31+AND+"
            "hasattachment%3Atrue%22");
  EXPECT_EQ(prefers(sent[0]), std::vector<std::string>{kMailPrefer});
  // The read one was checked here, after the search.
  EXPECT_EQ(ids(*got), std::vector<std::string>{"c1"});
  EXPECT_TRUE(got->filtered_after_search);
}

TEST_F(OutlookSearch, QueriesAsTheCriteriaAsk) {
  struct Case {
    const char* name;
    mail::SearchCriteria criteria;
    uint32_t max;
    PagePosition position;
    std::string path;
    QueryPairs pairs;
    bool local;
  };
  const auto criteria = [](auto fill) {
    mail::SearchCriteria c;
    fill(c);
    return c;
  };
  const std::string sel = kSearchSelect;
  // Criteria with words, people, dates or attachments go into $search, without an $orderby; read
  // and flag alone go into $filter. There the date clause comes first, since Graph wants a
  // property used in $orderby to lead the filter, and its 1900 bound excludes no real mail.
  const std::vector<Case> cases = {
      {"flags filtered in the inbox",
       criteria([](auto& c) {
         c.unread = true;
         c.starred = true;
         c.folder = mail::SearchFolder::Known::inbox;
       }),
       50,
       {50, std::nullopt},
       "/me/mailFolders/inbox/messages",
       {{"$top", "50"},
        {"$select", sel},
        {"$filter",
         "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq false and flag/flagStatus eq "
         "'flagged'"},
        {"$orderby", "receivedDateTime desc"},
        {"$skip", "50"}},
       false},
      {"read and not flagged",
       criteria([](auto& c) {
         // False is a condition of its own: it asks for read mail with isRead eq true, whereas an
         // unset value adds no clause.
         c.unread = false;
         c.starred = false;
       }),
       10,
       {},
       "/me/messages",
       {{"$top", "10"},
        {"$select", sel},
        {"$filter",
         "receivedDateTime ge 1900-01-01T00:00:00Z and isRead eq true and flag/flagStatus ne "
         "'flagged'"},
        {"$orderby", "receivedDateTime desc"}},
       false},
      {"nothing set",
       {},
       10,
       {},
       "/me/messages",
       {{"$top", "10"}, {"$select", sel}, {"$orderby", "receivedDateTime desc"}},
       false},
      {"words split at any white space, the day before a leap day",
       criteria([](auto& c) {
         c.text = "a\t\tb  c";
         c.from = "Jane Smith";
         // The day before is a calendar step: 2024 is a leap year, so 2024-03-01 gives 2024-02-29.
         c.before = ymd(2024, 3, 1);
         c.has_attachment = false;
         c.starred = true;
       }),
       10,
       {std::nullopt, "tok"},
       "/me/messages",
       {{"$top", "10"},
        {"$select", sel},
        {"$search",
         "\"a AND b AND c AND from:Jane AND from:Smith AND received<=2024-02-29 AND "
         "hasattachment:false\""},
        {"$skiptoken", "tok"}},
       true},
      {"the year before, to and subject",
       criteria([](auto& c) {
         c.to = "bob";
         // The three escaped bytes are an em space in UTF-8, so splitting has to know white space
         // beyond ASCII; each part gets its own subject: prefix.
         c.subject = "Q1\xE2\x80\x83plan";
         c.before = ymd(2025, 1, 1);
       }),
       10,
       {},
       "/me/messages",
       {{"$top", "10"},
        {"$select", sel},
        {"$search", "\"to:bob AND subject:Q1 AND subject:plan AND received<=2024-12-31\""}},
       false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string segment = each.criteria.folder ? "inbox" : "";
    const SearchQuery got = search_query(each.criteria, segment, each.max, each.position);
    EXPECT_EQ(got.path, each.path);
    EXPECT_EQ(got.pairs, each.pairs);
    EXPECT_EQ(got.local_check, each.local);
  }
}

TEST_F(OutlookSearch, JunkAndDeletedItemsAreLeftOutOfAnAllFolderSearch) {
  add("m1", "c1", "2025-03-03T10:00:00Z");
  add("m2", "c2", "2025-03-02T10:00:00Z", "junk-id");
  add("m3", "c3", "2025-03-01T10:00:00Z", "deleted-id");
  // The extra field replaces inbox-id with an unusable id; such a message is left out along with
  // the junk and deleted ones.
  add("m4", "c4", "2025-02-28T10:00:00Z", "inbox-id", {{"parentFolderId", "bad/id"}});
  auto got = search({});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"c1"});
  EXPECT_TRUE(got->filtered_after_search);
  const auto sent = pages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, (testing::Pairs{{"$top", "10"},
                                           {"$select", kSearchSelect},
                                           {"$orderby", "receivedDateTime desc"}}));
  const auto posts = batch_posts();
  // The first batch looks up the ids of the two folders, the second lists the one thread left.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0][0]["url"], "/me/mailFolders/junkemail?$select=id");
  EXPECT_EQ(posts[0][1]["url"], "/me/mailFolders/deleteditems?$select=id");

  // A folder search leaves nothing out by folder and asks no batch for it.
  mail::SearchCriteria inbox;
  inbox.folder = mail::SearchFolder::Known::inbox;
  auto in_inbox = search(inbox);
  ASSERT_TRUE(in_inbox.ok()) << in_inbox.error().text();
  EXPECT_EQ(ids(*in_inbox), std::vector<std::string>{"c1"});
  EXPECT_FALSE(in_inbox->filtered_after_search);
  // The third batch is this search's own thread listing; a folder lookup would have made it four.
  EXPECT_EQ(batch_posts().size(), 3u);
}

TEST_F(OutlookSearch, APageOfOnlyJunkKeepsItsNextToken) {
  for (int i = 0; i < 3; ++i)
    add("j" + std::to_string(i), "cj" + std::to_string(i),
        "2025-03-0" + std::to_string(i + 1) + "T10:00:00Z", "junk-id");
  auto got = search({}, 2);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_TRUE(got->threads.empty());
  EXPECT_TRUE(got->filtered_after_search);
  // Two of the three messages were on the page and both were dropped, but the token counts what
  // Graph passed over, not what is shown, so a caller can still reach the third.
  EXPECT_EQ(got->next_page_token, "s2");
  // No thread, no listing batch.
  EXPECT_EQ(batch_posts().size(), 1u);
}

TEST_F(OutlookSearch, SpecialFolderLookupsThatFailEndTheSearch) {
  add("m1", "c1", "2025-03-03T10:00:00Z", "deleted-id");
  // A 404 here means that the mailbox has no such folder, so there is nothing to leave out; the
  // other failures below end the search, because junk could otherwise slip into the results.
  const Json missing = {
      {"status", 404},
      {"body", {{"error", {{"code", "ErrorItemNotFound"}, {"message", "Not found."}}}}}};
  struct Case {
    const char* name;
    // Keyed by the id of the request in the batch: 0 is the Junk Email lookup, 1 the Deleted Items
    // one.
    std::map<std::string, std::vector<Json>> script;
    std::optional<std::string> error;  // none: the search goes on
  };
  const std::vector<Case> cases = {
      {"no Junk Email folder: Deleted Items still left out", {{"0", {missing}}}, std::nullopt},
      {"a lookup answered 500",
       {{"1", {{{"status", 500}}}}},
       std::string(kSpecialFoldersMissing) + ": Microsoft Graph returned 500: unknown: "},
      {"a lookup left unanswered",
       {{"0", {Json(nullptr)}}},
       std::string(kSpecialFoldersMissing) + ": Microsoft Graph did not answer this request"},
      {"an id that is not usable",
       {{"1", {{{"status", 200}, {"body", {{"id", "x/y"}}}}}}},
       std::string(kSpecialFoldersMissing) + ": Outlook gave no usable id for one"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave([&](auto& b) { b.batch_script = each.script; });
    auto got = search({});
    if (!each.error) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_TRUE(got->threads.empty());
      EXPECT_TRUE(got->filtered_after_search);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), *each.error);
  }
}

TEST_F(OutlookSearch, ThreadsAreSummarisedFromTheirListings) {
  // c1 has three messages on the page and one more older; c2's newest
  // message is newer than c1's, though Graph lists it later.
  add("a1", "c1", "2025-03-05T10:00:00Z");
  add("a2", "c1", "2025-03-04T10:00:00Z");
  add("a3", "c1", "2025-03-03T10:00:00Z");
  // This message is in another folder and so not on the inbox page, but the listing of its
  // conversation covers the whole mailbox and finds it.
  add("a0", "c1", "2024-12-01T10:00:00Z", "archive-id");
  // Each unusable field falls back by itself: an empty subject, a sender without an address and a
  // numeric preview.
  add("b1", "c2", "2025-03-06T10:00:00Z", "inbox-id",
      {{"subject", ""}, {"from", Json::object()}, {"bodyPreview", 5}});
  add("x1", "c'q", "2025-03-02T10:00:00Z");
  add("n1", "c3", "", "inbox-id", {{"receivedDateTime", nullptr}});
  // A conversation id that is not text cannot name a thread, so this message is dropped.
  add("z1", "", "2025-03-01T09:00:00Z", "inbox-id", {{"conversationId", 42}});
  mail::SearchCriteria criteria;
  criteria.folder = mail::SearchFolder::Known::inbox;
  auto got = search(criteria, 20);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->filtered_after_search);
  // Threads are ordered by their newest message, and the undated one comes last.
  ASSERT_EQ(ids(*got), (std::vector<std::string>{"c2", "c1", "c'q", "c3"}));
  const auto& t2 = got->threads[0];
  EXPECT_EQ(t2.subject, "(no subject)");
  EXPECT_EQ(t2.from, "(unknown sender)");
  EXPECT_EQ(t2.snippet, "");
  const auto& t1 = got->threads[1];
  EXPECT_EQ(t1.message_count, 4u);
  EXPECT_FALSE(t1.more_messages);
  EXPECT_EQ(t1.subject, "Budget a1");
  EXPECT_EQ(t1.from, "jane@contoso.example");
  EXPECT_EQ(t1.snippet, "preview of a1");
  EXPECT_EQ(got->threads[3].date, "(no date)");
  const auto posts = batch_posts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 4u);
  // OData writes a quote inside a string as two, so c'q becomes c''q before it is URL-encoded.
  EXPECT_EQ(posts[0][2]["url"],
            "/me/messages?%24filter=conversationId+eq+%27c%27%27q%27&%24select=id%"
            "2CreceivedDateTime%2Cfrom%2Csubject%2CbodyPreview&%24top=50");

  // A listing that fails leaves its thread to its page messages.
  behave([](auto& b) { b.batch_script = {{"1", {{{"status", 503}}, {{"status", 503}}}}}; });
  auto fallback = search(criteria, 20);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  // Only a1, a2 and a3 were on the page; more_messages is set because without the listing nothing
  // shows that there are no others.
  EXPECT_EQ(fallback->threads[1].message_count, 3u);
  EXPECT_TRUE(fallback->threads[1].more_messages);
  EXPECT_EQ(fallback->threads[1].subject, "Budget a1");
  // So does a whole listing batch that fails.
  behave([](auto& b) { b.fail_batch_post = 4; });
  auto whole = search(criteria, 20);
  ASSERT_TRUE(whole.ok()) << whole.error().text();
  EXPECT_EQ(whole->threads[1].message_count, 3u);
  EXPECT_TRUE(whole->threads[1].more_messages);
}

TEST_F(OutlookSearch, AThreadOverTwoPagesAndALongOne) {
  // Messages come a minute apart, odd ones in long and even ones in spread. The newest, m59, is
  // odd, so long comes first.
  for (int i = 0; i < 60; ++i) {
    char when[32];
    std::snprintf(when, sizeof when, "2025-03-01T10:%02d:00Z", i);
    add("m" + std::to_string(i), i % 2 ? "long" : "spread", when);
  }
  // The page holds m59 down to m30, fifteen from each conversation, yet the count below is 30
  // because it comes from the thread's own listing.
  auto first = search({}, 30);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_EQ(ids(*first), (std::vector<std::string>{"long", "spread"}));
  EXPECT_EQ(first->threads[0].message_count, 30u);
  EXPECT_FALSE(first->threads[0].more_messages);
  ASSERT_TRUE(first->next_page_token);
  EXPECT_EQ(*first->next_page_token, "s30");
  auto second = search({}, 30, first->next_page_token);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"long", "spread"}));
  EXPECT_EQ(second->next_page_token, std::nullopt);

  // Skip tokens round the next page too.
  behave([](auto& b) { b.skiptoken_length = 95; });
  auto by_token = search({}, 30);
  ASSERT_TRUE(by_token.ok());
  ASSERT_TRUE(by_token->next_page_token);
  // The letter k and two hex digits for each of 95 characters: 1 + 190.
  EXPECT_EQ(by_token->next_page_token->size(), 191u);
  auto after_token = search({}, 30, by_token->next_page_token);
  ASSERT_TRUE(after_token.ok()) << after_token.error().text();
  EXPECT_EQ(after_token->threads.size(), 2u);
  behave([](auto& b) { b.skiptoken_length = 96; });
  auto too_long = search({}, 30);
  ASSERT_TRUE(too_long.ok());
  // At 96 characters the search still succeeds but offers no next page token.
  EXPECT_EQ(too_long->next_page_token, std::nullopt);

  // A thread of more than 50 messages says there may be more.
  for (int i = 0; i < 55; ++i)
    add("n" + std::to_string(i), "big", "2025-04-01T00:00:00Z", "inbox-id");
  auto big = search({}, 1);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->threads.at(0).thread_id, "big");
  // The listing asks for 50 messages at most, so 55 are reported as 50 with more to come.
  EXPECT_EQ(big->threads.at(0).message_count, 50u);
  EXPECT_TRUE(big->threads.at(0).more_messages);
}

TEST_F(OutlookSearch, ATokenThatExpiresBetweenThePageAndTheBatchIsRenewed) {
  add("m1", "c1", "2025-03-03T10:00:00Z");
  behave([](auto& b) { b.expire_token_at = 2; });
  auto got = search({});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"c1"});
  EXPECT_EQ(token_posts(), 2u);
  // The folder lookup that was refused, its repeat with the new token, and the thread listing.
  EXPECT_EQ(requests_to(FakeMicrosoft::kBatchPath).size(), 3u);
}

TEST_F(OutlookSearch, NamedFoldersAreFoundInTheFolderMap) {
  fake_.add_folder({{"id", "travel-id"}, {"displayName", "Travel"}});
  fake_.add_folder({{"id", "hotels-id"}, {"displayName", "Hotels"}}, "travel-id");
  add("m1", "c1", "2025-03-03T10:00:00Z", "hotels-id");
  add("m2", "c2", "2025-03-03T10:00:00Z");
  mail::SearchCriteria hotels;
  // Path segments match display names without regard to case and follow the folder tree from the
  // top.
  hotels.folder = mail::SearchFolder::named("travel/hotels");
  auto got = search(hotels);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"c1"});
  EXPECT_EQ(pages().back().path, "/v1.0/me/mailFolders/hotels-id/messages");

  mail::SearchCriteria junk;
  junk.folder = mail::SearchFolder::named("Junk Email");
  auto refused = search(junk);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "this mailbox has no folder named \"Junk Email\". Its folders are: Inbox, Archive, "
            "Travel, Travel/Hotels");

  // With the four folders named in the error above, these 500 make the 504 in the text below. A
  // folder missing from a cut list may still exist, so the error must not say that there is none.
  for (int i = 0; i < 500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04d", i);
    fake_.add_folder({{"id", id}, {"displayName", id}, {"childFolderCount", 0}});
  }
  mail::SearchCriteria nowhere;
  nowhere.folder = mail::SearchFolder::named("nowhere");
  auto cut = search(nowhere);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(),
            "could not find a folder named \"nowhere\": the folder list is not complete (it shows "
            "the first 497 of 504 folders), so it may still exist");
}

TEST_F(OutlookSearch, HostilePagesAreReadAsLittleOrNothing) {
  add("m1", "c1", "2025-03-03T10:00:00Z");
  struct Case {
    const char* name;
    std::string body;
    size_t threads;
    std::optional<std::string> token;
  };
  // A wrong value counts as no messages, and the next link beside it is still read: $skip=9 gives
  // s9.
  const std::vector<Case> cases = {
      {"value not an array", R"({"value": 3, "@odata.nextLink": "https://x.example/?$skip=9"})", 0,
       "s9"},
      {"messages that are not objects", R"({"value": [1, [], "x", null]})", 0, std::nullopt},
      {"a next link that is not text", R"({"value": [], "@odata.nextLink": 7})", 0, std::nullopt},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave([&](auto& b) { b.raw_replies = {{"/v1.0/me/messages", each.body}}; });
    auto got = search({});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->threads.size(), each.threads);
    EXPECT_EQ(got->next_page_token, each.token);
  }
  // JSON cut short is different: the page cannot be read at all, so the search fails rather than
  // showing an empty page.
  behave([](auto& b) { b.raw_replies = {{"/v1.0/me/messages", "{\"value\": ["}}; });
  auto broken = search({});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, kInvalidGraphResponse);
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_search_test
