// The e-mail search: its argument readers as tables (word mode, limits,
// control characters, identifier masking, dates, page tokens), and the tool
// over two scripted mailboxes on a real runtime: the listing in account
// order, failures, notes after the untrusted block, and what reaches the
// back ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/untrusted.h"
#include "mail/email_reading_tools.h"
#include "mail/search_args.h"
#include "testing/fake_mail/scripted_backends.h"

namespace qm::mail::email_search_test {
namespace {

using namespace std::chrono_literals;
using qm::testing::ScriptedMailProvider;

// Each row goes through search_text_arg under the name "text", and the refusal, the cleaned text
// or its absence is folded into one string for comparison. Numbers and null are read as an absent
// field, not as an error, and so is text with nothing left after cleaning, such as "--" or "()".
TEST(SearchArgs, TextFieldsReachTheMailboxAsPlainWords) {
  struct Row {
    Json value;
    // True turns quotes, brackets, colons and leading signs into spaces and puts operators written
    // wholly in capitals into lower case. False keeps the text as typed, which a folder name needs
    // because it may hold such characters.
    bool word_mode;
    std::string expected;  // "(absent)", the text, or the refusal
    bool masked = false;
  };
  // 400 two-byte characters make 800 bytes. The row that passes and the row with one more "e", 401
  // characters, show together that the limit counts characters and not bytes.
  const std::string multibyte400 = [] {
    std::string s;
    for (int i = 0; i < 400; ++i) s += "\xC3\xA9";
    return s;
  }();
  // "And Or" stays as it is because just the fully capitalised forms are operators. Nine digits in
  // groups of three are masked, while a run of twenty digits passes untouched. In word mode the
  // mask loses its square brackets like other brackets; in a folder name it keeps them.
  const std::vector<Row> rows = {
      {"invoice AND receipt OR NOT x NEAR y AROUND z", true,
       "invoice and receipt or not x near y around z"},
      {"And Or", true, "And Or"},
      {"  many    spaces  here ", true, "many spaces here"},
      {"from:jane", true, "from jane"},
      {"-spam +eggs ~ham", true, "spam eggs ham"},
      {"\"quoted phrase\"", true, "quoted phrase"},
      {"a(b)", true, "a b"},
      {"<x=y>[z]\\{w}", true, "x y z w"},
      {"--", true, "(absent)"},
      {"()", true, "(absent)"},
      {"   ", true, "(absent)"},
      {7, true, "(absent)"},
      {nullptr, true, "(absent)"},
      {"\xC2\xA0no-break\xC2\xA0", true, "no-break"},
      {"tab\there", true, "query must not contain control characters"},
      {"bell\x7F", true, "query must not contain control characters"},
      {"c1\xC2\x85x", true, "query must not contain control characters"},
      {"TFN 123 456 789", true, "TFN IDENTIFIER_1", true},
      {"12345678901234567890", true, "12345678901234567890"},
      {multibyte400, true, multibyte400},
      {multibyte400 + "e", true, "query exceeds 400 characters"},
      // The folder keeps its separators and signs, and is masked too.
      {"-Clients (2024): \"A\"", false, "-Clients (2024): \"A\""},
      {"Acct 123456789", false, "Acct [IDENTIFIER_1]", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.dump());
    // The flag is an output argument, so it starts at false for each row. Declared outside the
    // loop, a masked row could leave it set and spoil the check of the rows after it.
    bool masked = false;
    auto got = search_text_arg(Json{{"text", row.value}}, "text", kMaxSearchTextChars,
                               row.word_mode, masked);
    const std::string text = got.ok() ? got->value_or("(absent)") : got.error();
    EXPECT_EQ(text, row.expected);
    EXPECT_EQ(masked, row.masked);
  }
  bool masked = false;
  // 201 letters are one over the limit for the shorter fields. The refusal says "query" even
  // though the field read is "from", so its wording does not depend on the field name.
  auto over = search_text_arg(Json{{"from", std::string(201, 'a')}}, "from", kMaxSearchFieldChars,
                              true, masked);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "query exceeds 200 characters");
}

// The parsed query is checked through describe_criteria, so a row covers both the reading and the
// words shown for it. "after" includes its day and "before" excludes its day: 2024-05-01 to
// 2024-05-02 covers one day, and equal dates are refused because no day would be left.
TEST(SearchArgs, DatesFoldersAndTheQueryAsAWhole) {
  struct Row {
    Json args;
    std::string expected;  // describe_criteria of the query, or the refusal
  };
  // A blank date counts as absent. A refused value is quoted up to 40 characters and then cut with
  // an ellipsis, as the 60 nines show. For the flags, false is a real condition ("without
  // attachments"), while the string "yes" is no boolean and is dropped without an error.
  const std::vector<Row> rows = {
      {Json::object(), "all email"},
      {{{"after", "2024-05-01"}}, "on or after 2024-05-01"},
      {{{"after", "2024-05-01"}, {"before", "2024-05-02"}},
       "on or after 2024-05-01, before 2024-05-02"},
      {{{"after", "2024-05-01"}, {"before", "2024-05-01"}},
       "after (2024-05-01) must be an earlier date than before (2024-05-01)"},
      {{{"before", "  "}}, "all email"},
      {{{"before", "01/05/2024"}},
       "before must be a date, YYYY-MM-DD, not \"01/05/2024\": it is not a four-digit year, a "
       "month and a day of that month joined by \"-\""},
      {{{"after", "2024-02-30"}},
       "after must be a date, YYYY-MM-DD, not \"2024-02-30\": it is not a four-digit year, a "
       "month and a day of that month joined by \"-\""},
      {{{"after", std::string(60, '9')}},
       "after must be a date, YYYY-MM-DD, not \"" + std::string(40, '9') +
           "\xE2\x80\xA6\": it is not a four-digit year, a month and a day of that month joined "
           "by \"-\""},
      {{{"folder", "INBOX"}}, "in the inbox"},
      {{{"folder", "Receipts"}}, "in \"Receipts\""},
      {{{"unread", true}, {"has_attachment", false}, {"starred", "yes"}},
       "unread, without attachments"},
      {{{"text", "x"}, {"from", "ann"}, {"to", "bob"}, {"subject", "Hi AND bye"}},
       "\"x\", from ann, to bob, subject \"Hi and bye\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto got = parse_search_query(row.args);
    EXPECT_EQ(got.ok() ? describe_criteria(*got) : got.error(), row.expected);
  }
}

// A token is written as "pt" followed by the mailbox's own token in groups of eight joined by
// underscores, so 19 digits become groups of 8, 8 and 3. Reading drops the prefix, the underscores
// and surrounding spaces, which makes the two functions inverses for such tokens.
TEST(SearchArgs, PageTokensGoOutInGroupsOfEightAndComeBackWhole) {
  EXPECT_EQ(read_page_token("pt12345678_90"), "1234567890");
  EXPECT_EQ(read_page_token("  pt12345678_90 "), "1234567890");
  const std::string nineteen = "1234567890123456789";
  EXPECT_EQ(page_token_text(nineteen), "pt12345678_90123456_789");
  EXPECT_EQ(read_page_token(page_token_text(nineteen)), nineteen);
  EXPECT_EQ(page_token_text("abc"), "ptabc");
  // The refused forms are a missing prefix, a prefix with nothing or just underscores after it, a
  // prefix in capitals, a hyphen, 201 characters, and a letter outside ASCII. The check after the
  // loop shows that 200 characters still pass.
  for (const std::string& bad :
       std::vector<std::string>{"12345678", "pt", "pt___", "PT123", "pt12-34",
                                "pt" + std::string(201, 'a'), "pt\xC3\xA9"})
    EXPECT_FALSE(read_page_token(bad)) << bad;
  EXPECT_EQ(read_page_token("pt" + std::string(200, 'a')), std::string(200, 'a'));
}

// The snippet is padded with spaces on purpose: the listing test expects it trimmed. Setting
// `more` makes the count a lower bound, shown as "1+ messages".
ThreadSummary hit(std::string id, std::string subject, uint64_t count = 1, bool more = false) {
  return ThreadSummary{
      std::move(id), "Mon 3 Mar", "Ann <ann@example.com>", std::move(subject), "  a snippet  ",
      count,         more};
}

struct SearchTurn {
  // The tools get a pointer to this runtime. Members are destroyed in reverse order of
  // declaration, so keeping it first lets it outlive the tools and the providers.
  Runtime runtime{Runtime::Options{2, 2, 8, 30000ms}};
  std::shared_ptr<ScriptedMailProvider> gmail =
      std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<ScriptedMailProvider> outlook =
      std::make_shared<ScriptedMailProvider>(qm::testing::outlook_info());
  core::ToolList tools;

  explicit SearchTurn(bool two = true) {
    ProviderRegistry registry;
    registry.add_mail("google", gmail);
    registry.add_mail("microsoft", outlook);
    // This account's id equals its address, while the second one has the id m-1 and a separate
    // address. The difference shows in the listing which outputs are built from the id (thread
    // references) and which from the address (mailbox names and page tokens).
    std::vector<ConnectedAccount> connected = {
        qm::testing::connected_account("google", "ann@example.com", "ann@example.com", "Work")};
    if (two)
      connected.push_back(
          qm::testing::connected_account("microsoft", "m-1", "bob@example.org", {}));
    tools = mail_tools(connected, registry, nullptr, &runtime);
  }
  // Finds the tool by name and calls it with an empty context, since a search carries no approval.
  // If the tool is missing, the test is marked as failed and an error is returned, so callers
  // still get a valid result to inspect.
  Result<core::ToolOutput, core::ToolError> search(Json args) {
    for (auto& t : tools)
      if (t->spec().name == "email_search")
        return t->call({}, std::move(args), CancellationToken());
    ADD_FAILURE();
    return Err(std::string("no tool"));
  }
};

TEST(EmailSearch, MaxResultsAndThePageTokenReachTheMailbox) {
  struct Row {
    Json args;
    std::string call;  // the scripted back end's log line, or the refusal
  };
  // Whole numbers from zero up are clamped to 1 through 50, so 0 becomes 1 and 75 becomes 50.
  // Other values, here a string, a negative number and a fraction, fall back to the default of 10
  // instead of being refused. A blank page token is the same as none.
  const std::vector<Row> rows = {
      {{{"max_results", 0}}, "search ann@example.com 1"},
      {{{"max_results", 75}}, "search ann@example.com 50"},
      {{{"max_results", "20"}}, "search ann@example.com 10"},
      {{{"max_results", -5}}, "search ann@example.com 10"},
      {{{"max_results", 20.5}}, "search ann@example.com 10"},
      {{{"max_results", 20}}, "search ann@example.com 20"},
      {Json::object(), "search ann@example.com 10"},
      {{{"page_token", "pt12345678_90"}}, "search ann@example.com 10 1234567890"},
      {{{"page_token", "  "}}, "search ann@example.com 10"},
      {{{"page_token", "abc"}},
       "page_token must be the next_page_token from a previous email_search call"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    // A new turn per row keeps the call log to this row's search, so the last log line cannot come
    // from an earlier row. One connected account is enough, as the rows name no account.
    SearchTurn turn(false);
    auto out = turn.search(row.args);
    EXPECT_EQ(out.ok() ? turn.gmail->calls.lines().back() : out.error(), row.call);
  }
  SearchTurn two;
  // The combination is refused before any back end is asked, which the empty call log of the first
  // mailbox confirms.
  auto all = two.search({{"account", "all"}, {"page_token", "pt1"}});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(),
            "page_token belongs to one mailbox: pass the account its next_page_token came from, "
            "not \"all\"");
  EXPECT_TRUE(two.gmail->calls.empty());
  // No quote, bracket or operator in capitals reaches a mailbox.
  auto words = two.search({{"account", "all"},
                           {"text", "\"a\" (b) c:d AND e"},
                           {"from", "x\"y"},
                           {"to", "(z)"},
                           {"subject", "s:t"}});
  ASSERT_TRUE(words.ok()) << words.error();
  for (const auto& provider : {two.gmail, two.outlook}) {
    const auto searched = provider->searched();
    // One search per mailbox is expected. This has to be an ASSERT because the next line indexes
    // the first element.
    ASSERT_EQ(searched.size(), 1u);
    const SearchCriteria& c = searched[0];
    EXPECT_EQ(c.text, "a b c d and e");
    EXPECT_EQ(c.from, "x y");
    EXPECT_EQ(c.to, "z");
    EXPECT_EQ(c.subject, "s t");
  }
}

TEST(EmailSearch, ListsTheMailboxesInAccountOrderWithTheirNotes) {
  SearchTurn turn;
  // The first mailbox answers last; the listing still starts with it.
  turn.gmail->on_search = [](const ConnectedAccount&) {
    std::this_thread::sleep_for(50ms);
    SearchPage page;
    // The search below asks for three results, so the fourth thread returned here must be dropped
    // from the listing, the count and the provenance.
    page.threads = {hit("g1", "One"), hit("g2", "Two", 3), hit("g3", "Three", 1, true),
                    hit("g4", "dropped")};
    // Produces the note that the page may be short. It appears for this mailbox although the page
    // is full, because the note follows the flag and not the number of threads.
    page.filtered_after_search = true;
    return MailResult<SearchPage>(page);
  };
  turn.outlook->on_search = [](const ConnectedAccount&) {
    SearchPage page;
    page.threads = {hit("o1", "Four", 0), hit("o2", "Five"), hit("o3", "Six")};
    page.next_page_token = "1234567890123456789";
    return MailResult<SearchPage>(page);
  };
  auto out = turn.search({{"account", "all"}, {"max_results", 3}, {"text", "acct 123456789"}});
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string d = " \xE2\x80\x94 ";
  // Builds one expected entry. It starts and ends with a newline, which puts a blank line between
  // entries; the last entry has no blank line after it, so one newline is popped off the finished
  // listing below.
  auto line = [&](int n, const std::string& ref, const std::string& subject,
                  const std::string& count) {
    return "\n" + std::to_string(n) + ". [thread " + ref + "] Mon 3 Mar" + d +
           "Ann <ann@example.com>" + d + subject + " (" + count + ")\n   a snippet\n";
  };
  std::string listing =
      "Search: \"acct IDENTIFIER_1\"\nMailboxes: ann@example.com (Work), "
      "bob@example.org\n" +
      line(1, "google:ann@example.com/g1", "One", "1 message") +
      line(2, "google:ann@example.com/g2", "Two", "3 messages") +
      line(3, "google:ann@example.com/g3", "Three", "1+ messages") +
      line(4, "microsoft:m-1/o1", "Four", "0 messages") +
      line(5, "microsoft:m-1/o2", "Five", "1 message") +
      line(6, "microsoft:m-1/o3", "Six", "1 message");
  listing.pop_back();
  // The notes about filtering and further pages come after the wrapped block, in account order.
  // The page token in the note is the grouped form, ready to be passed back as it stands.
  EXPECT_EQ(out->content["text"],
            core::wrap_untrusted("email-search", {}, listing) +
                "\nSome matches in ann@example.com were checked after the search, so this page "
                "may hold fewer than max_results threads even though more match; a "
                "next_page_token still leads to the rest.\nMore threads match in bob@example.org: "
                "for the next page, search again with account bob@example.org and page_token "
                "pt12345678_90123456_789.");
  EXPECT_EQ(out->content["result_count"], 6);
  EXPECT_EQ(out->content["thread_ids"][3], "microsoft:m-1/o1");
  // The tokens form an object keyed by address. The first mailbox gave no token and so has no key.
  EXPECT_EQ(out->content["next_page_token"],
            (Json{{"bob@example.org", "pt12345678_90123456_789"}}));
  EXPECT_EQ(out->content["query_redacted"], true);
  ASSERT_EQ(out->provenance.size(), 6u);
  // Provenance paths begin with "gmail" or "outlook", unlike thread references, which use the
  // registry keys "google" and "microsoft". Both carry the account id.
  EXPECT_EQ(out->provenance[0].path, "gmail:ann@example.com/thread/g1");
  EXPECT_EQ(out->provenance[5].path, "outlook:m-1/thread/o3");
  EXPECT_FALSE(out->provenance[0].sha256);
}

TEST(EmailSearch, FailuresOfOneOrEveryMailbox) {
  const auto fails = [](const ConnectedAccount&) {
    return MailResult<SearchPage>(Err(MailError::failure("the search failed", {"HTTP 503"})));
  };
  {
    // One failed mailbox does not fail the search: the other mailbox's empty answer still counts,
    // and the failure is reported in the text. Unlike the paging notes, this message sits inside
    // the untrusted block. The token field is an empty object, not null.
    SearchTurn turn;
    turn.gmail->on_search = fails;
    auto out = turn.search({{"account", "all"}});
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->content["text"],
              core::wrap_untrusted("email-search", {},
                                   "Search: all email\nMailboxes: ann@example.com (Work), "
                                   "bob@example.org\nNo matching threads.\n\nCould not search "
                                   "ann@example.com: the search failed: HTTP 503"));
    EXPECT_EQ(out->content["result_count"], 0);
    EXPECT_EQ(out->content["next_page_token"], Json::object());
  }
  {
    // With no mailbox left to answer, the call itself fails, and the reasons are joined with
    // semicolons in account order.
    SearchTurn turn;
    turn.gmail->on_search = fails;
    turn.outlook->on_search = fails;
    auto out = turn.search({{"account", "all"}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(),
              "no mailbox could be searched: ann@example.com: the search failed: HTTP 503; "
              "bob@example.org: the search failed: HTTP 503");
  }
  {
    // When one account was named, its error comes back bare, without the mailbox name or the "no
    // mailbox could be searched" lead.
    SearchTurn turn;
    turn.outlook->on_search = fails;
    auto out = turn.search({{"account", "bob@example.org"}});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), "the search failed: HTTP 503");
  }
}

}  // namespace
}  // namespace qm::mail::email_search_test
