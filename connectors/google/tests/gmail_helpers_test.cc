/*
 * Checks the Gmail helper functions on fixed inputs, with no connector or server involved. Most
 * tests run a table of cases through one helper and compare the whole result, naming the failing
 * row in the message. Outgoing mail, base64url, headers, dates and bodies come first; attachments,
 * searches, labels, organise plans, ids and thread summaries follow. The part builders make small
 * Gmail payloads, which the body and attachment tests pass to the message reader.
 */
#include <gtest/gtest.h>

#include "mail/encoded_words.h"

#include "base/json_limits.h"
#include "connectors_google/gmail_labels.h"
#include "connectors_google/gmail_message.h"

namespace qm::connectors::google::gmail_helpers_test {
namespace {

using namespace std::chrono;

// The header lines that close each expected message, with the blank line that ends the headers. An
// expected text is therefore the case's own headers, this block, and the body in base64: "Hi" adds
// "SGk=" and an empty body adds nothing.
const char* kBlock =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n";

TEST(GmailHelpers, MimeMessagesAreBuiltByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> to, cc;
    std::string subject;
    std::optional<std::string> in_reply_to, message_id;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"two recipients, no cc",
       {"a@x.example", "b@x.example"},
       {},
       "Hello",
       {},
       {},
       "Hi",
       std::string("To: a@x.example, b@x.example\r\nSubject: Hello\r\n") + kBlock + "SGk="},
      {"no recipient still writes To",
       {},
       {},
       "S",
       {},
       {},
       "",
       std::string("To: \r\nSubject: S\r\n") + kBlock},
      {"cc and a message id",
       {"a@x.example"},
       {"c@x.example"},
       "S",
       {},
       "<qm.1@x.example>",
       "ab",
       std::string("Message-ID: <qm.1@x.example>\r\nTo: a@x.example\r\nCc: c@x.example\r\n"
                   "Subject: S\r\n") +
           kBlock + "YWI="},
      {"an encoded-word subject",
       {"a@x.example"},
       {},
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       {},
       {},
       "x",
       std::string("To: a@x.example\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n") + kBlock + "eA=="},
      {"an ASCII subject holding \"=?\" goes out encoded, never raw",
       {"a@x.example"},
       {},
       "=?UTF-8?B?Qm9zcw==?=",
       {},
       {},
       "",
       std::string("To: a@x.example\r\nSubject: =?UTF-8?B?PT9VVEYtOD9CP1FtOXpjdz09Pz0=?=\r\n") +
           kBlock},
      {"display names that are not plain ASCII, or hold \"=?\", go out encoded",
       {"J\u00f6rg <j@x.example>", "\"M\u00fcller, J\u00f6rg\" <m@x.example>",
        "=?UTF-8?B?Qm9zcyA8Ym9zc0Bjb3JwLmV4YW1wbGU+?= <eve@evil.example>", "Ann <a@x.example>",
        "\u00fc@x.example"},
       {"\"Quote \\\" \u00e9\" <q@x.example>"},
       "S",
       {},
       {},
       "",
       std::string("To: =?UTF-8?B?SsO2cmc=?= <j@x.example>, =?UTF-8?B?TcO8bGxlciwgSsO2cmc=?= "
                   "<m@x.example>, "
                   "=?UTF-8?B?PT9VVEYtOD9CP1FtOXpjeUE4WW05emMwQmpiM0p3TG1WNFlXMXdiR1UrPz0=?= "
                   "<eve@evil.example>, Ann <a@x.example>, \u00fc@x.example\r\n"
                   "Cc: =?UTF-8?B?UXVvdGUgIiDDqQ==?= <q@x.example>\r\nSubject: S\r\n") +
           kBlock},
      // A domain that is not ASCII goes out in its IDNA form, as mail
      // programs write it; the local part stays as written.
      {"addresses at international domains",
       {"J\u00f6rg <j@b\u00fccher.example>", "ann@M\u00fcnchen.example", "\u00fc@x.example"},
       {"\"Doe, Ann\" <ann@b\u00fccher.example>"},
       "S",
       {},
       {},
       "",
       std::string("To: =?UTF-8?B?SsO2cmc=?= <j@xn--bcher-kva.example>, "
                   "ann@xn--mnchen-3ya.example, \u00fc@x.example\r\n"
                   "Cc: \"Doe, Ann\" <ann@xn--bcher-kva.example>\r\nSubject: S\r\n") +
           kBlock},
      {"a reply: In-Reply-To with References",
       {"a@x.example"},
       {},
       "Re: S",
       "<m1@x.example>",
       {},
       "ok",
       std::string("To: a@x.example\r\nSubject: Re: S\r\nIn-Reply-To: <m1@x.example>\r\n"
                   "References: <m1@x.example>\r\n") +
           kBlock + "b2s="},
      {"control characters never open a header line",
       {"a@x.example\r\nBcc: spy@x.example"},
       {},
       "S\r\nBcc: spy@x.example",
       "<m\n1>",
       "<q\r1>",
       "",
       std::string("Message-ID: <q1>\r\nTo: a@x.exampleBcc: spy@x.example\r\n"
                   "Subject: SBcc: spy@x.example\r\nIn-Reply-To: <m1>\r\nReferences: <m1>\r\n") +
           kBlock},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_mime_message(c.to, c.cc, c.subject, c.in_reply_to, c.message_id, c.body),
              c.expected)
        << c.name;
  }
  // A plain ASCII subject is neither encoded nor folded, even at 200 characters.
  const std::string long_subject(200, 's');
  EXPECT_NE(build_mime_message({"a@x.example"}, {}, long_subject, {}, {}, "")
                .find("Subject: " + long_subject + "\r\n"),
            std::string::npos);
  // A long subject in another script is cut into words of at most 75
  // characters on folded lines, never inside a character, and reads back
  // whole.
  std::string hebrew;
  // Each round adds four two-byte letters and a space, 9 bytes, so the subject is 540 bytes. A
  // 75-character word spends 12 characters on its "=?UTF-8?B?" and "?=" frame and has room for 60
  // of base64, or 45 bytes, so at least 12 words are needed.
  for (int i = 0; i < 60; ++i) hebrew += "\u05E9\u05DC\u05D5\u05DD ";
  const std::string built = build_mime_message({"a@x.example"}, {}, hebrew, {}, {}, "");
  // The 9 is the length of "Subject: ". With no reply id given, MIME-Version is the next header,
  // so the value, folds included, ends just before it.
  const size_t start = built.find("Subject: ") + 9;
  const std::string value = built.substr(start, built.find("\r\nMIME-Version") - start);
  size_t words = 0;
  for (size_t at = 0; at < value.size();) {
    size_t end = value.find("\r\n ", at);
    if (end == std::string::npos) end = value.size();
    EXPECT_LE(end - at, 75u);
    ++words;
    // The step of 3 passes the line break and the space that folds the line. After the last word
    // the position is set to the end, which stops the loop.
    at = end == value.size() ? end : end + 3;
  }
  EXPECT_GT(words, 5u);
  // Decoding drops the folds between neighbouring words, so the subject must return exactly, its
  // trailing space included.
  EXPECT_EQ(mail::decode_encoded_words(value), hebrew);
}

