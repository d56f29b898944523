/*
 * Runs the Gmail connector against a fake Google server held in memory and checks two things: the
 * results it hands back, and the requests the fake recorded. A typical test stores threads, labels
 * or attachments in the fake, arranges delays, refusals or faults, calls the connector, then
 * compares paths, queries, bodies and counts. The fixture shares one fake and one account between
 * the steps of a test, so request counts add up and some tests take a count before the call they
 * measure. Setup must come before the call it is meant to affect. The pruning of deeply nested
 * JSON is tested on its own, without the fixture.
 */
#include <gtest/gtest.h>

#include "connectors_google/gmail_message.h"
#include "google_provider_fixture.h"

namespace qm::connectors::google::gmail_provider_test {
namespace {

using provider_fixture::GoogleProvider;
using qm::testing::FakeGoogle;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::Fault;
using qm::testing::FaultKind;
using qm::testing::Pairs;
using namespace std::chrono_literals;

// Adds a way to fill the fake mailbox to the shared Google fixture, which supplies the fake, the
// account, the connector and the record of requests.
class GmailProvider : public GoogleProvider {
 public:
  // Stores n threads of one message each, numbered from 0, so that thread "t3" holds message "m3"
  // from "Sender 3". The numbers let a test tell which thread a result came from. The snippet
  // holds an HTML entity and the date an offset of its own, so both conversions can be checked.
  void threads(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const std::string id = "t" + std::to_string(i);
      google_.put_thread(id,
                         {FakeGoogle::message("m" + std::to_string(i),
                                              {{"From", "Sender " + std::to_string(i)},
                                               {"Subject", "Subject " + std::to_string(i)},
                                               {"Date", "Mon, 3 Mar 2025 21:05:00 +1100"}},
                                              "body " + std::to_string(i))},
                         {"INBOX"}, "snip &amp; " + std::to_string(i));
    }
  }
};

TEST_F(GmailProvider, SearchesKeepThreadOrderWithABoundedNumberOfReads) {
  // Four threads more than the page size of 20, so that the first page must give a token and the
  // second must end the listing.
  threads(24);
  // A token cached first, so that the reads meet only at the fake.
  ASSERT_TRUE(connector()->refresh(account_.email).ok());
  // Random delays let later threads answer before earlier ones. Without them, results kept in
  // order of arrival could pass the order check below by luck.
  google_.set_random_delay(100ms);
  mail::SearchCriteria criteria;
  criteria.from = "Jane Doe";
  auto page = connector()->search(account_, criteria, 20, std::nullopt, {});
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->threads.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(page->threads[i].thread_id, "t" + std::to_string(i));
    EXPECT_EQ(page->threads[i].from, "Sender " + std::to_string(i));
    // Gmail sends snippets as HTML text, so the stored "snip &amp; 3" has to come back as "snip &
    // 3".
    EXPECT_EQ(page->threads[i].snippet, "snip & " + std::to_string(i));
    // The stored header says 21:05 at +1100, and the result keeps that clock time, 9:05 pm,
    // instead of moving it to UTC.
    EXPECT_EQ(page->threads[i].date, "Mon 3 Mar 2025, 9:05 pm");
    EXPECT_EQ(page->threads[i].message_count, 1u);
  }
  EXPECT_EQ(page->next_page_token, "p20");
  // The lower bound shows that reads do overlap, and the upper bound that they stay within the
  // limit. Either check alone would pass for a connector that read one thread at a time or all 20
  // at once.
  EXPECT_GE(google_.most_concurrent_reads(), 2u);
  EXPECT_LE(google_.most_concurrent_reads(), kSearchReads);
  const auto list = requests_to(gmail("/threads"));
  ASSERT_EQ(list.size(), 1u);
  // The fake does not filter: its senders are "Sender 0" and so on, yet a search for Jane Doe
  // finds them. What was searched for can therefore be checked only on the query sent, where the
  // name is quoted because it holds a space.
  EXPECT_EQ(list[0].query, (Pairs{{"q", "from:\"Jane Doe\""}, {"maxResults", "20"}}));
  const auto read = requests_to(gmail("/threads/t3"));
  ASSERT_EQ(read.size(), 1u);
  // A search needs just the three headers it shows, so it asks for metadata and not for bodies.
  // The repeated key is one pair for each header, and the comparison is sensitive to their order.
  EXPECT_EQ(read[0].query, (Pairs{{"format", "metadata"},
                                  {"metadataHeaders", "Subject"},
                                  {"metadataHeaders", "From"},
                                  {"metadataHeaders", "Date"}}));

  auto next = connector()->search(account_, criteria, 20, std::string("p20"), {});
  ASSERT_TRUE(next.ok());
  // Of 24 threads 20 were on the first page, which leaves 4. The absent token is what tells a
  // caller to stop.
  EXPECT_EQ(next->threads.size(), 4u);
  EXPECT_EQ(next->next_page_token, std::nullopt);
}

