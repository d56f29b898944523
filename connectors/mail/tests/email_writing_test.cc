// The mail-writing tools over scripted back ends: the card part their
// preparation checks, every refusal of a new message's arguments and edits,
// the placeholder rule, the approval a run must carry, a reply's addressing
// worked out from the thread (and worked out again at the run), and a write
// whose answer was lost. A refused call writes nothing.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "mail/draft_card.h"
#include "mail/email_writing_tools.h"
#include "testing/fake_mail/scripted_backends.h"
#include "two_mailboxes.h"

namespace qm::mail::email_writing_test {
namespace {

using qm::testing::ScriptedMailProvider;

// Drafts and sends share `messages`, and both kinds of reply share `replies`. Message ids are
// recorded for sends alone, so after a draft the positions in `message_ids` no longer match those
// in the other two lists.
struct Written {
  std::vector<OutgoingMessage> messages;
  std::vector<std::pair<ReplyDraft, std::string>> replies;
  std::vector<std::optional<std::string>> message_ids;
};

// Ann's Gmail and Bob's Outlook mailbox; every write is kept.
struct WriteTurn : two_mailboxes::TwoMailboxes {
  Written written;
  // The thread the reply tests start from: sender, recipient, no Reply-To, subject and message id.
  // The scripts below read it afresh at each call, so a test that assigns to it between the card
  // and the run plays a thread that changed in the meantime.
  ReplyContext thread{"Carol <carol@example.net>", "ann@example.com", std::nullopt, "Plan",
                      "<m1@example.net>"};