TEST(GmailHelpers, Base64UrlReadsBothFormsAndNothingElse) {
  // Standard base64 would write these two bytes as "+/8="; the URL form swaps in "-" and "_" and
  // leaves the padding off.
  EXPECT_EQ(base64url_unpadded("\xFB\xFF"), "-_8");
  struct Case {
    std::string text;
    std::optional<std::string> padded, unpadded;
  };
  // The flag is strict in both directions: "aGk=" reads only as padded and "aGk" only as unpadded.
  // A lone "a" carries six bits, too few for a byte, and the standard alphabet's "+" and "/" are
  // refused in either mode. Empty text is valid and gives an empty string, which differs from a
  // refusal.
  const std::vector<Case> cases = {
      {"aGk=", "hi", std::nullopt},
      {"aGk", std::nullopt, "hi"},
      {"-_8=", "\xFB\xFF", std::nullopt},
      {"+/8=", std::nullopt, std::nullopt},
      {"aGk==", std::nullopt, std::nullopt},
      {"a", std::nullopt, std::nullopt},
      {"aGl=", std::nullopt, std::nullopt},  // bits left over that are not zero
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_base64url(c.text, true), c.padded) << c.text;
    EXPECT_EQ(decode_base64url(c.text, false), c.unpadded) << c.text;
  }
  // Body data may come with or without padding, so both forms are read here, though the alphabet
  // stays strict.
  EXPECT_EQ(decode_body_data("aGk="), "hi");
  EXPECT_EQ(decode_body_data("aGk"), "hi");
  EXPECT_EQ(decode_body_data("a+k="), std::nullopt);
  // Bytes that are not UTF-8 do not fail the decoding: 0xFF becomes the replacement character, EF
  // BF BD, and the "a" after it survives.
  EXPECT_EQ(decode_body_data(base64url_unpadded("\xFF"
                                                "a")),
            "\xEF\xBF\xBD"
            "a");
}