TEST_F(GmailProvider, OneFailedReadFailsTheWholeSearch) {
  threads(10);
  google_.set_random_delay(10ms);
  // Only t6 of the ten is refused. The search must fail as a whole, because a page with nine
  // threads would look complete to the caller.
  google_.refuse("GET", gmail("/threads/t6"), 404, "notFound");
  auto page = connector()->search(account_, {}, 10, std::nullopt, {});
  ASSERT_FALSE(page.ok());
  // rfind with position 0 can match only at the start, so this is a test for a prefix. The reply
  // body that follows the prefix is left unchecked.
  EXPECT_EQ(page.error().message.rfind("Google API returned 404 Not Found: {", 0), 0u)
      << page.error().message;
  // The server answered and the call was a read, so there is no doubt about what happened. The
  // flag must stay clear.
  EXPECT_FALSE(page.error().outcome_unknown);
}

TEST_F(GmailProvider, ANamedFolderResolvesThroughTheLabels) {
  threads(2);
  google_.put_label("INBOX", "INBOX", "system");
  google_.put_label("Label_4", "Receipts");
  mail::SearchCriteria criteria;
  // The lower-case name has to match the label "Receipts" whatever the case, and the search must
  // then send that label's id and not its name.
  criteria.folder = mail::SearchFolder::named("receipts");
  auto page = connector()->search(account_, criteria, 5, std::nullopt, {});
  ASSERT_TRUE(page.ok()) << page.error().text();
  const auto list = requests_to(gmail("/threads"));
  ASSERT_EQ(list.size(), 1u);
  // Criteria with no text to search for still send q, as an empty value. The folder travels as
  // labelIds, outside the query text.
  EXPECT_EQ(list[0].query, (Pairs{{"q", ""}, {"maxResults", "5"}, {"labelIds", "Label_4"}}));

  criteria.folder = mail::SearchFolder::named("Travel");
  auto missing = connector()->search(account_, criteria, 5, std::nullopt, {});
  ASSERT_FALSE(missing.ok());
  // The error lists the labels that do exist so that the caller can pick one. The system label
  // INBOX appears there under its display name, "Inbox".
  EXPECT_EQ(missing.error().message,
            "this mailbox has no folder named \"Travel\". Its labels are: Inbox, Receipts");
  // The count is still 1, from the first search. An unknown folder ends the call before any
  // threads are listed, so it can't turn into a search of the whole mailbox.
  EXPECT_EQ(requests_to(gmail("/threads")).size(), 1u);
}

TEST_F(GmailProvider, ThreadsAndReplyContextsAreRead) {
  // Only the second message has a Reply-To, a message id and a subject, so the reply context below
  // can have come only from the last message. Its "message-id" is in lower case because header
  // names must match whatever their case.
  google_.put_thread("tq", {FakeGoogle::message("m1", {{"From", "a@x.example"}}, "first"),
                            FakeGoogle::message("m2",
                                                {{"From", "b@x.example"},
                                                 {"Reply-To", "r@x.example"},
                                                 {"message-id", "<m2@x.example>"},
                                                 {"Subject", "Plans"}},
                                                "second")});
  google_.put_thread("empty", {});
  auto thread = connector()->read_thread(account_, "tq", {});
  ASSERT_TRUE(thread.ok()) << thread.error().text();
  ASSERT_EQ(thread->messages.size(), 2u);
  EXPECT_EQ(thread->messages[1].body, "second");
  EXPECT_EQ(thread->completeness, mail::ListingCompleteness::complete());
  auto context = connector()->reply_context(account_, "tq", {});
  ASSERT_TRUE(context.ok());
  EXPECT_EQ(context->from, "b@x.example");
  EXPECT_EQ(context->reply_to, "r@x.example");
  EXPECT_EQ(context->in_reply_to, "<m2@x.example>");
  auto none = connector()->reply_context(account_, "empty", {});
  // A thread with no messages gives nothing to reply to, so the reply context is an error, while
  // reading the same thread succeeds with an empty list.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "thread has no messages");
  auto empty = connector()->read_thread(account_, "empty", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->messages.empty());
  // An id is one path segment whatever it holds.
  auto odd = connector()->read_thread(account_, "../labels", {});
  ASSERT_FALSE(odd.ok());
  // The dots and the slash are sent percent-encoded. Sent as they are, "/threads/../labels" could
  // resolve to "/labels" and reach another resource, which the next check rules out.
  EXPECT_EQ(requests_to(gmail("/threads/%2E%2E%2Flabels")).size(), 1u);
  EXPECT_EQ(requests_to(gmail("/labels")).size(), 0u);
}

