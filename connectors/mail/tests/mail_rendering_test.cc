// The listing and search texts and the e-mail tool helpers: criteria
// summaries, attachment lines and rows at their size edges, cut listings,
// tag resolution, recipient lists, plain words and the list texts.
#include <gtest/gtest.h>

#include "mail/email_helpers.h"
#include "mail/rendering.h"

namespace qm::mail::mail_rendering_test {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Unset criteria leave no words, and set ones are joined by commas in a fixed order whatever order
// they were assigned in. With nothing set the text is "all email", so a summary is never blank.
TEST(MailRendering, DescribeCriteria) {
  SearchCriteria none;
  EXPECT_EQ(describe_criteria(none), "all email");

  SearchCriteria example;
  example.text = "invoice";
  example.from = "alice";
  example.after = year_month_day(year(2025), month(1), day(1));
  example.folder = SearchFolder::parse("Inbox");
  example.unread = true;
  // False is a criterion of its own, not the same as unset: it gives "without attachments", while
  // `starred`, left unset here, adds nothing.
  example.has_attachment = false;
  EXPECT_EQ(describe_criteria(example),
            "\"invoice\", from alice, on or after 2025-01-01, in the inbox, unread, without "
            "attachments");

  // Sets each criterion used in this test at once, which pins their order, and takes the opposite
  // flags to the example above: `unread` false reads "read" and `has_attachment` true reads "with
  // attachments".
  SearchCriteria every;
  every.text = "q";
  every.from = "f";
  every.to = "t";
  every.subject = "s";
  every.after = year_month_day(year(2025), month(2), day(3));
  every.before = year_month_day(year(2025), month(12), day(31));
  every.folder = SearchFolder::parse("Projects");
  every.unread = false;
  every.has_attachment = true;
  every.starred = false;
  EXPECT_EQ(describe_criteria(every),
            "\"q\", from f, to t, subject \"s\", on or after 2025-02-03, before 2025-12-31, in "
            "\"Projects\", read, with attachments, not starred");

  struct FolderRow {
    const char* name;
    const char* part;
  };
  // Known folders are recognised in any case, but by their whole name. So "ARCHIVE" reads as
  // "archived", while "Archives" and "Sent Items" are taken as the mailbox's own folders and
  // quoted as written.
  const FolderRow folders[] = {
      {"INBOX", "in the inbox"},       {"Sent", "in sent mail"},
      {"drafts", "in drafts"},         {"ARCHIVE", "archived"},
      {"Archives", "in \"Archives\""}, {"Sent Items", "in \"Sent Items\""}};
  for (const auto& f : folders) {
    SearchCriteria c;
    c.folder = SearchFolder::parse(f.name);
    c.starred = true;
    EXPECT_EQ(describe_criteria(c), std::string(f.part) + ", starred") << f.name;
  }
  // An own folder keeps its spelling and its space, since the name has to find the folder in the
  // mailbox later.
  EXPECT_EQ(*SearchFolder::parse("Sent Items").name(), "Sent Items");
}

TEST(MailRendering, AttachmentLinesAndRows) {
  // The hint carries the full reference the save tool takes: account handle, message id and
  // attachment id joined by slashes, here "google:g-1", "m-1" and "a-1".
  const std::string save =
      " \xE2\x80\x94 to save it, pass \"google:g-1/m-1/a-1\" to email_save_attachments]";
  struct Row {
    const char* name;
    uint64_t size;
    std::string line;
  };
  // Below 1,048,576 bytes a size is given in whole KB and is at least 1: 1,536 bytes are 1.5 KB
  // and read 2 KB, and 0 bytes read 1 KB. One byte under a megabyte still reads 1024 KB; from
  // there on it is MB with one decimal. The limit itself is allowed: 20 x 1,048,576 = 20,971,520
  // can be saved, one byte more cannot. Extensions match in any case, and the last row shows
  // control characters, a zero-width space and runs of white space cleaned down to single spaces.
  const Row rows[] = {
      {"report.PDF", 1'536, "[attachment: report.PDF (PDF, 2 KB)" + save},
      {"empty.txt", 0, "[attachment: empty.txt (text file, 1 KB)" + save},
      {"big.xlsx", 1'048'575, "[attachment: big.xlsx (Excel workbook, 1024 KB)" + save},
      {"one.png", 1'048'576, "[attachment: one.png (PNG image, 1.0 MB)" + save},
      {"half.jpeg", 1'572'864, "[attachment: half.jpeg (JPEG image, 1.5 MB)" + save},
      {"edge.pdf", 20'971'520, "[attachment: edge.pdf (PDF, 20.0 MB)" + save},
      {"over.pdf", 20'971'521,
       "[attachment, cannot be saved: over.pdf (larger than the 20 MB limit)]"},
      {"notes.docm", 10,
       "[attachment, cannot be saved: notes.docm (macro-enabled Office files are never saved; a "
       ".docx, .xlsx, .pptx or PDF copy can be)]"},
      {"photo.heic", 10,
       "[attachment, cannot be saved: photo.heic (only PNG and JPEG images can be saved; a JPEG "
       "copy can be)]"},
      {"old.DOC", 10,
       "[attachment, cannot be saved: old.DOC (older Office formats can carry macros and exploits "
       "and are never saved; a .docx, .xlsx, .pptx or PDF copy can be)]"},
      {"no-extension", 10,
       "[attachment, cannot be saved: no-extension (only PDF, PNG, JPEG, Word (.docx), Excel "
       "(.xlsx), PowerPoint (.pptx), CSV and text (.txt) files can be saved)]"},
      {"a\x01\xE2\x80\x8B b\t\n  c.csv", 5, "[attachment: a b c.csv (CSV file, 1 KB)" + save},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The refusal lines carry no reference, so a reader of the listing is given nothing to pass to
    // the save tool for a file it would turn down.
    EXPECT_EQ(attachment_line({"a-1", row.name, row.size}, "google:g-1", "m-1"), row.line);
  }
  // A long name is cut to 80 characters after cleaning; the kind is the raw name's.
  const std::string long_name = std::string(81, 'x') + "\x01.pdf";
  // After cleaning the name has 81 + 4 = 85 characters, so the cut takes the last x and the whole
  // ".pdf" and puts an ellipsis there.
  const std::string line = attachment_line({"a-1", long_name, 5}, "google:g-1", "m-1");
  EXPECT_EQ(line, "[attachment: " + std::string(80, 'x') + "\xE2\x80\xA6 (PDF, 1 KB)" + save);

  // Here the kind is passed in rather than read from the name, which is why the second row needs
  // no extension. Sizes and long names follow the same edges as the attachment lines.
  const std::vector<Json> table = attachment_rows(
      {{"q.xlsx", 1'048'575, "Ann <ann@example.com>", "Figures", fileguard::DocKind::xlsx},
       {std::string(81, 'y'), 1'572'864, "", "", fileguard::DocKind::pdf}});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0], Json::parse(R"({"name":"q.xlsx","kind":"Excel workbook","size":"1024 KB",
                                      "from":"Ann <ann@example.com>","subject":"Figures"})"));
  EXPECT_EQ(table[1]["name"], std::string(80, 'y') + "\xE2\x80\xA6");
  EXPECT_EQ(table[1]["size"], "1.5 MB");
}