TEST(GmailHelpers, HeadersAndDates) {
  // The first entry matches by name but its value is a number, so the search must go on to the
  // second. Entries without a name, or that are not objects, are passed over too.
  const Json headers = Json::parse(R"([
    {"name": "message-id", "value": 7},
    {"name": "MESSAGE-ID", "value": "<a@x>"},
    {"name": "From", "value": "Ann <ann@x.example>"},
    {"value": "no name"}, 5, null])");
  EXPECT_EQ(header_value(headers, "Message-ID"), "<a@x>");
  EXPECT_EQ(header_value(headers, "from"), "Ann <ann@x.example>");
  EXPECT_EQ(header_value(headers, "To"), std::nullopt);
  EXPECT_EQ(header_value(Json("not a list"), "From"), std::nullopt);
  // The Message-ID of the message being answered becomes the In-Reply-To of the answer.
  EXPECT_EQ(reply_headers(headers).in_reply_to, "<a@x>");

  struct Case {
    std::string in, out;
  };
  // The time is shown as the sender's clock had it: 21:05 at +1100 reads 9:05 pm, with no
  // conversion and no seconds. Hour 0 becomes 12 am and hour 12 becomes 12 pm. A missing weekday
  // is worked out from the date. What cannot be read as a date is shown as written, cut to 40
  // characters plus an ellipsis, so 41 characters are shortened and 40 are not.
  const std::vector<Case> dates = {
      {"Mon, 3 Mar 2025 21:05:00 +1100", "Mon 3 Mar 2025, 9:05 pm"},
      {"Mon, 3 Mar 2025 09:05:00 +1100", "Mon 3 Mar 2025, 9:05 am"},
      {"3 Mar 2025 00:30 -0000", "Mon 3 Mar 2025, 12:30 am"},
      {"Tue, 1 Jul 2025 12:00:59 GMT (UTC)", "Tue 1 Jul 2025, 12:00 pm"},
      {"Sat, 29 Feb 2025 10:00:00 +0000", "Sat, 29 Feb 2025 10:00:00 +0000"},  // no such day
      {"yesterday", "yesterday"},
      {"Mon, 3 Mar 2025 25:05:00 +1100", "Mon, 3 Mar 2025 25:05:00 +1100"},
      {std::string(41, 'x'), std::string(40, 'x') + "\xE2\x80\xA6"},
      {std::string(40, 'y'), std::string(40, 'y')},
  };
  for (const auto& c : dates) EXPECT_EQ(display_date(c.in), c.out) << c.in;
}