// Gmail's full form nests two JSON levels for each MIME level, and anyone
// can send a message of many levels: it is read down to the MIME reader's
// own depth, says what it left out below, and the rest of its thread reads.
TEST_F(GmailProvider, ADeeplyNestedMessageIsReadToItsDepthAndSaysWhatWasLeftOut) {
  // The text part at `levels` below the top, inside multipart/mixed parts.
  const auto nested = [](const std::string& id, size_t levels) {
    Json message =
        FakeGoogle::message(id, {{"From", "a@x.example"}, {"Subject", "Deep"}}, "deep text");
    // The fake's ordinary message has its text part as the payload. That part becomes the
    // innermost one here, and its mail headers are set aside for whichever part ends up outermost.
    Json part = message["payload"];
    const Json headers = part["headers"];
    part["headers"] =
        Json::array({{{"name", "Content-Type"}, {"value", "text/plain; charset=UTF-8"}}});
    // Each pass wraps what has been built so far in one more multipart. With levels at 2 the
    // result is mixed(mixed(text)), and with 0 the text part stays on top.
    for (size_t i = 0; i < levels; ++i)
      part = Json{{"partId", ""},          {"mimeType", "multipart/mixed"},
                  {"filename", ""},        {"headers", Json::array()},
                  {"body", {{"size", 0}}}, {"parts", Json::array({part})}};
    // From and Subject belong to the message, so they go back on the outermost part. This lets the
    // test check that they are read even when the text below is left out.
    part["headers"] = headers;
    message["payload"] = part;
    return message;
  };
  struct Row {
    size_t levels;
    std::string body;
  };
  const std::string note = "[parts of this message nested more than 100 levels deep were left out]";
  // The edge lies between 100, the deepest level still read, and 101, the first replaced by the
  // note. The row of 400 shows that going far beyond the limit gives the same note and not a
  // failed read.
  const std::vector<Row> rows = {
      {0, "deep text"}, {61, "deep text"}, {64, "deep text"}, {100, "deep text"},
      {101, note},      {102, note},       {400, note},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.levels);
    const std::string id = "td" + std::to_string(row.levels);
    // Plain messages stand on both sides of the nested one, to show that its depth costs the rest
    // of the thread nothing.
    google_.put_thread(id, {FakeGoogle::message("m1", {{"From", "b@x.example"}}, "before"),
                            nested("m2", row.levels),
                            FakeGoogle::message("m3", {{"From", "c@x.example"}}, "after")});
    auto thread = connector()->read_thread(account_, id, {});
    ASSERT_TRUE(thread.ok()) << thread.error().text();
    ASSERT_EQ(thread->messages.size(), 3u);
    EXPECT_EQ(thread->messages[0].body, "before");
    EXPECT_EQ(thread->messages[1].body, row.body);
    EXPECT_EQ(thread->messages[1].from, "a@x.example");
    EXPECT_EQ(thread->messages[1].subject, "Deep");
    EXPECT_EQ(thread->messages[2].body, "after");
  }
}

TEST(GmailJsonDepth, ValuesDeeperThanTheLimitAreReadAsNull) {
  struct Row {
    std::string text;
    size_t depth;
    std::string pruned;
  };
  // Depth counts open arrays and objects. In the first text the array [2] is the fourth level, so
  // a limit of 3 makes it null and a limit of 4 keeps it. Brackets inside strings don't count,
  // even after an escaped quote or beside an escaped backslash. Unclosed text is cut the same way
  // and stays unclosed, text without brackets passes through unchanged, and a limit of 0 replaces
  // even the outermost value.
  const std::vector<Row> rows = {
      {R"({"a":[1,{"b":[2]}]})", 3, R"({"a":[1,{"b":null}]})"},
      {R"({"a":[1,{"b":[2]}]})", 4, R"({"a":[1,{"b":[2]}]})"},
      {R"([[["]]]\"[{"],{}],[]])", 2, R"([[null,null],[]])"},
      {R"(["[", "\\", {"x": "}"}])", 1, R"(["[", "\\", null])"},
      {"[[[[[", 2, "[[null"},
      {"not json", 0, "not json"},
      {"[]", 0, "null"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(prune_deep_values(row.text, row.depth), row.pruned) << row.text;
  // Deep enough to overflow a recursive reader, in one pass.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // Three levels are kept and the fourth, with everything inside it, becomes a single null.
  EXPECT_EQ(prune_deep_values(deep, 3), "[[[null]]]");
}

TEST_F(GmailProvider, OrganisingCreatesLabelsInOrderAndChangesABoundedNumberOfThreads) {
  threads(10);
  google_.put_label("Label_1", "Work");
  ASSERT_TRUE(connector()->refresh(account_.email).ok());
  google_.set_random_delay(100ms);
  // One refused thread among ten shows that a failure is reported for that thread and doesn't fail
  // the call or stop the others.
  google_.refuse("POST", gmail("/threads/t4/modify"), 404, "notFound");
  mail::OrganiseRequest request;
  request.move_to = "Receipts";
  // "Trips" and "trips" name one label, so it is created once, in the first spelling. "Work" comes
  // with its id and needs no creation.
  request.add_tags = {{std::nullopt, "Trips"}, {std::nullopt, "trips"}, {"Label_1", "Work"}};
  request.mark = mail::MarkChange::read;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back("t" + std::to_string(i));
  auto gmail_connector = connector();
  // This check takes only the request, without an account or threads, so a caller can reject a bad
  // request before starting.
  ASSERT_TRUE(gmail_connector->check_organise(request).ok());
  auto result = gmail_connector->organise(account_, ids, request, {});
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->created, (std::vector<std::string>{"Receipts", "Trips"}));
  ASSERT_EQ(result->outcomes.size(), 10u);
  // Outcomes follow the order of the ids passed in, not the order in which the changes finished,
  // so a caller can pair them by position. Only t4 carries an error.
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(result->outcomes[i].thread_id, ids[i]);
    EXPECT_EQ(result->outcomes[i].error.has_value(), i == 4) << i;
  }
  const auto created = requests_to(gmail("/labels"));
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(Json::parse(created[0].body), (Json{{"name", "Receipts"},
                                                {"labelListVisibility", "labelShow"},
                                                {"messageListVisibility", "show"}}));
  EXPECT_EQ(Json::parse(created[1].body)["name"], "Trips");
  const auto labels = google_.labels();
  // The fake gives new labels their ids, so they are read back here. Position 0 is "Work", stored
  // in the setup, and the two created labels follow in order of creation.
  const std::string receipts = labels[1]["id"], trips = labels[2]["id"];
  // One request carries the whole change for a thread. Moving adds the target label and removes
  // INBOX, and marking as read removes UNREAD.
  EXPECT_EQ(Json::parse(requests_to(gmail("/threads/t0/modify"))[0].body),
            (Json{{"addLabelIds", {"Label_1", receipts, trips}},
                  {"removeLabelIds", {"INBOX", "UNREAD"}}}));
  EXPECT_EQ(google_.thread_labels("t0"), (std::vector<std::string>{"Label_1", receipts, trips}));
  // The refused thread keeps the label it began with, so it is not left half changed.
  EXPECT_EQ(google_.thread_labels("t4"), (std::vector<std::string>{"INBOX"}));
  // As with searches, the lower bound shows that changes overlap and the upper bound that they
  // stay within their limit.
  EXPECT_GE(google_.most_concurrent_changes(), 2u);
  EXPECT_LE(google_.most_concurrent_changes(), kOrganiseChanges);
}