  // The scripts capture `this`, so a WriteTurn has to stay where it was built: in a copied or
  // moved one they would still write to the old object. Both mailboxes get the same scripts and
  // record into the same lists, so a write that went to the wrong mailbox would still be counted.
  WriteTurn() {
    for (auto* p : {gmail.get(), outlook.get()}) {
      p->on_reply_context = [this](const std::string&) { return MailResult<ReplyContext>(thread); };
      p->on_create_draft = [this](const OutgoingMessage& m) {
        written.messages.push_back(m);
        return MailResult<std::string>(std::string("d-1"));
      };
      p->on_send = [this](const OutgoingMessage& m, const std::optional<std::string>& id) {
        written.messages.push_back(m);
        written.message_ids.push_back(id);
        return MailResult<SentMessage>(SentMessage{"s-1", "t-9"});
      };
      p->on_create_reply_draft = [this](const std::string&, const ReplyDraft& r,
                                        const std::string& body) {
        written.replies.emplace_back(r, body);
        return MailResult<std::string>(std::string("d-2"));
      };
      p->on_send_reply = [this](const std::string&, const ReplyDraft& r, const std::string& body,
                                const std::optional<std::string>& id) {
        written.replies.emplace_back(r, body);
        written.message_ids.push_back(id);
        return MailResult<std::string>(std::string("s-2"));
      };
    }
  }
  // Runs the preparation step alone, under an empty context because no approval exists yet. The
  // inner optional is the preview that the approval later carries back to the run.
  Result<std::optional<Json>, std::string> card(std::string_view name, const Json& args) {
    return tool(name).prepare(core::ToolContext{}, args, CancellationToken());
  }
  // Builds a context whose approval matches it in both call id and tool name. Tests that need a
  // mismatch start from this one and change a single part.
  static core::ToolContext approved(std::string_view name, std::optional<Json> preview,
                                    std::optional<Json> edits = std::nullopt) {
    core::ToolContext ctx;
    ctx.call_id = "c1";
    ctx.tool_name = std::string(name);
    ctx.approval =
        core::ApprovalRecord{"c1", std::string(name), std::move(preview), std::move(edits)};
    return ctx;
  }
  // The card, the user's edits through leave_out, then the run.
  Result<core::ToolOutput, std::string> approve_and_run(std::string_view name, const Json& args,
                                                        std::optional<Json> edits = {}) {
    auto preview = card(name, args);
    // The prefixes "card: " and "leave_out: " show which stage refused. A test that compares the
    // error with unprefixed words therefore also proves that the refusal came from the run.
    if (!preview.ok()) return Err("card: " + preview.error());
    Json run_args = args;
    if (edits) {
      // The run receives the revised arguments, and the approval carries the same edits. Both are
      // needed: the run compares them and refuses a message that differs from the edited one.
      auto revised = tool(name).leave_out(args, *edits);
      if (!revised.ok()) return Err("leave_out: " + revised.error());
      run_args = *revised;
    }
    return tool(name).call(approved(name, *preview, edits), run_args, CancellationToken());
  }
  // Counts drafts as well as sends, for new messages and replies alike, so zero means that no back
  // end was asked to write anything.
  size_t writes() const { return written.messages.size() + written.replies.size(); }
};

// Uses the same call id as an approved context but holds no approval, so the approval is the one
// difference between them.
core::ToolContext unapproved(std::string_view name) {
  core::ToolContext ctx;
  ctx.call_id = "c1";
  ctx.tool_name = std::string(name);
  return ctx;
}

// The default arguments pass every check, so a row overrides just the field it is about. The
// parameters are Json so that a row can also pass null, a number or a string where an array
// belongs.
Json new_args(Json to = Json::array({"dan@example.org"}), Json cc = Json::array(),
              Json subject = "Invoice", Json body = "Please find it attached.") {
  return Json{{"account", "ann@example.com"},
              {"to", std::move(to)},
              {"cc", std::move(cc)},
              {"subject", std::move(subject)},
              {"body", std::move(body)}};
}

// The thread id carries the provider and the account id ahead of the thread itself. A reply is
// tied to its mailbox by that id, not just by the account argument.
Json reply_args(Json body = "Thanks, Carol.") {
  return Json{
      {"account", "ann@example.com"}, {"thread_id", "google:g-1/t-1"}, {"body", std::move(body)}};
}

std::vector<std::string> many_recipients(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("r" + std::to_string(i) + "@example.org");
  return out;
}

// An address of exactly `n` characters.
std::string address_of(size_t n) { return std::string(n - 12, 'a') + "@example.org"; }

// What the card part holds of one draft component.
struct CardShown {
  std::vector<std::string> to, cc;
  std::string subject, body;
};

// Runs the preparation and then the card builder on the same arguments. Both must accept, or both
// must refuse in the same words; otherwise a call could pass preparation and then have no card to
// show.
TEST(EmailDraftCard, PreparationAndTheCardAreOneBuilder) {
  struct Row {
    const char* name;
    const char* tool;
    Json args;
    std::optional<CardShown> shown;  // none: refused with `refusal`
    std::string refusal;
  };
  // A subject of 250 characters is within the 300 that the arguments allow but over the 200 that
  // the card takes, so it is refused with the card's words. In the placeholder row, "Hello " takes
  // up positions 0 to 5, which puts the brackets at character 6.
  const std::vector<Row> rows = {
      {"a display name is shown as it is sent", "email_send",
       new_args(Json::array({" Dan Doe <dan@example.org> "}), Json::array({"eve@example.org"})),
       CardShown{{"Dan Doe <dan@example.org>"},
                 {"eve@example.org"},
                 "Invoice",
                 "Please find it attached."},
       ""},
      {"cc null, the body trimmed, the subject cleaned", "email_draft",
       new_args(Json::array({"dan@example.org"}), nullptr, "In\nvoice", "\n  Hello [[Name]]  \n"),
       CardShown{{"dan@example.org"}, {}, "Invoice", "Hello [[Name]]"}, ""},
      {"a reply shows the thread's sender and subject", "email_send_reply", reply_args(" Thanks. "),
       CardShown{{"carol@example.net"}, {}, "Re: Plan", "Thanks."}, ""},
      {"a malformed placeholder", "email_draft",
       new_args(Json::array({"dan@example.org"}), Json::array(), "Invoice", "Hello [[ Name]]"),
       std::nullopt,
       "body has spaces just inside a placeholder's brackets at character 6 (\"[[ Name]]\"). Write "
       "each missing fact as "
       "[[Label]]: a short label on one line, no brackets inside, such as [[Client name]]; or "
       "remove the [[."},
      {"a subject of 250 characters", "email_send",
       new_args(Json::array({"dan@example.org"}), Json::array(), std::string(250, 's')),
       std::nullopt, "subject has 250 characters; it takes at most 200. Shorten it."},
      {"a to entry that is no string", "email_send", new_args(Json::array({"dan@example.org", 5})),
       std::nullopt, "recipients must be strings"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteTurn turn;
    auto preview = turn.card(row.tool, row.args);
    // After a refused preparation there is no preview to hand over, so the builder must find the
    // same fault from the arguments alone.
    auto part =
        email_draft_card(row.tool, row.args, preview.ok() ? *preview : std::optional<Json>());
    if (!row.shown) {
      ASSERT_FALSE(preview.ok());
      EXPECT_EQ(preview.error(), row.refusal);
      ASSERT_FALSE(part.ok());
      EXPECT_EQ(part.error(), row.refusal);
      continue;
    }
    ASSERT_TRUE(preview.ok()) << preview.error();
    ASSERT_TRUE(part.ok()) << part.error();
    const Json& c = (*part)["card"]["components"][0];
    EXPECT_EQ(c["kind"], "email_draft");
    EXPECT_EQ(c["to"], Json(row.shown->to));
    EXPECT_EQ(c["cc"], Json(row.shown->cc));
    EXPECT_EQ(c["subject"], row.shown->subject);
    EXPECT_EQ(c["body"], row.shown->body);
    EXPECT_EQ(c["attachments"], Json::array());
    // The expected flags come from write_kind, the tool's own classification, so the rows need not
    // repeat them. The dereference relies on the names in the table being mail-writing tools.
    const auto kind = *write_kind(row.tool);
    EXPECT_EQ((*part)["send"], kind.send);
    EXPECT_EQ((*part)["reply"], kind.reply);
  }
}

// A stored approval's preview is read back from the log: any shape.
TEST(EmailDraftCard, AReplysPreviewOfAnyShapeGivesACardOrWords) {
  struct Row {
    const char* name;
    std::optional<Json> preview;
    std::string refusal;
  };
  // A missing preview and one that is not an object get the same words. The recipients in a stored
  // preview are held to the same form and the same limit of 20 as those in the arguments.
  const std::vector<Row> rows = {
      {"none", std::nullopt, "the approval card does not name the reply's recipient"},
      {"an array", Json::array({1}), "the approval card does not name the reply's recipient"},
      {"to as text", Json{{"to", "a@x.example"}, {"subject", "S"}},
       "to must be an array of email addresses"},
      {"21 recipients", Json{{"to", many_recipients(21)}, {"subject", "S"}},
       "to exceeds 20 recipients"},
      {"a subject that is no text", Json{{"to", Json::array({"a@x.example"})}, {"subject", 1}},
       "the approval card does not name the reply's subject"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto part = email_draft_card("email_send_reply", reply_args(), row.preview);
    ASSERT_FALSE(part.ok());
    EXPECT_EQ(part.error(), row.refusal);
  }
  // A tool that writes no mail has no draft card, and the builder answers with an error instead of
  // an empty card.
  EXPECT_FALSE(email_draft_card("read_file", reply_args(), std::nullopt).ok());
}

// `n` characters of words of five letters, as a mailing list's subject has
// them, each starting with a letter that is not ASCII, so that characters
// are counted, not bytes.
std::string subject_of(size_t n) {
  std::string out;
  // The pattern repeats every six positions: an accented letter, four plain ones, a space. A space
  // that would fall on the last position becomes a letter, so the text does not end in one: 7
  // characters give a word, a space and an accented letter, while 6 give a single word.
  for (size_t i = 0; i < n; ++i) out += i % 6 == 5 && i + 1 < n ? " " : i % 6 == 0 ? "\u00e9" : "a";
  return out;
}

// A thread's subject is the thread's: neither the model nor the user can
// shorten it, so a long one is never a reason to refuse the reply. It goes
// out whole up to the length a new message's subject may have (300); the
// card shows what it can of it and says how long the whole one is.
TEST(EmailReply, ALongThreadSubjectGoesOutWholeAndTheCardSaysItShortened) {
  struct Row {
    size_t chars;      // of the thread's subject
    std::string sent;  // what the reply carries after "Re: "
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  // "Re: " adds four characters, so 196 fills the card's 200 exactly and 197 is the first to be
  // shortened there. The limit of 300 applies before the prefix: 300 goes out whole, and 301 is
  // cut to 299 plus an ellipsis, which is 300 again.
  const std::vector<Row> rows = {
      {196, subject_of(196)},
      {197, subject_of(197)},
      {200, subject_of(200)},
      {300, subject_of(300)},
      {301, subject_of(299) + ellipsis},
      {5000, subject_of(299) + ellipsis},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chars);
    const std::string whole = "Re: " + row.sent;
    for (const char* name : {"email_draft_reply", "email_send_reply"}) {
      SCOPED_TRACE(name);
      WriteTurn turn;
      turn.thread.subject = subject_of(row.chars);
      auto preview = turn.card(name, reply_args());
      ASSERT_TRUE(preview.ok()) << preview.error();
      // The preview keeps the full outgoing subject. Shortening is left to the card, since the run
      // compares the subject in the preview with the one it works out from the thread.
      EXPECT_EQ((**preview)["subject"], whole);
      auto part = email_draft_card(name, reply_args(), *preview);
      ASSERT_TRUE(part.ok()) << part.error();
      const std::string shown = (*part)["card"]["components"][0]["subject"];
      if (unicode::count_chars(whole) <= kCardSubjectChars) {
        EXPECT_EQ(shown, whole);
      } else {
        const std::string note = " (shortened here; the reply's whole subject has " +
                                 std::to_string(unicode::count_chars(whole)) + " characters)";
        // The start of the subject, the ellipsis and the note together fill the card's limit
        // exactly, so the note takes its room from the subject and does not lengthen the line.
        EXPECT_EQ(unicode::count_chars(shown), kCardSubjectChars) << shown;
        ASSERT_TRUE(shown.ends_with(ellipsis + note)) << shown;
        // Offsets here are in bytes, as substr needs them, although the limits are in characters.
        // What remains after the note and ellipsis are cut off must be an unchanged beginning of
        // the whole subject, which the rfind at position 0 tests.
        const std::string start = shown.substr(0, shown.size() - ellipsis.size() - note.size());
        EXPECT_EQ(whole.rfind(start, 0), 0u) << shown;
      }
      auto done = turn.approve_and_run(name, reply_args());
      ASSERT_TRUE(done.ok()) << done.error();
      ASSERT_EQ(turn.written.replies.size(), 1u);
      // The text shortened for display must not reach the mailbox: the written reply carries the
      // same subject as the preview.
      EXPECT_EQ(turn.written.replies[0].first.subject, whole);
    }
  }
}

const std::string kComma = "list one recipient per array entry, not a comma-separated string";

// Each row is tried with both new-message tools. A row without a refusal must raise a card; the
// others must be refused by the preparation and again by the run, in the same words.
TEST(EmailNewMessage, EveryRefusalOfTheArgumentsBeforeTheCard) {
  struct Row {
    const char* name;
    Json args;
    std::string refusal;  // empty: the card is raised
  };
  const std::string body10k(10000, 'b');
  // The rows sit on both sides of the limits: 20 and 21 recipients, 254 and 255 characters of
  // address, 10,000 and 10,001 of body. White space around the body is not counted. A null
  // recipient list reads as an empty one, while a null subject or body is reported as missing.
  const std::vector<Row> rows = {
      {"20 recipients", new_args(many_recipients(20)), ""},
      {"21 recipients", new_args(many_recipients(21)), "to exceeds 20 recipients"},
      {"21 recipients, one of them bad", new_args([] {
         // Twenty good addresses and a bad one make 21 entries. The expected words are about the
         // number, so the count is checked before the single entries.
         auto r = many_recipients(20);
         r.push_back("nobody");
         return r;
       }()),
       "to exceeds 20 recipients"},
      {"254 characters", new_args(Json::array({address_of(254)})), ""},
      {"255 characters", new_args(Json::array({address_of(255)})),
       "each recipient must be one email address"},
      {"a comma in quotes", new_args(Json::array({"\"Doe, Dan\" <dan@example.org>"})), ""},
      {"a quoted local part", new_args(Json::array({"\"dan doe\"@example.org"})), ""},
      {"a domain literal", new_args(Json::array({"Dan <dan@[192.0.2.1]>"})), ""},
      {"a domain literal with a bracket inside", new_args(Json::array({"dan@[192.[0].2.1]"})),
       "\"dan@[192.[0].2.1]\" is not a valid email address"},
      {"a comma outside quotes", new_args(Json::array({"Doe, Dan <dan@example.org>"})), kComma},
      {"an unclosed quote", new_args(Json::array({"\"Dan <dan@example.org>"})),
       "\"\"Dan <dan@example.org>\" opens a quotation mark that is never closed; close the "
       "quotes around the display name, or leave them out"},
      {"two addresses in one entry", new_args(Json::array({"a@example.org; b@example.org"})),
       kComma},
      {"to as a string", new_args("dan@example.org"), "to must be an array of email addresses"},
      {"cc as a string", new_args(Json::array({"dan@example.org"}), "eve@example.org"),
       "cc must be an array of email addresses"},
      {"an empty to", new_args(Json::array()), "to must list at least one recipient"},
      {"a null to", new_args(nullptr), "to must list at least one recipient"},
      {"an empty cc", new_args(Json::array({"dan@example.org"}), Json::array()), ""},
      {"no dot after the at", new_args(Json::array({"dan@example"})),
       "\"dan@example\" is not a valid email address"},
      {"a space inside", new_args(Json::array({"Dan <dan @example.org>"})),
       "\"Dan <dan @example.org>\" is not a valid email address"},
      {"a subject with a line break",
       new_args(Json::array({"dan@example.org"}), Json::array(), "Two\r\nlines"), ""},
      {"a blank subject", new_args(Json::array({"dan@example.org"}), Json::array(), " \t"),
       "subject must not be empty"},
      {"no subject", new_args(Json::array({"dan@example.org"}), Json::array(), nullptr),
       "missing subject"},
      {"301 characters of subject",
       new_args(Json::array({"dan@example.org"}), Json::array(), std::string(301, 's')),
       "subject exceeds 300 characters"},
      {"10,000 characters with white space around",
       new_args(Json::array({"dan@example.org"}), Json::array(), "Long", "\n  " + body10k + " \n"),
       ""},
      {"10,001 characters",
       new_args(Json::array({"dan@example.org"}), Json::array(), "Long", body10k + "b"),
       "body exceeds 10000 characters"},
      {"a blank body", new_args(Json::array({"dan@example.org"}), Json::array(), "S", " \n"),
       "body must not be empty"},
      {"a body that is no string",
       new_args(Json::array({"dan@example.org"}), Json::array(), "S", 3), "missing body"},
      {"all accounts",
       [] {
         // A search accepts "all", but a write needs one sender, so the refusal lists the accounts
         // to choose from.
         Json a = new_args();
         a["account"] = "all";
         return a;
       }(),
       "this tool acts for exactly one account, not \"all\": pass one of ann@example.com, "
       "bob@example.org"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"email_draft", "email_send"}) {
      WriteTurn turn;
      auto preview = turn.card(name, row.args);
      if (row.refusal.empty()) {
        ASSERT_TRUE(preview.ok()) << preview.error();
        // The outer dereference opens the result and the inner one the optional. A new message's
        // preview names just the account it acts for; recipients, subject and body are not in it,
        // unlike a reply's preview, which adds the recipients and subject found in the thread.
        EXPECT_EQ(
            **preview,
            (Json{{"account", "ann@example.com"}, {"provider", "google"}, {"account_id", "g-1"}}));
      } else {
        ASSERT_FALSE(preview.ok());
        EXPECT_EQ(preview.error(), row.refusal);
        // The run refuses it the same way, even under an approval.
        auto run =
            turn.tool(name).call(WriteTurn::approved(name, Json{{"account", "ann@example.com"},
                                                                {"provider", "google"},
                                                                {"account_id", "g-1"}}),
                                 row.args, CancellationToken());
        ASSERT_FALSE(run.ok());
        EXPECT_EQ(run.error(), row.refusal);
      }
      EXPECT_EQ(turn.writes(), 0u);
    }
  }
}

TEST(EmailNewMessage, WhatGoesOutIsWhatTheCardShowed) {
  WriteTurn turn;
  // The line break in the subject and the spaces around the body are there to be cleaned away. The
  // placeholder would block a send, which is why the send below fills it through an edit while the
  // draft runs without edits.
  const Json args = new_args(Json::array({"Dan Doe <dan@example.org>"}),
                             Json::array({"eve@example.org"}), "Sub\nject", "  Hi [[Name]]  ");
  auto sent =
      turn.approve_and_run("email_send", args, Json{{"subject", "Subject!"}, {"body", "Hi Dan"}});
  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ(turn.written.messages.size(), 1u);
  // Recipients come from the arguments, since the card does not let the user change them, while
  // subject and body come from the edits. The display name goes out as it was given.
  EXPECT_EQ(
      turn.written.messages[0],
      (OutgoingMessage{{"Dan Doe <dan@example.org>"}, {"eve@example.org"}, "Subject!", "Hi Dan"}));
  // The tool makes up the message id itself and hands it to the back end with the send. Its ending
  // is the domain of the sending account's address.
  ASSERT_TRUE(turn.written.message_ids[0]);
  EXPECT_TRUE(turn.written.message_ids[0]->starts_with("<qm."));
  EXPECT_TRUE(turn.written.message_ids[0]->ends_with("@example.com>"));
  EXPECT_EQ(sent->content["text"],
            "Email sent from ann@example.com to Dan Doe <dan@example.org> (message s-1, thread "
            "google:g-1/t-9). It has left the mailbox and cannot be recalled.");
  // The back end answered with the bare id t-9. The tool adds the provider and account id, which
  // gives the form that a reply accepts as its thread_id.
  EXPECT_EQ(sent->content["thread_id"], "google:g-1/t-9");
  ASSERT_EQ(sent->provenance.size(), 1u);
  EXPECT_EQ(sent->provenance[0].path, "gmail:g-1/message/s-1");

  auto draft = turn.approve_and_run("email_draft", args);
  ASSERT_TRUE(draft.ok()) << draft.error();
  // Index 1, because the send above already filled the first place in the same list. With no edits
  // the draft shows the cleaning alone: the subject is joined to "Subject", the body is trimmed,
  // and the double brackets become single ones for the user to fill in.
  EXPECT_EQ(turn.written.messages[1].subject, "Subject");
  EXPECT_EQ(turn.written.messages[1].body, "Hi [Name]");
  EXPECT_EQ(draft->content["text"],
            "Draft created in ann@example.com to Dan Doe <dan@example.org> (draft d-1). It has "
            "NOT been sent \xE2\x80\x94 the user reviews and sends it.");
  EXPECT_EQ(draft->provenance[0].path, "gmail:g-1/draft/d-1");
}

TEST(EmailNewMessage, EditsAreReadStrictly) {
  struct Row {
    const char* name;
    Json edits;
    std::string refusal;  // "{}" stands for the outcome word
  };
  // A field that may not be edited is reported before a missing one: the row with "to" and "cc"
  // has no subject or body either, yet the refusal names "cc", the first key in order. A wrong
  // type counts as missing.
  const std::vector<Row> rows = {
      {"to", Json{{"to", "x@example.org"}, {"subject", "S"}, {"body", "B"}},
       "the card's edits change to, which this card does not let the user edit, so nothing was "
       "{}; ask again"},
      {"cc", Json{{"body", "B"}, {"cc", Json::array()}, {"subject", "S"}},
       "the card's edits change cc, which this card does not let the user edit, so nothing was "
       "{}; ask again"},
      {"both: the first in key order", Json{{"to", 1}, {"cc", 1}},
       "the card's edits change cc, which this card does not let the user edit, so nothing was "
       "{}; ask again"},
      {"no subject", Json{{"body", "B"}},
       "the card's edits have no subject, so nothing was {}; ask again"},
      {"a body that is no text", Json{{"subject", "S"}, {"body", 2}},
       "the card's edits have no body, so nothing was {}; ask again"},
      {"not an object", Json::array({"B"}),
       "the card's edits are not a message, so nothing was {}; ask again"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"email_draft", "email_send"}) {
      WriteTurn turn;
      std::string expected = row.refusal;
      const std::string word = std::string(name) == "email_send" ? "sent" : "drafted";
      // Puts the tool's own outcome word into the shared refusal, so one row serves both the draft
      // and the send.
      expected.replace(expected.find("{}"), 2, word);
      auto revised = turn.tool(name).leave_out(new_args(), row.edits);
      ASSERT_FALSE(revised.ok());
      EXPECT_EQ(revised.error(), expected);
      // Edits that reach the run another way are refused there too.
      auto run = turn.tool(name).call(
          WriteTurn::approved(name, Json{{"provider", "google"}, {"account_id", "g-1"}}, row.edits),
          new_args(), CancellationToken());
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error(), expected);
      EXPECT_EQ(turn.writes(), 0u);
    }
  }
  // A reply lets the user edit the body only.
  WriteTurn turn;
  // A new message may have its subject edited, but a reply takes its subject from the thread. The
  // same key that is required above is therefore refused here.
  auto reply = turn.tool("email_draft_reply").leave_out(reply_args(), Json{{"subject", "S"}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(),
            "the card's edits change subject, which this card does not let the user edit, so "
            "nothing was drafted; ask again");
}

// The arguments are in order here; what varies is the approval. The run has to check the call id,
// the account's identity and the edited text itself, since it is called directly, without a
// preparation before it.
TEST(EmailNewMessage, TheRunRefusesAnythingTheCardDidNotApprove) {
  const Json card{{"account", "ann@example.com"}, {"provider", "google"}, {"account_id", "g-1"}};
  // These edits repeat the default subject and body of new_args, so the unchanged arguments count
  // as the edited message. Changing those defaults would make the accepted row fail.
  const Json edits{{"subject", "Invoice"}, {"body", "Please find it attached."}};
  struct Row {
    const char* name;
    core::ToolContext ctx;
    Json args;
    std::string refusal;  // "{}" the outcome word; empty: written
  };
  auto other_call = WriteTurn::approved("email_send", card);
  // The context keeps the call id c1 while its approval now belongs to c0. That is treated like
  // having no approval at all, as the shared refusal text shows.
  other_call.approval->call_id = "c0";
  auto off_by_one = new_args();
  off_by_one["body"] = "Please find it attached!";
  // The card without a provider is refused even though its address and id match the account: an
  // address is not enough to prove which account was approved. The row with another account's card
  // gets different words, because there the card does say whom it named.
  const std::vector<Row> rows = {
      {"the approved call", WriteTurn::approved("email_send", card, edits), new_args(), ""},
      {"approved without edits", WriteTurn::approved("email_send", card), new_args(), ""},
      {"a body one byte off the edits", WriteTurn::approved("email_send", card, edits), off_by_one,
       "this message is not the one edited on the approval card, so nothing was {}; ask again"},
      {"no approval", unapproved("email_send"), new_args(),
       "this call has no approval card that names the account it acts for, so it does not say "
       "which account was approved. Nothing was done: ask the user to ask for it again"},
      {"another call's approval", other_call, new_args(),
       "this call has no approval card that names the account it acts for, so it does not say "
       "which account was approved. Nothing was done: ask the user to ask for it again"},
      {"another account's card",
       WriteTurn::approved(
           "email_send",
           Json{{"account", "bob@example.org"}, {"provider", "microsoft"}, {"account_id", "m-1"}}),
       new_args(),
       "the approval card named the account bob@example.org, but this call would act for "
       "ann@example.com; ask for approval again"},
      {"a card without provider",
       WriteTurn::approved("email_send",
                           Json{{"account", "ann@example.com"}, {"account_id", "g-1"}}),
       new_args(),
       "this approval card was raised before Quenmoor told accounts apart by their id, so it "
       "does not say which account it approved. Nothing was done: ask the user to ask for it "
       "again"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"email_draft", "email_send"}) {
      WriteTurn turn;
      core::ToolContext ctx = row.ctx;
      ctx.tool_name = name;
      // The rows were built for email_send. Renaming the tool in both the context and the approval
      // keeps the two in agreement, so the draft run is not refused over a tool name that the row
      // is not about.
      if (ctx.approval) ctx.approval->tool = name;
      auto run = turn.tool(name).call(ctx, row.args, CancellationToken());
      if (row.refusal.empty()) {
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(turn.writes(), 1u);
        continue;
      }
      std::string expected = row.refusal;
      // Some refusals do not contain the outcome word, so the position has to be tested before the
      // replacement; replacing at npos would throw.
      if (auto at = expected.find("{}"); at != std::string::npos)
        expected.replace(at, 2, std::string(name) == "email_send" ? "sent" : "drafted");
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error(), expected);
      EXPECT_EQ(turn.writes(), 0u);
    }
  }
}