// Builds one part as Gmail's JSON has it. No text leaves the data key out, while an empty text
// writes an empty one, and the body cases rely on that difference. Children are added only when
// given.
Json part(const std::string& id, const std::string& mime, const std::string& filename,
          std::optional<std::string> text, Json parts = nullptr) {
  Json p = {{"partId", id}, {"mimeType", mime}, {"filename", filename}, {"body", Json::object()}};
  if (text) p["body"]["data"] = base64url_unpadded(*text);
  if (!parts.is_null()) p["parts"] = parts;
  return p;
}

// Sets the whole header list, so the disposition is the only header the part carries afterwards.
Json with_disposition(Json part, const std::string& disposition) {
  part["headers"] = Json::array({{{"name", "Content-Disposition"}, {"value", disposition}}});
  return part;
}

TEST(GmailHelpers, BodiesFollowThePlainThenHtmlRule) {
  struct Case {
    const char* name;
    Json payload;
    std::string body;
    size_t attachments;
  };
  // In an alternative part plain text beats HTML whatever the order, and an empty plain part still
  // wins because it was found. A related part uses its root, and a mixed part its first child that
  // yields a body. Body and attachment are counted separately: an inline "notes.txt" holding "N"
  // gives the body "N" and one attachment as well. Parts marked as attachments, and attached
  // messages, are listed but not entered, so text beneath them cannot pass for the sender's own.
  const std::vector<Case> cases = {
      {"plain and html",
       part(
           "", "multipart/alternative", "", {},
           Json::array({part("0", "text/html", "", "<p>H</p>"), part("1", "text/plain", "", "P")})),
       "P", 0},
      {"html alone",
       part("", "multipart/alternative", "", {},
            Json::array({part("0", "TEXT/HTML", "", "<p>A &amp; B</p>")})),
       "A & B", 0},
      {"neither", part("", "multipart/mixed", "", {}), "", 0},
      {"an empty plain part wins",
       part("", "multipart/alternative", "", {},
            Json::array({part("0", "text/plain", "", ""), part("1", "text/html", "", "<b>H</b>")})),
       "", 0},
      {"a plain attachment is no body, its children unwalked",
       part("", "multipart/mixed", "", {},
            Json::array(
                {with_disposition(part("1", "text/plain", "notes.txt", "N",
                                       Json::array({part("1.1", "text/plain", "", "hidden")})),
                                  "attachment; filename=notes.txt")})),
       "", 1},
      {"a text part with a file name and no disposition is shown, as mail readers do",
       part("", "multipart/mixed", "", {},
            Json::array(
                {part("1", "text/plain", "notes.txt", "N"), part("2", "text/plain", "", "later")})),
       "N", 1},
      {"a type without a subtype is plain text", part("", "text", "", "T"), "T", 0},
      {"an inline text part with a file name is the body",
       part("", "multipart/mixed", "", {},
            Json::array({with_disposition(part("1", "text/plain", "notes.txt", "N"),
                                          "Inline; filename=\"notes.txt\""),
                         part("2", "text/plain", "", "later")})),
       "N", 1},
      {"one marked as an attachment is not",
       part("", "multipart/mixed", "", {},
            Json::array({with_disposition(part("1", "text/plain", "notes.txt", "N"),
                                          "attachment; filename=notes.txt"),
                         part("2", "text/plain", "", "later")})),
       "later", 1},
      {"a type with parameters matches nothing", part("", "text/plain; charset=UTF-8", "", "P"), "",
       0},
      {"a body that does not decode is skipped",
       part("", "multipart/alternative", "", {},
            Json::array({Json{{"mimeType", "text/plain"}, {"body", {{"data", "a+/b"}}}},
                         part("1", "text/plain", "", "second")})),
       "second", 0},
      {"an attached message is listed, never searched for a body",
       part("", "multipart/alternative", "", {},
            Json::array({part("0", "message/rfc822", "", {},
                              Json::array({part("0.0", "text/plain", "", "forged")})),
                         part("1", "text/html", "", "<p>own</p>")})),
       "own", 1},
      {"a related part's body is its root",
       part("", "multipart/related", "", {},
            Json::array({part("0", "text/html", "", "<p>root</p>"),
                         part("1", "text/plain", "", "not the body")})),
       "root", 0},
      {"a mixed part's body is its first part with one",
       part("", "multipart/mixed", "", {},
            Json::array({part("0", "image/png", "", {}), part("1", "text/html", "", "<p>first</p>"),
                         part("2", "text/plain", "", "a later note")})),
       "first", 0},
      {"wrong types count as missing",
       Json{{"mimeType", 5}, {"filename", 7}, {"body", "x"}, {"parts", {{"a", 1}}}}, "", 0},
  };
  for (const auto& c : cases) {
    const auto message = read_message(Json{{"id", "m1"}, {"payload", c.payload}});
    EXPECT_EQ(message.body, c.body) << c.name;
    EXPECT_EQ(message.attachments.size(), c.attachments) << c.name;
  }
  // A reply that is not an object gives an empty message instead of an exception.
  EXPECT_EQ(read_message(Json::array()).id, "");
}