TEST_F(GmailProvider, ARefusedLabelCreationChangesNoThread) {
  threads(3);
  google_.refuse("POST", gmail("/labels"), 403, "insufficientPermissions");
  mail::OrganiseRequest request;
  request.add_tags = {{std::nullopt, "New"}};
  auto result = connector()->organise(account_, {"t0", "t1"}, request, {});
  ASSERT_FALSE(result.ok());
  // The message says what the failure means for the user, that nothing was moved, and Google's own
  // answer is kept among the causes. Labels are created before any thread is touched, which is
  // what makes that statement true.
  EXPECT_EQ(result.error().message, "could not create the label \"New\"; nothing was moved");
  EXPECT_EQ(result.error().causes.at(0).rfind("Google API returned 403 Forbidden", 0), 0u);
  EXPECT_TRUE(requests_to(gmail("/threads/t0/modify")).empty());

  // Moving to the inbox and archiving contradict each other, since archiving takes a thread out of
  // the inbox.
  mail::OrganiseRequest clash;
  clash.move_to = "Inbox";
  clash.move_to_id = "INBOX";
  clash.archive = true;
  EXPECT_FALSE(connector()->check_organise(clash).ok());
  // organise refuses the same request by itself, so a caller that skips check_organise still
  // changes nothing.
  EXPECT_FALSE(connector()->organise(account_, {"t0"}, clash, {}).ok());
  EXPECT_TRUE(requests_to(gmail("/threads/t0/modify")).empty());
}

TEST_F(GmailProvider, RateLimitedChangesAreTriedOnceMoreAfterAPause) {
  threads(3);
  // The last argument is how many times the fake refuses. t0 is refused on both tries and fails,
  // while t1 is refused once and succeeds on the second. Gmail reports rate limits as 403 as well
  // as 429, so the reason has to be read along with the status.
  google_.refuse("POST", gmail("/threads/t0/modify"), 429, "rateLimitExceeded", 2);
  google_.refuse("POST", gmail("/threads/t1/modify"), 403, "rateLimitExceeded", 1);
  google_.refuse("POST", gmail("/threads/t2/modify"), 500, "backendError", 1);
  mail::OrganiseRequest request;
  request.star = true;
  auto result = connector()->organise(account_, {"t0", "t1", "t2"}, request, {});
  ASSERT_TRUE(result.ok()) << result.error().text();
  ASSERT_TRUE(result->outcomes[0].error.has_value());
  EXPECT_EQ(result->outcomes[0].error->rfind("Google API returned 429 Too Many Requests", 0), 0u);
  EXPECT_EQ(requests_to(gmail("/threads/t0/modify")).size(), 2u);
  EXPECT_FALSE(result->outcomes[1].error.has_value());
  EXPECT_EQ(requests_to(gmail("/threads/t1/modify")).size(), 2u);
  // A 500 is not a rate limit, so t2 fails after one request although a second would have
  // succeeded.
  EXPECT_TRUE(result->outcomes[2].error.has_value());
  EXPECT_EQ(requests_to(gmail("/threads/t2/modify")).size(), 1u);
  // One pause each for t0 and t1. After its second refusal t0 gives up without pausing again.
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{kRateLimitPause, kRateLimitPause}));
}

TEST_F(GmailProvider, OrganisingNeedsTheModifyScope) {
  auto gmail_connector = connector();
  EXPECT_TRUE(gmail_connector->organise_permission(account_).ok());
  // Replaces the granted scopes with read access alone. The same connector must now refuse, so the
  // answer follows the account passed in and not something remembered from the call above.
  account_.scopes = {"https://www.googleapis.com/auth/gmail.readonly"};
  const auto refused = gmail_connector->organise_permission(account_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            account_.email +
                " has not given Quenmoor permission to organise email (it was connected before "
                "organising was added, or that permission was unticked). Ask the user to open "
                "Connections and reconnect this account, then try again. Nothing was changed");
  EXPECT_EQ(gmail_connector->info().id, "gmail");
  EXPECT_EQ(gmail_connector->info().display_name, "Gmail");
}