// The tools are called directly, without the preparation that would refuse a malformed
// placeholder. This shows what the run does by itself with such a body.
TEST(EmailNewMessage, PlaceholdersAreFilledInADraftAndRefusedInASend) {
  const Json card{{"account", "ann@example.com"}, {"provider", "google"}, {"account_id", "g-1"}};
  struct Row {
    const char* body;
    const char* drafted;
    bool send_refused;
  };
  // A draft turns a non-blank, one-line label without inner brackets into single brackets, keeping
  // its inner spaces, and leaves other forms untouched. A send is stricter: an opening pair with a
  // closing pair somewhere after it is refused, even when blank or spread over two lines. In the
  // last row the closing pair comes first, so nothing counts as a placeholder.
  const Row rows[] = {
      {"Invoice [[Invoice number]] is due.", "Invoice [Invoice number] is due.", true},
      {"Blank [[ ]] stays.", "Blank [[ ]] stays.", true},
      {"Empty [[]] stays.", "Empty [[]] stays.", true},
      {"Open [[here\nand ]] later.", "Open [[here\nand ]] later.", true},
      {"A [[bracket[ ]] label.", "A [[bracket[ ]] label.", true},
      {"[[Amount]] and [[ Name ]]", "[Amount] and [ Name ]", true},
      {"Only ]] then [[ open.", "Only ]] then [[ open.", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    WriteTurn turn;
    Json args = new_args();
    args["body"] = row.body;
    auto draft = turn.tool("email_draft")
                     .call(WriteTurn::approved("email_draft", card), args, CancellationToken());
    ASSERT_TRUE(draft.ok()) << draft.error();
    EXPECT_EQ(turn.written.messages.back().body, row.drafted);
    for (const char* name : {"email_send", "email_send_reply"}) {
      const bool reply = std::string(name) == "email_send_reply";
      Json a = reply ? reply_args(row.body) : args;
      // A reply's card must also hold the recipient and subject that the thread yields. Without
      // them the reply would be refused over its approval, and the placeholder rule would not be
      // what is tested.
      Json c = card;
      if (reply) {
        c["to"] = Json::array({"carol@example.net"});
        c["subject"] = "Re: Plan";
      }
      // The draft earlier in this row has already written once, so a refused send is checked
      // against this number and not against zero.
      const size_t before = turn.writes();
      auto sent = turn.tool(name).call(WriteTurn::approved(name, c), a, CancellationToken());
      if (!row.send_refused) {
        EXPECT_TRUE(sent.ok());
        continue;
      }
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error(),
                std::string("the body still holds a [[\xE2\x80\xA6]] placeholder the user did not "
                            "fill in, so nothing was sent. Ask the user for the missing fact, or "
                            "create a draft with ") +
                    (reply ? "email_draft_reply" : "email_draft") +
                    " so they can finish it in their mail app");
      EXPECT_EQ(turn.writes(), before);
    }
  }
}