TEST(GmailHelpers, AttachmentsAreFoundByTheirPartId) {
  // The part sits one level below part "1", so finding it by id means walking down the tree. Its
  // body names an attachment id, as Gmail does when the bytes have to be fetched separately.
  Json inner = part("1.2", "application/pdf", "a.pdf", {});
  inner["body"] = {{"attachmentId", "ATT1"}, {"size", 1234}};
  // The number among the labels must be ignored without losing "TRASH" after it. Part "2" has a
  // file name but neither data nor an attachment id.
  Json message = {
      {"id", "m"},
      {"threadId", "t"},
      {"labelIds", {"INBOX", 3, "TRASH"}},
      {"payload", part("", "multipart/mixed", "", {},
                       Json::array({part("1", "multipart/mixed", "", {}, Json::array({inner})),
                                    part("2", "image/png", "p.png", {})}))}};
  message["payload"]["headers"] = {{{"name", "From"}, {"value", "ann@x.example"}}};
  auto info = attachment_lookup(message, "1.2");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "a.pdf");
  EXPECT_EQ(info->size, 1234u);
  EXPECT_EQ(info->thread_id, "t");
  EXPECT_EQ(info->from, "ann@x.example");
  EXPECT_TRUE(info->in_trash);
  EXPECT_FALSE(info->in_spam);
  // The handle holds Gmail's own "ATT1", which fetches the bytes; the part id "1.2" only locates
  // the part within the message.
  EXPECT_EQ(info->handle, mail::AttachmentHandle{mail::AttachmentHandle::ById{"ATT1"}});
  // The two refusals differ: "9" matches no part at all, while "2" is found but offers nothing to
  // fetch.
  EXPECT_EQ(attachment_lookup(message, "9").error(), "that message has no such attachment");
  EXPECT_EQ(attachment_lookup(message, "2").error(), "Gmail gave no content for that attachment");

  const auto read = read_message(message);
  // Both named parts are listed, including the one whose content cannot be fetched.
  ASSERT_EQ(read.attachments.size(), 2u);
  EXPECT_EQ(read.attachments[0], (mail::ThreadAttachment{"1.2", "a.pdf", 1234}));
}

TEST(GmailHelpers, PartTreesAsDeepAsTheReaderAllows) {
  // Each part is two levels (the object and its parts array).
  std::string text;
  // The 62 nested parts take 124 levels, and the innermost object with its body takes two more,
  // 126 in all. The parser has to accept that depth, and the walkers have to reach its end.
  const int depth = 62;
  for (int i = 0; i < depth; ++i)
    text += R"({"partId": ")" + std::to_string(i) + R"(", "parts": [)";
  text += R"({"partId": "x", "mimeType": "text/plain", "body": {"data": "ZGVlcA"}})";
  for (int i = 0; i < depth; ++i) text += "]}";
  auto top = parse_json_bounded(text);
  ASSERT_TRUE(top.ok()) << top.error().message;
  EXPECT_EQ(read_message(Json{{"payload", *top}}).body, "deep");
  EXPECT_NE(find_part(*top, "x"), nullptr);
  // Nesting far beyond any real message has to come back as an error, not use up the stack.
  EXPECT_FALSE(parse_json_bounded("{\"a\": " + std::string(200000, '[')).ok());
}