TEST(MailRendering, PartialCountsAndLists) {
  // With a known total the text gives both counts; without one it can say no more than that there
  // is more.
  EXPECT_EQ(partial_count(ListingCompleteness::cut_at(250, 312), "messages"),
            "first 250 of 312 messages");
  EXPECT_EQ(partial_count(ListingCompleteness::cut_at(250), "messages"),
            "first 250 messages, more exist");
  // A total that is not greater than the count shown is no total.
  EXPECT_EQ(partial_count(ListingCompleteness::cut_at(250, 250), "folders"),
            "first 250 folders, more exist");

  // Each skipped entry keeps its line even when it is malformed: a missing reason leaves the text
  // after the colon empty, and an entry that is no object gives an empty name. Nothing skipped
  // disappears from the report.
  EXPECT_EQ(skipped_lines({Json::parse(R"({"name":"a.exe","reason":"a program"})"),
                           Json::parse(R"({"name":"b.bin"})"), Json::parse(R"([1])")}),
            (std::vector<std::string>{"- \"a.exe\": a program", "- \"b.bin\": ", "- \"\": "}));
  EXPECT_EQ(pair_lines({{"ann@example.com", "Gmail returned 500"}}),
            std::vector<std::string>{"ann@example.com: Gmail returned 500"});
  // The thread id is written as it is, without escaping, and may hold slashes itself. In
  // "microsoft:m-1/AAQk/x=" the account part ends at the first slash, so splitting at the last one
  // would break the id.
  EXPECT_EQ(thread_reference_texts({{"google:g-1", "t-1"}, {"microsoft:m-1", "AAQk/x="}}),
            (std::vector<std::string>{"google:g-1/t-1", "microsoft:m-1/AAQk/x="}));
}