TEST_F(GmailProvider, ListedFoldersLeaveTheMarksOut) {
  // These system labels meet different fates below. Inbox and Important are listed as folders,
  // Starred and Unread are named apart as special folders, and Sent appears in neither list.
  for (const char* id : {"INBOX", "STARRED", "UNREAD", "SENT", "IMPORTANT"})
    google_.put_label(id, id, "system");
  google_.put_label("L1", "beta");
  google_.put_label("L2", "Alpha");
  auto listing = connector()->list_folders(account_, {});
  ASSERT_TRUE(listing.ok());
  std::vector<std::string> names;
  for (const auto& f : listing->folders) names.push_back(f.name);
  // System labels come first under their display names, then the user's labels by name, although
  // "beta" was stored before "Alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Important", "Alpha", "beta"}));
  EXPECT_EQ(listing->tags, listing->folders);
  EXPECT_EQ(listing->special_folder_names, (std::vector<std::string>{"Starred", "Unread"}));
}

TEST_F(GmailProvider, DraftsAndSendsAreReadBackFromRaw) {
  auto gmail_connector = connector();
  // Covers two recipients, one of them with a display name, a copy recipient, a subject outside
  // ASCII and a body of two lines.
  mail::OutgoingMessage message{{"Bo <bo@x.example>", "cy@x.example"},
                                {"di@x.example"},
                                "Caf\xC3\xA9 plans",
                                "See you at 9?\nAnn"};
  auto draft = gmail_connector->create_draft(account_, message, {});
  ASSERT_TRUE(draft.ok()) << draft.error().text();
  mail::ReplyDraft reply{account_.email, {"bo@x.example"}, "Re: Plans", "<m2@x.example>"};
  auto reply_draft = gmail_connector->create_reply_draft(account_, "tq", reply, "Yes", {});
  ASSERT_TRUE(reply_draft.ok());
  // A send takes its Message-ID from the caller, whereas the draft calls above are given none and
  // must make their own.
  auto sent = gmail_connector->send(account_, message, std::string("<qm.1@x.example>"), {});
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  auto sent_reply = gmail_connector->send_reply(account_, "tq", reply, "Yes!",
                                                std::string("<qm.2@x.example>"), {});
  ASSERT_TRUE(sent_reply.ok());

  const auto drafts = google_.drafts();
  const auto mails = google_.sent();
  ASSERT_EQ(drafts.size(), 2u);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(*draft, drafts[0].id);
  EXPECT_EQ(sent->message_id, mails[0].id);
  EXPECT_EQ(sent->thread_id, *mails[0].thread_id);
  EXPECT_EQ(*sent_reply, mails[1].id);
  // These headers close every message checked here, so with_fixed appends them to the part that
  // differs.
  const Pairs fixed = {{"MIME-Version", "1.0"},
                       {"Content-Type", "text/plain; charset=UTF-8"},
                       {"Content-Transfer-Encoding", "base64"}};
  auto with_fixed = [&](Pairs head) {
    head.insert(head.end(), fixed.begin(), fixed.end());
    return head;
  };
  // Mail headers are limited to ASCII, so the subject's UTF-8 bytes travel as a base64 encoded
  // word.
  const std::string subject = "=?UTF-8?B?Q2Fmw6kgcGxhbnM=?=";
  // A draft carries a Message-ID of its own, under the account's domain: it
  // is what finds the draft when Gmail's answer is lost.
  auto draft_id_header = [&](const qm::testing::FakeGoogle::Outgoing& d) {
    // The 32 characters in the middle change from draft to draft, so only the length, start and
    // end can be checked: 10 + 32 + 13 = 55 characters. The id found is returned so that the full
    // header lists below can be compared exactly.
    const std::string& id = d.headers.at(0).second;
    const std::string prefix = "<qm.draft.";
    const std::string suffix = "@example.com>";
    EXPECT_EQ(d.headers.at(0).first, "Message-ID");
    EXPECT_EQ(id.size(), prefix.size() + 32 + suffix.size()) << id;
    EXPECT_EQ(id.rfind(prefix, 0), 0u) << id;
    EXPECT_EQ(id.substr(id.size() - suffix.size()), suffix) << id;
    return Pairs{{"Message-ID", id}};
  };
  auto after = [](Pairs first, const Pairs& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  EXPECT_EQ(drafts[0].headers,
            after(draft_id_header(drafts[0]), with_fixed({{"To", "Bo <bo@x.example>, cy@x.example"},
                                                          {"Cc", "di@x.example"},
                                                          {"Subject", subject}})));
  EXPECT_EQ(drafts[0].body, message.body);
  // A new draft belongs to no thread, so the field must be absent from the request, not merely
  // empty.
  EXPECT_EQ(requests_to(gmail("/drafts"))[0].body.find("threadId"), std::string::npos);
  EXPECT_EQ(drafts[1].headers,
            after(draft_id_header(drafts[1]), with_fixed({{"To", "bo@x.example"},
                                                          {"Subject", "Re: Plans"},
                                                          {"In-Reply-To", "<m2@x.example>"},
                                                          {"References", "<m2@x.example>"}})));
  // Two drafts must not share a Message-ID, or looking one up by its id could find the other.
  EXPECT_NE(drafts[0].headers[0], drafts[1].headers[0]);
  EXPECT_EQ(drafts[1].thread_id, "tq");
  // The caller's id is used unchanged as the first header, with no second id added by the
  // connector.
  EXPECT_EQ(mails[0].headers, with_fixed({{"Message-ID", "<qm.1@x.example>"},
                                          {"To", "Bo <bo@x.example>, cy@x.example"},
                                          {"Cc", "di@x.example"},
                                          {"Subject", subject}}));
  EXPECT_EQ(mails[1].headers, with_fixed({{"Message-ID", "<qm.2@x.example>"},
                                          {"To", "bo@x.example"},
                                          {"Subject", "Re: Plans"},
                                          {"In-Reply-To", "<m2@x.example>"},
                                          {"References", "<m2@x.example>"}}));
  EXPECT_EQ(mails[1].body, "Yes!");
  EXPECT_EQ(mails[1].thread_id, "tq");
  for (const auto& out : {drafts[0], drafts[1], mails[0], mails[1]}) {
    // Gmail's raw field is base64url, and it is sent here without padding.
    EXPECT_FALSE(out.raw_padded);
    EXPECT_EQ(out.raw.find("Bcc"), std::string::npos);
  }
}

// A text part shown inline with a file name is the body, but Gmail holds
// its bytes apart: the reader fetches each such body, a bounded number a
// thread, and one that cannot be fetched is left empty.
TEST_F(GmailProvider, BodiesHeldApartAreFetchedAFewAThread) {
  std::vector<Json> messages;
  for (int i = 0; i < 12; ++i) {
    const std::string id = "mh" + std::to_string(i);
    // The part has a file name, but its disposition is inline and its type is text, which makes it
    // the body. It carries an attachmentId in place of data, so the text needs a request of its
    // own.
    Json payload = {
        {"partId", ""},
        {"mimeType", "multipart/mixed"},
        {"filename", ""},
        {"body", {{"size", 0}}},
        {"parts",
         Json::array({{{"partId", "0"},
                       {"mimeType", "text/plain"},
                       {"filename", "note.txt"},
                       {"headers", Json::array({{{"name", "Content-Disposition"},
                                                 {"value", "inline; filename=note.txt"}}})},
                       {"body", {{"attachmentId", "A" + std::to_string(i)}, {"size", 4}}}}})}};
    messages.push_back(Json{{"id", id}, {"threadId", "th"}, {"payload", payload}});
    // The second message's body is gone from Gmail.
    if (i != 1)
      google_.put_attachment(id, "A" + std::to_string(i),
                             FakeGoogle::base64url("n" + std::to_string(i)));
  }
  google_.put_thread("th", messages);
  auto thread = connector()->read_thread(account_, "th", {});
  ASSERT_TRUE(thread.ok()) << thread.error().text();
  ASSERT_EQ(thread->messages.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    // The cut falls at index kMaxBodiesHeldApart and not one later, so the failed fetch for
    // message 1 still uses up a place. The limit is on requests made, not on bodies obtained.
    const std::string expected = i == 1 || i >= kMaxBodiesHeldApart ? "" : "n" + std::to_string(i);
    EXPECT_EQ(thread->messages[i].body, expected);
    // The part stays listed as an attachment even where its body was left empty, so the reader can
    // still see that it exists.
    EXPECT_EQ(thread->messages[i].attachments.size(), 1u);
  }
}

TEST_F(GmailProvider, AttachmentInfoAndInlineData) {
  // The two files differ in where their bytes are. The PDF has an id to fetch them by, while the
  // note has its data in the message itself, and this decides whether a download needs a request.
  Json pdf = {{"partId", "1"},
              {"mimeType", "application/pdf"},
              {"filename", "a.pdf"},
              {"body", {{"attachmentId", "ATT"}, {"size", 3}}}};
  Json note = {{"partId", "2"},
               {"mimeType", "text/plain"},
               {"filename", "n.txt"},
               {"body", {{"data", FakeGoogle::base64url("note")}, {"size", 4}}}};
  google_.put_thread("ta", {FakeGoogle::message("ma", {{"Subject", "Files"}}, "see", {pdf, note})},
                     {"INBOX", "SPAM"});
  google_.put_attachment("ma", "ATT", FakeGoogle::base64url("PDF"));
  auto gmail_connector = connector();
  // The caller names an attachment by its partId, "1". The handle in the answer is what the
  // download takes, so the info call has to come first.
  auto info = gmail_connector->attachment_info(account_, "ma", "1", {});
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_TRUE(info->in_spam);
  EXPECT_EQ(info->subject, "Files");
  auto bytes = gmail_connector->download_attachment(account_, "ma", info->handle, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  EXPECT_EQ(*bytes, "PDF");
  auto inline_info = gmail_connector->attachment_info(account_, "ma", "2", {});
  ASSERT_TRUE(inline_info.ok());
  const size_t before = google_.http().request_count();
  auto inline_bytes = gmail_connector->download_attachment(account_, "ma", inline_info->handle, {});
  ASSERT_TRUE(inline_bytes.ok());
  EXPECT_EQ(*inline_bytes, "note");
  // The handle for the note already holds its data, so downloading it must add nothing to the
  // request count.
  EXPECT_EQ(google_.http().request_count(), before);
  EXPECT_EQ(gmail_connector->attachment_info(account_, "ma", "7", {}).error().message,
            "that message has no such attachment");
}

TEST_F(GmailProvider, AttachmentRepliesOutsideTheRules) {
  const std::string path = gmail("/messages/mb/attachments/AID");
  struct Case {
    const char* name;
    std::function<FakeReply()> reply;
    std::string message;
  };
  // Each reply breaks a different rule and needs its own message. "ab+/" is valid in the standard
  // base64 alphabet, but Gmail uses the URL one, with - and _ in their place, so it is refused and
  // not decoded by guesswork. The last reply opens 5000 arrays and must end in an error, not
  // exhaust the stack.
  const std::vector<Case> cases = {
      {"a 404",
       [] {
         return FakeReply::json(Json{{"error", {{"code", 404}}}}, 404);
       },
       "Google API returned 404 Not Found: {\"error\":{\"code\":404}}"},
      {"size without data",
       [] {
         return FakeReply::json(Json{{"size", 10}});
       },
       "Gmail returned no data for the attachment"},
      {"the standard alphabet",
       [] {
         return FakeReply::json(Json{{"data", "ab+/"}});
       },
       "Gmail returned an attachment that is not valid base64"},
      {"not JSON", [] { return FakeReply::text(200, "<html>", "text/html"); },
       "invalid API response"},
      {"nested too deep",
       [] {
         return FakeReply::text(200, "{\"data\": " + std::string(5000, '['), "application/json");
       },
       "invalid API response"},
  };
  auto gmail_connector = connector();
  for (const auto& c : cases) {
    google_.http().route("GET", path, [&](const FakeRequest&) { return c.reply(); });
    const size_t before = requests_to(path).size();
    auto bytes = gmail_connector->download_attachment(account_, "mb",
                                                      {mail::AttachmentHandle::ById{"AID"}}, {});
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_EQ(bytes.error().message, c.message) << c.name;
    // Exactly one more request each time: none of these failures is tried again, not even the 404.
    EXPECT_EQ(requests_to(path).size(), before + 1) << c.name;
  }
}

TEST_F(GmailProvider, UnreadableRepliesFailTheirOperationAndChangeNothing) {
  threads(1);
  const std::string read_path = gmail("/threads/t0");
  struct Case {
    const char* name;
    // The fixture is passed in because each case runs on a fake of its own, so a fault left over
    // from one case can't reach the next.
    std::function<void(GmailProvider&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cut off",
       [&](GmailProvider& t) {
         t.google_.http().fault("GET", read_path, Fault{FaultKind::cut_off});
       },
       "invalid API response"},
      {"malformed JSON",
       [&](GmailProvider& t) {
         t.google_.http().fault("GET", read_path, Fault{FaultKind::malformed_json});
       },
       "invalid API response"},
      {"larger than the reply limit",
       [&](GmailProvider& t) {
         Fault huge{FaultKind::huge};
         // One byte over is enough to be refused, which fixes the limit exactly.
         huge.bytes = kMaxApiReply + 1;
         t.google_.http().fault("GET", read_path, huge);
       },
       "invalid API response"},
      {"larger than the limit, unannounced",
       [&](GmailProvider& t) {
         Fault huge{FaultKind::huge};
         huge.bytes = kMaxApiReply + 1;
         // With no length announced, the reader can't refuse from the headers and has to count the
         // bytes as they arrive.
         huge.announce_length = false;
         t.google_.http().fault("GET", read_path, huge);
       },
       "invalid API response"},
      {"nested too deep",
       [&](GmailProvider& t) {
         t.google_.http().route("GET", read_path, [](const FakeRequest&) {
           // The brackets balance, so this is well-formed JSON. It fails as a reply because of its
           // depth and shape, not its syntax.
           return FakeReply::text(
               200, "{\"messages\": " + std::string(3000, '[') + std::string(3000, ']') + "}",
               "application/json");
         });
       },
       "invalid API response"},
      {"a 503",
       [&](GmailProvider& t) {
         // The server did answer in these last two cases, so the error gives the status and the
         // reply body instead of calling the reply invalid.
         t.google_.http().fault("GET", read_path, Fault{FaultKind::server_error, 503});
       },
       "Google API returned 503 Service Unavailable: {\"error\":\"server error\"}"},
      {"a 429",
       [&](GmailProvider& t) {
         t.google_.http().fault("GET", read_path, Fault{FaultKind::too_many_requests});
       },
       "Google API returned 429 Too Many Requests: {\"error\":\"rate limited\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest declares TestBody as pure virtual, so an empty one is needed before a fixture can
    // be created by hand.
    struct Run : GmailProvider {
      void TestBody() override {}
    } t;
    // GoogleTest calls SetUp and TearDown only on the fixture it is running, so this inner one has
    // to call both itself, with the threads and the fault set up in between.
    t.SetUp();
    t.threads(1);
    c.arrange(t);
    auto thread = t.connector()->read_thread(t.account_, "t0", {});
    ASSERT_FALSE(thread.ok());
    EXPECT_EQ(thread.error().message, c.message);
    t.TearDown();
  }

  // An organise call whose label creation answers unreadably moves nothing.
  google_.http().fault("POST", gmail("/labels"), Fault{FaultKind::malformed_json});
  mail::OrganiseRequest request;
  request.add_tags = {{std::nullopt, "Fresh"}};
  auto result = connector()->organise(account_, {"t0"}, request, {});
  ASSERT_FALSE(result.ok());
  // The message matches the one for a refused creation: without a readable answer there is no
  // label id to put on the threads, so the call stops there.
  EXPECT_EQ(result.error().message, "could not create the label \"Fresh\"; nothing was moved");
  EXPECT_TRUE(requests_to(gmail("/threads/t0/modify")).empty());
  EXPECT_EQ(google_.thread_labels("t0"), (std::vector<std::string>{"INBOX"}));
}

TEST_F(GmailProvider, AStoppedCallSendsNothing) {
  threads(3);
  // Fetching the token now keeps its request out of the count taken below.
  ASSERT_TRUE(connector()->refresh(account_.email).ok());
  CancellationSource source;
  // The token is cancelled before the first call, so each operation must notice it before sending
  // anything, not merely while waiting for an answer.
  source.cancel();
  const CancellationToken stop = source.token();
  auto gmail_connector = connector();
  const size_t before = google_.http().request_count();
  mail::OutgoingMessage message{{"bo@x.example"}, {}, "S", "B"};
  EXPECT_FALSE(gmail_connector->search(account_, {}, 5, std::nullopt, stop).ok());
  EXPECT_FALSE(gmail_connector->send(account_, message, std::string("<q@x>"), stop).ok());
  EXPECT_FALSE(gmail_connector->create_draft(account_, message, stop).ok());
  mail::OrganiseRequest request;
  // A new label makes creation the first step of organising, so this also shows that no label is
  // created after a stop.
  request.add_tags = {{std::nullopt, "New"}};
  EXPECT_FALSE(gmail_connector->organise(account_, {"t0"}, request, stop).ok());
  EXPECT_FALSE(gmail_connector->create_event(account_, mail::NewEvent{}, stop).ok());
  EXPECT_EQ(google_.http().request_count(), before);
  EXPECT_TRUE(google_.sent().empty());
}

// A JSON reply of exactly `size` bytes carrying `data`.
std::string reply_of_size(const std::string& data, size_t size) {
  std::string body = "{\"data\":\"" + data + "\"";
  // Spaces before the closing brace are legal JSON and bring the reply to the wanted size. With
  // data "ab" the text so far is 12 bytes, so a size of 20 adds 7 spaces and the brace. The size
  // must be at least one more than the text so far, because the subtraction is unsigned and would
  // wrap.
  body += std::string(size - body.size() - 1, ' ');
  return body + "}";
}

TEST_F(GmailProvider, AttachmentsAtEachLimitAndOneByteOver) {
  const std::string file(kMaxAttachmentBytes, 'f');
  const std::string data = FakeGoogle::base64url(file);
  const std::string path = gmail("/messages/mc/attachments/BIG");
  auto gmail_connector = connector();
  auto fetch = [&](FakeReply reply) {
    // Each call replaces the route for the same path. The reply is captured by copy because the
    // handler outlives this function's argument.
    google_.http().route("GET", path, [reply](const FakeRequest&) { return reply; });
    return gmail_connector->download_attachment(account_, "mc",
                                                {mail::AttachmentHandle::ById{"BIG"}}, {});
  };
  const std::string too_large = "the file is larger than the 20 MB limit";

  // The file and the whole reply are both exactly at their limits here, so a comparison wrong by
  // one in either would fail this download.
  auto at_limit =
      fetch(FakeReply::text(200, reply_of_size(data, kMaxAttachmentReply), "application/json"));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), kMaxAttachmentBytes);
  // The file inside still fits and only the padding is a byte too long, so this is refused on the
  // size of the reply alone, with the same message as a file that is too large.
  auto over =
      fetch(FakeReply::text(200, reply_of_size(data, kMaxAttachmentReply + 1), "application/json"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, too_large);
  FakeReply chunked;
  const std::string body = reply_of_size(data, kMaxAttachmentReply + 1);
  // Cuts the body into pieces of 1 << 20 bytes, which is 1,048,576, with a shorter last piece if
  // the length doesn't divide evenly.
  for (size_t at = 0; at < body.size(); at += 1 << 20)
    chunked.chunks.push_back(body.substr(at, 1 << 20));
  auto over_unannounced = fetch(chunked);
  ASSERT_FALSE(over_unannounced.ok());
  EXPECT_EQ(over_unannounced.error().message, too_large);

  // Inline data, decoded without a request.
  const size_t before = google_.http().request_count();
  auto inline_at = gmail_connector->download_attachment(account_, "mc",
                                                        {mail::AttachmentHandle::Inline{data}}, {});
  ASSERT_TRUE(inline_at.ok());
  // Inline data never passes the reply limit, so the decoded size needs its own check: this file
  // is one byte over.
  auto inline_over = gmail_connector->download_attachment(
      account_, "mc", {mail::AttachmentHandle::Inline{FakeGoogle::base64url(file + "f")}}, {});
  ASSERT_FALSE(inline_over.ok());
  EXPECT_EQ(inline_over.error().message, too_large);
  // Here the encoded text itself is a byte over its limit, which can be judged from its length.
  auto text_over = gmail_connector->download_attachment(
      account_, "mc", {mail::AttachmentHandle::Inline{std::string(kMaxAttachmentData + 1, 'A')}},
      {});
  ASSERT_FALSE(text_over.ok());
  EXPECT_EQ(text_over.error().message, too_large);
  EXPECT_EQ(google_.http().request_count(), before);
}

}  // namespace
}  // namespace qm::connectors::google::gmail_provider_test