TEST(GmailHelpers, SearchQueriesAreWordsInOrder) {
  mail::SearchCriteria jane;
  jane.from = "Jane Doe";
  jane.unread = true;
  jane.has_attachment = true;
  jane.folder = mail::SearchFolder::Known::inbox;
  jane.after = year(2025) / 3 / 1;
  // Terms follow a fixed order, not the order in which the fields were set: the date was assigned
  // last but comes second. A value with a space is quoted so that it stays one term.
  EXPECT_EQ(gmail_search_query(jane),
            "from:\"Jane Doe\" after:2025/03/01 in:inbox is:unread has:attachment");
  // A field that is set but empty still writes its operator, as "to:" shows, and false asks for
  // the opposite instead of being left out. Archive has no label of its own, so it is expressed by
  // excluding the inbox, sent mail and drafts.
  mail::SearchCriteria all;
  all.text = "budget";
  all.to = "";
  all.subject = "a\tb";
  all.before = year(2025) / 12 / 31;
  all.folder = mail::SearchFolder::Known::archive;
  all.unread = false;
  all.has_attachment = false;
  all.starred = false;
  EXPECT_EQ(gmail_search_query(all),
            "budget to: subject:\"a\tb\" before:2025/12/31 -in:inbox -in:sent -in:drafts is:read "
            "-has:attachment -is:starred");
  // A folder given by name adds no term to the query. A quote mark alone does not cause quoting;
  // only white space does.
  mail::SearchCriteria named;
  named.folder = mail::SearchFolder::named("Receipts");
  named.subject = "q\"x";
  named.starred = true;
  EXPECT_EQ(gmail_search_query(named), "subject:q\"x is:starred");
  EXPECT_EQ(gmail_search_query({}), "");
  // The no-break space counts as white space although it is two bytes in UTF-8, so the value is
  // quoted.
  mail::SearchCriteria nbsp;
  nbsp.from =
      "a\xC2\xA0"
      "b";
  EXPECT_EQ(gmail_search_query(nbsp),
            "from:\"a\xC2\xA0"
            "b\"");
}

TEST(GmailHelpers, LabelsAreListedSystemFirstThenByLowerCase) {
  // Entries lacking a text id or name are dropped, and so is the system label SENT. A label
  // without a type is sorted among the user's own and keeps its name, even with the id INBOX.
  // Lower case covers accented letters: by raw bytes the capital É would come before é, yet
  // "éclair" is expected ahead of "Été".
  const Json reply = Json::parse(R"({"labels": [
    {"id": "SENT", "name": "SENT", "type": "system"},
    {"id": "INBOX", "name": "INBOX", "type": "system"},
    {"id": "L1", "name": "b", "type": "user"},
    {"id": "L2", "name": " A\u0007 ", "type": "user"},
    {"id": "L3", "name": "a"},
    {"id": "INBOX", "name": "typeless inbox"},
    {"id": "L4", "name": "\u00c9t\u00e9", "type": "user"},
    {"id": "L5", "name": "\u00e9clair", "type": "user"},
    {"id": 7, "name": "numeric id"},
    {"id": "L6"},
    {"id": "CATEGORY_SOCIAL", "name": "CATEGORY_SOCIAL", "type": "system"}
  ]})");
  std::vector<std::string> shown;
  for (const auto& l : parse_label_list(reply)) shown.push_back(l.id + "=" + l.name);
  EXPECT_EQ(shown, (std::vector<std::string>{"INBOX=Inbox", "CATEGORY_SOCIAL=Social", "L2=A",
                                             "L3=a", "L1=b", "INBOX=typeless inbox",
                                             "L5=\xC3\xA9"
                                             "clair",
                                             "L4=\xC3\x89t\xC3\xA9"}));
  EXPECT_TRUE(parse_label_list(Json::parse(R"({"labels": {"a": 1}})")).empty());
  EXPECT_TRUE(parse_label_list(Json("x")).empty());

  // The list is longer than the refusal will print: it names the first 40 labels, n0 to n39, and
  // stops before n40. "Travel" comes last, beyond that cut, and must still be found, whatever its
  // case.
  std::vector<mail::MailLabel> fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back({"L" + std::to_string(i), "n" + std::to_string(i)});
  fifty.push_back({"Label_9", "Travel"});
  EXPECT_EQ(*label_id_by_name(fifty, "travel"), "Label_9");
  const auto missing = label_id_by_name(fifty, "Nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().rfind("this mailbox has no folder named \"Nope\". Its labels are: n0, n1", 0),
      0u);
  EXPECT_NE(missing.error().find("n39"), std::string::npos);
  EXPECT_EQ(missing.error().find("n40"), std::string::npos);
  EXPECT_EQ(label_id_by_name({}, "x").error(),
            "this mailbox has no folder named \"x\". Its labels are: ");
}