TEST(MailRendering, ResolveTagNames) {
  std::vector<MailLabel> tags;
  // There are 41 tags, one more than the 40 names an error lists, so the cut shows.
  for (int i = 1; i <= 41; ++i)
    tags.push_back({"id-" + std::to_string(i), "Tag" + std::to_string(i)});
  tags[0].name = "Invoices";

  // Names match in any case, and the answer carries the mailbox's own id and spelling: "invoices"
  // becomes "Invoices". The answers stand in the order of the names asked for.
  auto found = resolve_tag_names({"invoices", "TAG2"}, tags, false);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<OrganiseTag>{{"id-1", "Invoices"}, {"id-2", "Tag2"}}));

  // When creation is allowed, an unknown name comes back without an id and in the spelling it was
  // asked for. The missing id is what tells a tag still to be created from one that exists.
  auto created = resolve_tag_names({"Tag3", "Receipts"}, tags, true);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ((*created)[1], (OrganiseTag{std::nullopt, "Receipts"}));

  auto missing = resolve_tag_names({"Tag3", "Receipts"}, tags, false);
  ASSERT_FALSE(missing.ok());
  // The expected list is "Invoices" and Tag2 to Tag40, which makes 40 names; the ellipsis after
  // them stands for Tag41.
  std::string names = "Invoices";
  for (int i = 2; i <= 40; ++i) names += ", Tag" + std::to_string(i);
  EXPECT_EQ(missing.error(), "this mailbox has no tag named \"Receipts\". Its tags are: " + names +
                                 ", \xE2\x80\xA6. Use one of them, or pass create_missing true to "
                                 "create \"Receipts\"");

  // A mailbox without tags gives the same sentence with an empty list, and still offers
  // `create_missing`.
  auto none = resolve_tag_names({"X"}, {}, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "this mailbox has no tag named \"X\". Its tags are: . Use one of them, or pass "
            "create_missing true to create \"X\"");
}