TEST(EmailReply, TheRecipientAndSubjectComeFromTheThread) {
  struct Row {
    const char* name;
    ReplyContext context;
    std::vector<std::string> to;  // empty: refused with `refusal`
    std::string subject;
    std::string refusal;
  };
  const std::string carol = "Carol <carol@example.net>";
  std::string twenty_one;
  // Joins 21 addresses with commas, one more than a header may list. The same text serves both the
  // From row and the To row.
  for (int i = 0; i < 21; ++i)
    twenty_one += (i ? ", " : "") + ("p" + std::to_string(i) + "@x.example");
  // Reply-To, unless blank, wins over From. A From that holds just the account's own address, in
  // whatever case, means the user wrote last, so the reply goes to the To addresses. With a second
  // address in From, both From addresses are used. Duplicates are dropped without regard to case,
  // and the first spelling is kept. An existing "Re:" in any case is not doubled.
  const std::vector<Row> rows = {
      {"own From in other case",
       {"ANN@Example.com", "carol@example.net, dan@example.org", {}, "Plan", {}},
       {"carol@example.net", "dan@example.org"},
       "Re: Plan",
       ""},
      {"own From in angle brackets",
       {"Ann <ann@example.com>", "carol@example.net", {}, "Plan", {}},
       {"carol@example.net"},
       "Re: Plan",
       ""},
      {"From with two addresses",
       {"ann@example.com, carol@example.net", "dan@example.org", {}, "Plan", {}},
       {"ann@example.com", "carol@example.net"},
       "Re: Plan",
       ""},
      {"a Reply-To",
       {carol, "ann@example.com", "list@example.net", "Plan", {}},
       {"list@example.net"},
       "Re: Plan",
       ""},
      {"a blank Reply-To",
       {carol, "ann@example.com", "  ", "Plan", {}},
       {"carol@example.net"},
       "Re: Plan",
       ""},
      {"group form",
       {"Team: a@example.net, b@example.net;", {}, {}, "Plan", {}},
       {"a@example.net", "b@example.net"},
       "Re: Plan",
       ""},
      {"a comment",
       {"carol@example.net (Carol, at work)", {}, {}, "Plan", {}},
       {"carol@example.net"},
       "Re: Plan",
       ""},
      {"a quoted comma",
       {"\"Doe, Carol\" <carol@example.net>", {}, {}, "Plan", {}},
       {"carol@example.net"},
       "Re: Plan",
       ""},
      {"duplicates in other case",
       {"carol@example.net, CAROL@example.net", {}, {}, "Plan", {}},
       {"carol@example.net"},
       "Re: Plan",
       ""},
      {"21 addresses",
       {twenty_one, {}, {}, "Plan", {}},
       {},
       "",
       "the thread's From header lists more than 20 addresses"},
      {"21 addresses in To",
       {"ann@example.com", twenty_one, {}, "Plan", {}},
       {},
       "",
       "the thread's To header lists more than 20 addresses"},
      {"a bad entry",
       {"Carol <not an address>", {}, {}, "Plan", {}},
       {},
       "",
       "the thread's From header holds \"Carol <not an address>\", which is not a single valid "
       "email address"},
      {"no sender",
       {{}, {}, {}, "Plan", {}},
       {},
       "",
       "could not determine a reply recipient from the thread: its last message has no From "
       "address"},
      // Valid RFC 5322 addresses in forms rarely written: each is answered
      // in the form a header writes it.
      {"a quoted local part",
       {"\"quoted local\"@x.example", {}, {}, "Plan", {}},
       {"\"quoted local\"@x.example"},
       "Re: Plan",
       ""},
      {"a quoted local part that needs no quotes",
       {"Q <\"abc\"@x.example>", {}, {}, "Plan", {}},
       {"abc@x.example"},
       "Re: Plan",
       ""},
      {"a quoted local part with an @ and an escaped quote",
       {"\"a@b\"@x.example, \"a\\\"b\"@x.example", {}, {}, "Plan", {}},
       {"\"a@b\"@x.example", "\"a\\\"b\"@x.example"},
       "Re: Plan",
       ""},
      {"a domain literal",
       {"Bob <bob@[192.0.2.1]>", {}, {}, "Plan", {}},
       {"bob@[192.0.2.1]"},
       "Re: Plan",
       ""},
      {"white space around the @",
       {"bob @ x.example, Kim < kim @x.example >", {}, {}, "Plan", {}},
       {"bob@x.example", "kim@x.example"},
       "Re: Plan",
       ""},
      {"a comment never closed",
       {"(unclosed Carol <carol@example.net>", {}, {}, "Plan", {}},
       {},
       "",
       "the thread's From header holds \"(unclosed Carol <carol@example.net>\", which is not a "
       "single valid email address"},
      {"a comment never closed after the address",
       {"Carol <carol@example.net> (at work", {}, {}, "Plan", {}},
       {},
       "",
       "the thread's From header holds \"Carol <carol@example.net> (at work\", which is not a "
       "single valid email address"},
      {"RE: stays", {carol, {}, {}, "RE: Plan", {}}, {"carol@example.net"}, "RE: Plan", ""},
      {"Fwd: gets Re:",
       {carol, {}, {}, "Fwd: Plan", {}},
       {"carol@example.net"},
       "Re: Fwd: Plan",
       ""},
      {"no subject", {carol, {}, {}, {}, {}}, {"carol@example.net"}, "Re: ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto headers = reply_headers(row.context, "ann@example.com");
    // The empty recipient list doubles as the mark for a refusal, so an accepted row has to name
    // at least one address. The comparison below also fixes the order, which is the order in the
    // header.
    if (row.to.empty()) {
      ASSERT_FALSE(headers.ok());
      EXPECT_EQ(headers.error(), row.refusal);
      continue;
    }
    ASSERT_TRUE(headers.ok()) << headers.error();
    EXPECT_EQ(headers->to, row.to);
    EXPECT_EQ(headers->subject, row.subject);
    EXPECT_EQ(headers->from, "ann@example.com");
  }
  // One string covers the splitter's rules: the group name is dropped, a comma or escaped quote
  // inside quotes does not split, a nested comment is skipped, and the empty entries between and
  // after commas vanish. Two entries remain.
  EXPECT_EQ(split_address_header("G: \"a\\\"b, c\" <x@y.example> ;, ((nested) c) z@y.example,, "),
            (std::vector<std::string>{"\"a\\\"b, c\" <x@y.example>", "z@y.example"}));
}

// Each entry of a thread's header is read as one whole mailbox, the way a
// mail reader reads it: an entry that is not one is refused in words,
// never cut down to the address a naive reading would find in it.
TEST(EmailReply, AnEntryThatIsNotOneMailboxIsRefused) {
  struct Row {
    const char* name;
    std::string from;
    // This is not always the raw header. Leading spaces are trimmed, and for "Team:; Boss" the
    // group name is gone while its semicolon stays attached to the next entry, which is what makes
    // that entry invalid.
    std::string held;  // the entry the refusal names
  };
  const std::vector<Row> rows = {
      {"two angle addresses", "Boss <boss@corp.example> <eve@evil.example>",
       "Boss <boss@corp.example> <eve@evil.example>"},
      {"a semicolon outside a group", "boss@corp.example; eve@evil.example",
       "boss@corp.example; eve@evil.example"},
      {"a quote never closed", "\"Boss <boss@corp.example>, eve@evil.example",
       "\"Boss <boss@corp.example>, eve@evil.example"},
      {"text after the brackets", "Boss <boss@corp.example> eve@evil.example",
       "Boss <boss@corp.example> eve@evil.example"},
      {"a colon inside the address", "Boss <boss@corp.example:eve@evil.example>",
       "Boss <boss@corp.example:eve@evil.example>"},
      {"an encoded word left open", "=?utf-8?q?Boss <eve@evil.example> <boss@corp.example>",
       "=?utf-8?q?Boss <eve@evil.example> <boss@corp.example>"},
      // As Python's e-mail package reads them: a semicolon that closes no
      // group, a group not followed by a comma, an "@" in a bare name, and
      // dots out of place.
      {"a stray semicolon", "; boss@corp.example", "; boss@corp.example"},
      {"two stray semicolons", "  ;; boss@corp.example", ";; boss@corp.example"},
      {"a group and no comma", "Team:; Boss <boss@corp.example>", ";Boss <boss@corp.example>"},
      {"an @ in the name", "Bo@ss <boss@corp.example>", "Bo@ss <boss@corp.example>"},
      {"two dots in the domain", "Boss <boss@corp..example>", "Boss <boss@corp..example>"},
      {"a dot ending the local part", "boss.@corp.example", "boss.@corp.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The context holds a From and a subject but no To or Reply-To, so the entry under test is the
    // one possible source of a recipient.
    auto headers = reply_headers(ReplyContext{row.from, {}, {}, "S", {}}, "ann@example.com");
    // The streamed text is evaluated just when the assertion fails, that is, when headers were
    // returned after all. It then prints the address that was wrongly picked out.
    ASSERT_FALSE(headers.ok()) << headers->to.front();
    EXPECT_EQ(headers.error(), "the thread's From header holds \"" + row.held +
                                   "\", which is not a single valid email address");
  }
  // A group's closing semicolon, with a comma after it, and empty entries
  // still read.
  for (const char* from :
       {"Team: boss@corp.example;", "Team: boss@corp.example;, ", "Team:;, boss@corp.example",
        ",boss@corp.example", "boss@corp.example,"}) {
    auto headers =
        reply_headers(ReplyContext{std::string(from), {}, {}, "S", {}}, "ann@example.com");
    ASSERT_TRUE(headers.ok()) << from << ": " << headers.error();
    // The accepted forms must give exactly one address. An empty group or a stray comma adds no
    // blank recipient to the list.
    EXPECT_EQ(headers->to, std::vector<std::string>{"boss@corp.example"}) << from;
  }
}

// Headers come from a mail server: any size, any bytes, any nesting.
TEST(EmailReply, HostileHeadersAreReadInOnePassAndRefusedInWords) {
  std::string many;
  // The list ends with a comma, so an empty last entry is part of the input too.
  for (int i = 0; i < 5000; ++i) many += "p" + std::to_string(i) + "@x.example,";
  struct Row {
    const char* name;
    std::string from;
    std::string refusal;  // empty: a recipient is found
  };
  // The refusal quotes at most 80 characters of an entry and then an ellipsis, so a 64 KiB address
  // does not end up in the error text. The 20,000 open brackets check that nesting depth is no
  // problem. Bytes that are not UTF-8 are accepted in a display name, as the reply uses just the
  // address.
  const std::vector<Row> rows = {
      {"5,000 addresses", many, "the thread's From header lists more than 20 addresses"},
      {"64 KiB of one address", std::string(1 << 16, 'a') + "@x.example",
       "the thread's From header holds \"" + std::string(80, 'a') +
           "\xE2\x80\xA6\", which is not a single valid email address"},
      {"comments never closed", std::string(20000, '(') + "a@x.example",
       "the thread's From header holds \"" + std::string(80, '(') +
           "\xE2\x80\xA6\", which is not a single valid email address"},
      {"a quote never closed", "\"a@x.example, b@x.example",
       "the thread's From header holds \"\"a@x.example, b@x.example\", which is not a single "
       "valid email address"},
      {"a backslash at the end inside quotes", "a@x.example, \"\\",
       "the thread's From header holds \"\"\\\", which is not a single valid email address"},
      {"bytes that are no UTF-8", "\xFF\xFE <a@x.example>", ""},
      {"only separators",
       ",;,;:", "the thread's From header holds \";\", which is not a single valid email address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto headers = reply_headers(ReplyContext{row.from, {}, {}, "S", {}}, "ann@example.com");
    if (row.refusal.empty()) {
      EXPECT_TRUE(headers.ok()) << headers.error();
      continue;
    }
    ASSERT_FALSE(headers.ok());
    EXPECT_EQ(headers.error(), row.refusal);
  }
}

TEST(EmailReply, AThreadThatChangedAfterApprovalIsRefused) {
  for (const char* name : {"email_draft_reply", "email_send_reply"}) {
    SCOPED_TRACE(name);
    WriteTurn turn;
    auto preview = turn.card(name, reply_args());
    ASSERT_TRUE(preview.ok()) << preview.error();
    // A reply's preview adds the recipient and subject found in the thread to the account's three
    // fields. These two are what the run later compares with the thread.
    EXPECT_EQ(**preview, (Json{{"account", "ann@example.com"},
                               {"provider", "google"},
                               {"account_id", "g-1"},
                               {"to", Json::array({"carol@example.net"})},
                               {"subject", "Re: Plan"}}));
    // A new message from another sender arrives before the run.
    turn.thread.from = "Mallory <mallory@example.org>";
    turn.thread.subject = "Re: Plan (new)";
    // The approval still holds the old preview. The run reads the thread again, finds another
    // recipient and subject, and refuses instead of sending to whoever wrote last. The message
    // shows both versions so the user can see what changed.
    auto refused = turn.tool(name).call(WriteTurn::approved(name, *preview), reply_args(),
                                        CancellationToken());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "the thread changed after the reply was approved: the card named carol@example.net "
              "(subject \"Re: Plan\") but the reply would now go to mallory@example.org (subject "
              "\"Re: Plan (new)\"); ask for approval again");
    EXPECT_EQ(turn.writes(), 0u);
    // The next call raises a card with the message as it now stands.
    auto again = turn.card(name, reply_args());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((**again)["to"], Json::array({"mallory@example.org"}));
    // The body argument has to equal the edited body, so both say "Hi". A reply's edits hold the
    // body alone.
    auto passed = turn.tool(name).call(WriteTurn::approved(name, *again, Json{{"body", "Hi"}}),
                                       reply_args("Hi"), CancellationToken());
    ASSERT_TRUE(passed.ok()) << passed.error();
    ASSERT_EQ(turn.written.replies.size(), 1u);
    // The subject already began with "Re:" and gets no second one. The last field is the message
    // id of the thread's last message, passed on with the draft reply.
    EXPECT_EQ(
        turn.written.replies[0].first,
        (ReplyDraft{
            "ann@example.com", {"mallory@example.org"}, "Re: Plan (new)", "<m1@example.net>"}));
    EXPECT_EQ(turn.written.replies[0].second, "Hi");
  }
}

TEST(EmailReply, TheRunNeedsItsOwnApprovalForTheThreadsMailbox) {
  const Json card{{"account", "ann@example.com"},
                  {"provider", "google"},
                  {"account_id", "g-1"},
                  {"to", Json::array({"carol@example.net"})},
                  {"subject", "Re: Plan"}};
  // Provider and address are changed but the account id stays g-1. An equal id under another
  // provider is thus another account, and the refusal names the address from the card.
  Json other = card;
  other["provider"] = "microsoft";
  other["account"] = "bob@example.org";
  // The provider is still there, so one missing half of the identity is enough for the card to be
  // refused.
  Json no_ids = card;
  no_ids.erase("account_id");
  struct Row {
    const char* name;
    core::ToolContext ctx;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {"no approval", unapproved("email_send_reply"),
       "a reply only runs under an approval card that names its recipient; ask for approval"},
      {"another mailbox", WriteTurn::approved("email_send_reply", other),
       "the approval card named the mailbox bob@example.org, but this reply would come from "
       "ann@example.com; ask for approval again"},
      {"no ids", WriteTurn::approved("email_send_reply", no_ids),
       "this approval card was raised before Quenmoor told accounts apart by their id, so it "
       "does not say which account it approved. Nothing was done: ask the user to ask for it "
       "again"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WriteTurn turn;
    auto run = turn.tool("email_send_reply").call(row.ctx, reply_args(), CancellationToken());
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error(), row.refusal);
    EXPECT_EQ(turn.writes(), 0u);
  }
  // A reply must name its thread's account by id.
  WriteTurn turn;
  Json by_address = reply_args();
  // This form gives the mailbox by its address and leaves out the provider and account id. It is
  // refused during preparation, before the mailbox is asked for the thread, as the empty call log
  // shows.
  by_address["thread_id"] = "ann@example.com/t-1";
  auto refused = turn.card("email_send_reply", by_address);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("names its mailbox only by the address"), std::string::npos);
  EXPECT_TRUE(turn.gmail->calls.empty());
}

// Runs three of the writing tools with a back end that reports either an unknown outcome or a
// plain failure. A plain failure may be tried again; after an unknown outcome the message may
// already have gone, so the two must not look the same to the caller.
TEST(EmailSendOutcome, ALostAnswerIsAnUnknownOutcomeNeverAFailure) {
  for (const bool unknown : {true, false}) {
    for (const char* name : {"email_send", "email_send_reply", "email_draft"}) {
      SCOPED_TRACE(std::string(name) + (unknown ? " unknown" : " failed"));
      WriteTurn turn;
      const MailError error = unknown ? MailError::unknown_outcome("the connection was lost")
                                      : MailError::failure("Gmail refused the message");
      // The scripts set by WriteTurn are replaced on the Gmail mailbox alone, because the
      // arguments name that account. They hold `error` by reference, which works because it lives
      // until the end of this loop pass, after the run.
      turn.gmail->on_send = [&](const OutgoingMessage&, const std::optional<std::string>&) {
        return MailResult<SentMessage>(Err(error));
      };
      turn.gmail->on_send_reply = [&](const std::string&, const ReplyDraft&, const std::string&,
                                      const std::optional<std::string>&) {
        return MailResult<std::string>(Err(error));
      };
      turn.gmail->on_create_draft = [&](const OutgoingMessage&) {
        return MailResult<std::string>(Err(error));
      };
      const bool reply = std::string(name) == "email_send_reply";
      auto result = turn.approve_and_run(name, reply ? reply_args() : new_args());
      if (!unknown) {
        ASSERT_FALSE(result.ok());
        // The back end's words arrive unchanged. A failure during preparation would have carried
        // the "card: " prefix and would not match.
        EXPECT_EQ(result.error(), "Gmail refused the message");
        continue;
      }
      // Two levels are checked: the call returns a result, but the output inside it is marked as
      // not ok. That leaves room for the outcome_unknown flag, which the plain error string of a
      // failed call could not carry.
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(result->ok);
      EXPECT_EQ(result->content["outcome_unknown"], true);
      const std::string text = result->content["error"];
      EXPECT_NE(text.find("the connection was lost"), std::string::npos) << text;
      // The text includes the tool's own retry hint, taken from the tool itself so that the test
      // need not repeat its wording.
      EXPECT_NE(text.find(turn.tool(name).retry_hint()), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace qm::mail::email_writing_test