TEST(GmailHelpers, OrganisePlans) {
  auto tag = [](std::optional<std::string> id, std::string name) {
    return mail::OrganiseTag{std::move(id), std::move(name)};
  };
  struct Case {
    const char* name;
    mail::OrganiseRequest request;
    std::optional<LabelPlan> plan;
    std::string refusal;
  };
  // A destination without an id is a label still to be created, so its name goes into the plan's
  // third list. The first two lists hold the label ids to add and to remove.
  mail::OrganiseRequest receipts;
  receipts.move_to = "Receipts";
  receipts.archive = true;
  mail::OrganiseRequest to_inbox;
  to_inbox.move_to = "Inbox";
  to_inbox.move_to_id = "INBOX";
  // Moving to the inbox adds INBOX and archiving removes it, so the two together are refused.
  mail::OrganiseRequest inbox_archive = to_inbox;
  inbox_archive.archive = true;
  mail::OrganiseRequest twice;
  // The same id twice is added once, and marking as read means removing UNREAD.
  twice.add_tags = {tag("Label_7", "Receipts"), tag("Label_7", "Receipts")};
  twice.mark = mail::MarkChange::read;
  mail::OrganiseRequest cases_differ;
  // Neither tag has an id yet. Names that differ only in case count as one new label, and the
  // first spelling, "Trips", is kept.
  cases_differ.add_tags = {tag({}, "Trips"), tag({}, "TRIPS")};
  cases_differ.star = false;
  mail::OrganiseRequest tag_clash;
  tag_clash.add_tags = {tag("Label_3", "Work")};
  tag_clash.remove_tags = {tag("Label_3", "Work")};
  const std::vector<Case> cases = {
      {"a new folder with archive", receipts, LabelPlan{{}, {"INBOX"}, {"Receipts"}}, ""},
      {"to the inbox", to_inbox, LabelPlan{{"INBOX"}, {}, {}}, ""},
      {"to the inbox and archived", inbox_archive, std::nullopt,
       "this would both add and remove the Gmail label \"Inbox\"; ask for one of the two"},
      {"one tag twice, marked read", twice, LabelPlan{{"Label_7"}, {"UNREAD"}, {}}, ""},
      {"two creations that differ in case", cases_differ, LabelPlan{{}, {"STARRED"}, {"Trips"}},
       ""},
      {"a tag added and removed", tag_clash, std::nullopt,
       "this would both add and remove the Gmail label \"Work\"; ask for one of the two"},
  };
  for (const auto& c : cases) {
    // A row with a plan expects that exact plan; a row without one expects the refusal text, which
    // gives the label's name and not its id.
    auto plan = label_change_plan(c.request);
    if (c.plan) {
      ASSERT_TRUE(plan.ok()) << c.name << ": " << plan.error();
      EXPECT_EQ(*plan, *c.plan) << c.name;
    } else {
      ASSERT_FALSE(plan.ok()) << c.name;
      EXPECT_EQ(plan.error(), c.refusal) << c.name;
    }
  }
}