TEST(MailRendering, RecipientListsAndWords) {
  // The first bad entry ends the reading: the address before the number is kept, bob after it is
  // not. A caller must therefore look at `invalid` before using `addresses`, which may be a part
  // of the list.
  auto list = recipient_list(Json::parse(R"(["Ann <ann@example.com>", 5, "bob@example.org"])"));
  EXPECT_EQ(list.addresses, std::vector<std::string>{"ann@example.com"});
  EXPECT_TRUE(list.invalid);
  // Only the bare address is kept here; white space around it and the display name are dropped.
  auto good = recipient_list(Json::parse(R"([" bob@example.org ", "Team <c@d.example>"])"));
  EXPECT_EQ(good.addresses, (std::vector<std::string>{"bob@example.org", "c@d.example"}));
  EXPECT_FALSE(good.invalid);
  // Two addresses in one string and a value that is no array are both invalid, so neither is
  // quietly read as a list.
  EXPECT_TRUE(recipient_list(Json::parse(R"(["a@b.example, c@d.example"])")).invalid);
  EXPECT_TRUE(recipient_list(Json::parse(R"({"to":"a@b.example"})")).invalid);

  struct Row {
    const char* text;
    std::string answer;
  };
  // An accepted recipient comes back rewritten in one form: trimmed, with one space before the
  // angle bracket, without quotes a name does not need and without brackets around a lone address.
  // Quotes stay where the name holds a comma or escaped quotes. A refused one comes back as an
  // error, with its own text for a list in one entry and for an unclosed quotation mark, as those
  // can be mended by the caller. The domain needs a dot inside it, not at either end, unless it is
  // an address in square brackets.
  const Row checks[] = {
      {"Ann <ann@example.com>", "Ann <ann@example.com>"},
      {" bob@example.org\r\n", "bob@example.org"},
      {"", "each recipient must be one email address"},
      {"a@b.example; c@d.example",
       "list one recipient per array entry, not a comma-separated string"},
      // A comma inside quotes belongs to the name; outside them it lists.
      {"\"Doe, J\" <j@d.example>", "\"Doe, J\" <j@d.example>"},
      {"Doe, J <j@d.example>", "list one recipient per array entry, not a comma-separated string"},
      {"\"Bob <bob@x.example>",
       "\"\"Bob <bob@x.example>\" opens a quotation mark that is never closed; close the quotes "
       "around the display name, or leave them out"},
      {"\"A \\\"B\\\" C\" <c@x.example>", "\"A \\\"B\\\" C\" <c@x.example>"},
      {"\"Plain\" <p@x.example>", "Plain <p@x.example>"},
      {"<bo@x.example>", "bo@x.example"},
      {"Bo<bo@x.example>", "Bo <bo@x.example>"},
      {"J\u00f6rg M\u00fcller <jm@x.example>", "J\u00f6rg M\u00fcller <jm@x.example>"},
      {"Bo <bo@x.example> extra", "\"Bo <bo@x.example> extra\" is not a valid email address"},
      {"Bo <<bo@x.example>>", "\"Bo <<bo@x.example>>\" is not a valid email address"},
      {"Bo > <bo@x.example>", "\"Bo > <bo@x.example>\" is not a valid email address"},
      {"Bo <bo@x.example", "\"Bo <bo@x.example\" is not a valid email address"},
      // A quoted local part is read as RFC 5322 reads it, and written
      // quoted only when it must be.
      {"\"bo\"@x.example", "bo@x.example"},
      {"\"b o\"@x.example", "\"b o\"@x.example"},
      {"Bo <\"b\\\\o\"@x.example>", "Bo <\"b\\\\o\"@x.example>"},
      {"\"\"@x.example", "\"\"\"@x.example\" is not a valid email address"},
      {"bo@[192.0.2.1]", "bo@[192.0.2.1]"},
      {"Bo <>", "\"Bo <>\" is not a valid email address"},
      {"no-at.example", "\"no-at.example\" is not a valid email address"},
      {"@lead.example", "\"@lead.example\" is not a valid email address"},
      {"a@b@c.example", "\"a@b@c.example\" is not a valid email address"},
      {"a@nodot", "\"a@nodot\" is not a valid email address"},
      {"a@.lead.example", "\"a@.lead.example\" is not a valid email address"},
      {"a@trail.example.", "\"a@trail.example.\" is not a valid email address"},
      {"a b@c.example", "\"a b@c.example\" is not a valid email address"},
  };
  for (const auto& c : checks) {
    auto checked = check_recipient(c.text);
    // Accepted text and error share one column, so a row passes only if its wording matches
    // exactly, whichever of the two it is.
    EXPECT_EQ(checked.ok() ? *checked : checked.error(), c.answer) << c.text;
  }
  // This is 250 + 10 = 260 characters. An address that is too long gets the same message as an
  // empty one, so the long text is not repeated in the error.
  EXPECT_EQ(check_recipient(std::string(250, 'a') + "@b.example").error(),
            "each recipient must be one email address");

  // Search syntax is reduced to plain words: the minus, colon, brackets and quotes separate words
  // and are dropped. `OR` is not treated as an operator but stays as a word.
  EXPECT_EQ(query_words("-from:(ann OR bob) \"x y\""),
            (std::vector<std::string>{"from", "ann", "OR", "bob", "x", "y"}));
  // Text made of operators alone leaves no words, so a caller has to expect an empty list from a
  // query that was not empty.
  EXPECT_TRUE(query_words("+++ ---").empty());
  EXPECT_EQ(query_words("a:b"), (std::vector<std::string>{"a", "b"}));
  // An apostrophe inside a word does not split it, while the other marks in this row do.
  EXPECT_EQ(query_words("don't ~+-x [y]{z}\\w=v<u>"),
            (std::vector<std::string>{"don't", "x", "y", "z", "w", "v", "u"}));
  // The three bytes are U+3000, the ideographic space, which separates words like a plain one. The
  // literal is split because the b would otherwise be read as another hex digit of the escape
  // before it.
  EXPECT_EQ(query_words("a\xE3\x80\x80"
                        "b"),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qm::mail::mail_rendering_test