TEST(GmailHelpers, IdsHaveGmailsShape) {
  using mail::IdKind;
  struct Case {
    IdKind kind;
    std::string id;
    bool ok;
  };
  // Attachment ids are part ids: groups of digits joined by single dots, with no empty group, and
  // a run of five digits is already refused. Thread and message ids take letters, digits, "-" and
  // "_", from 1 to 64 characters. The kind matters, since "1.2" is fine for an attachment and
  // refused for a thread.
  const std::vector<Case> cases = {
      {IdKind::attachment, "1.2", true},
      {IdKind::attachment, "0.10", true},
      {IdKind::attachment, "0", true},
      {IdKind::attachment, "0.10.3", true},
      {IdKind::attachment, "1..2", false},
      {IdKind::attachment, "1.2.", false},
      {IdKind::attachment, ".1", false},
      {IdKind::attachment, "12345", false},
      {IdKind::attachment, "", false},
      {IdKind::attachment, "1.a", false},
      {IdKind::attachment, std::string(33, '1'), false},
      {IdKind::thread, "18c2f4a09b7d3e51", true},
      {IdKind::message, "r-123_ab", true},
      {IdKind::thread, std::string(64, 'a'), true},
      {IdKind::thread, std::string(65, 'a'), false},
      {IdKind::thread, "", false},
      {IdKind::thread, "a.b", false},
      {IdKind::message, "a/b", false},
      {IdKind::thread, "1.2", false},
  };
  for (const auto& c : cases) {
    const auto checked = check_gmail_id(c.kind, c.id);
    EXPECT_EQ(checked.ok(), c.ok) << c.id;
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), "not a Gmail id");
    }
  }
}

TEST(GmailHelpers, ThreadListsAndSummaries) {
  const Json threads = Json::parse(R"([
    {"id": "a", "snippet": "Fish &amp; chips"}, {"snippet": "no id"}, {"id": 5},
    {"id": "b"}, {"id": "c", "snippet": "third"}])");
  // The limit counts the entries kept, not those looked at: "a" is taken, the two without a text
  // id are skipped, "b" fills the second place and "c" is not reached. Snippets arrive with HTML
  // entities, which are decoded.
  const auto items = thread_list_items(threads, 2);
  EXPECT_EQ(items, (std::vector<ThreadListItem>{{"a", "Fish & chips"}, {"b", ""}}));
  EXPECT_TRUE(thread_list_items(Json::object(), 5).empty());
  // With no messages to read from, each text field gets its placeholder and the count is zero.
  const auto empty = thread_summary(items[1], Json::parse(R"({"messages": []})"));
  EXPECT_EQ(empty.date, "(no date)");
  EXPECT_EQ(empty.from, "(unknown sender)");
  EXPECT_EQ(empty.subject, "(no subject)");
  EXPECT_EQ(empty.message_count, 0u);
  // The first message is empty yet still counted, and the sender and date come from the second.
  // The subject is in neither, so its placeholder stands.
  const auto two = thread_summary(items[0], Json::parse(R"({"messages": [{},
      {"payload": {"headers": [{"name": "From", "value": "Ann"},
                               {"name": "Date", "value": "Mon, 3 Mar 2025 21:05:00 +1100"}]}}]})"));
  EXPECT_EQ(two.message_count, 2u);
  EXPECT_EQ(two.from, "Ann");
  EXPECT_EQ(two.date, "Mon 3 Mar 2025, 9:05 pm");
  EXPECT_EQ(two.subject, "(no subject)");
}

}  // namespace
}  // namespace qm::connectors::google::gmail_helpers_test
