// The e-mail reading tools in turns of the real runner, engine, store and
// hooks: the build's own Google back end against the fake Google over TLS
// answers a search, a thread, the folders and a saved attachment behind its
// card; the build's own Microsoft back end against the fake Microsoft over
// TLS answers the same, its save included; and a Stop that comes while the save's card is
// being prepared ends the turn with no card and nothing downloaded.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "desktop/turns/turn_runner.h"
#include "fake_microsoft/fake_microsoft.h"
#include "google_turn_fixture.h"
#include "hooks/taint.h"
#include "microsoft_turn_account.h"
#include "pdf_writer.h"
#include "store/store_event_sink.h"
#include "testing/engine/doubles.h"

namespace qm::desktop::mail_reading_turn_test {
namespace {

namespace ev = core::events;
namespace fs = std::filesystem;
using qm::testing::FakeGoogle;
using qm::testing::ReplyStep;

// `m1` and `ATT1` must match the message and attachment the Google test puts into the fake. The
// fake counts requests by this path, so a mismatch would keep the count at zero and fail the check
// after approval.
const std::string kAttachmentPath =
    std::string(FakeGoogle::kGmail) + "/messages/m1/attachments/ATT1";

// A search with every field the schema requires, only `text` set.
Json search_args(const std::string& account, const std::string& text) {
  // The loop gives each unused filter an explicit null, so its key is present in the arguments
  // rather than missing. `account` and `max_results` are filled in too, since the search needs a
  // mailbox and a limit.
  Json a = Json::object();
  for (const char* k : {"from", "to", "subject", "after", "before", "folder", "unread",
                        "has_attachment", "starred", "page_token"})
    a[k] = nullptr;
  a["account"] = account;
  a["text"] = text;
  a["max_results"] = 10;
  return a;
}

// Looks through the whole list it is given, so with `chat_events` the answer covers the chat and
// not just its last turn.
bool raised_a_card(const std::vector<core::StoredEvent>& all) {
  for (const auto& e : all)
    if (core::holds<ev::ApprovalRequested>(e.event)) return true;
  return false;
}

// Reads in binary mode so that PDF bytes compare exactly, with no newline translation. A file that
// can't be opened yields an empty string, which then fails the comparison with the expected bytes.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixture for the three tests. `GoogleTurnHome` supplies the home, the scripted model, the store
// cell and the turn environment. The helpers here read a finished turn back from its stored
// events, so a test first pushes the model's steps, then runs the turn, then inspects the chat.
class MailReadingTurn : public ::testing::Test, protected GoogleTurnHome {
 protected:
  void SetUp() override { make_google_turn_home("qm-mail-reading-turn-"); }
  void TearDown() override { clear_google_turn_home(); }
  // Finds the result of one tool call by the id the scripted model gave it. A missing result
  // records a failure but does not stop the test, so the caller still gets a reference it can use.
  // Keep `all` alive while using that reference, as it may point into the vector.
  const ev::ToolResult& result(const std::vector<core::StoredEvent>& all, const char* call) {
    const auto* r = result_of(all, call);
    if (r == nullptr) {
      ADD_FAILURE() << "no result for " << call;
    }
    // Static, because a reference to it is returned and must stay valid after this function ends.
    static const ev::ToolResult none{};
    return r != nullptr ? *r : none;
  }

  // What the mailbox said taints the chat.
  void expect_tainted(const std::string& session_id) {
    // The scan goes through the store, so it sees what the turn recorded and must run after the
    // turn. `session_id` must be a well-formed UUID, as the parsed value is used without a check.
    auto sink = store::StoreEventSink(*cell_->handle());
    EXPECT_TRUE(hooks::taint_scan_result(sink, *Uuid::parse(session_id), std::nullopt));
  }

  // The save of `reference` stops on its card and downloads nothing until
  // the card is approved; then it downloads once and writes `bytes` into
  // the project's attachments folder. `downloads` counts the fake's
  // downloads of it.
  void save_behind_card(const std::string& session_id, const std::string& account,
                        const std::string& reference, const std::string& bytes,
                        const std::function<size_t()>& downloads) {
    // The file name is fixed here, so any test that calls this helper must name its attachment
    // `invoice.pdf`.
    const fs::path saved_file = fs::path(root_) / "attachments/email/invoice.pdf";
    // Later checks compare against this starting count, so requests made earlier in the test don't
    // disturb them. Starting from 0, the count must still be 0 at the card and 1 after approval.
    const size_t before = downloads();
    // Only the call is queued, with no closing text, because this turn ends at the card. The id
    // `a1` ties together the call, the approval below and the result read at the end.
    model_->push({ReplyStep::call("a1", "email_save_attachments",
                                  Json{{"account", account},
                                       {"attachments", {reference}},
                                       {"justification", "The user keeps invoices."}})});
    auto asked = run_user_turn(turn_args("Keep that invoice", session_id), env_);
    ASSERT_TRUE(asked.ok()) << asked.error();
    EXPECT_TRUE(raised_a_card(chat_events(session_id)));
    EXPECT_EQ(downloads(), before);
    EXPECT_FALSE(fs::exists(saved_file));

    // Takes the place of the user's click on the card: the approval is written straight into the
    // chat's events. It must name the same call id and be stored before the next turn runs, since
    // that turn is what acts on it.
    ASSERT_TRUE(
        (*cell_->handle())
            ->append(*Uuid::parse(session_id),
                     ev::ApprovalResolved{"a1", true, "desktop-user", std::nullopt, std::nullopt})
            .ok());
    // Queued for the second turn, where the model speaks again once the approved save has run.
    model_->push({ReplyStep::text("Saved.")});
    // The empty text adds no new request from the user; the same session id makes the turn pick up
    // the waiting call.
    auto approved = run_user_turn(turn_args("", session_id), env_);
    ASSERT_TRUE(approved.ok()) << approved.error();
    const auto all = chat_events(session_id);
    const auto& saved = result(all, "a1");
    // Stops here on a failed save, so the lines below don't read `files` from a result that may
    // not have it. An ASSERT leaves only this helper and not the test that called it, which is why
    // both tests call it as their last step.
    ASSERT_TRUE(saved.ok) << saved.content.dump();
    ASSERT_EQ(saved.content["files"].size(), 1u) << saved.content.dump();
    EXPECT_EQ(saved.content["files"][0]["path"], "attachments/email/invoice.pdf");
    EXPECT_EQ(file_text(saved_file), bytes);
    // Exactly one more than at the start: a second fetch of the same attachment would fail here as
    // surely as none.
    EXPECT_EQ(downloads(), before + 1);
  }
};

TEST_F(MailReadingTurn, SearchReadListAndSaveThroughTheGoogleBackEnd) {
  connect_google();
  // A fatal failure inside `connect_google` returns only from that function, so the test has to
  // stop itself.
  if (HasFatalFailure()) return;
  // The same bytes serve as the attachment's declared size, the fake's download and the expected
  // content of the saved file.
  const std::string pdf = qm::fileguard::testing::PdfWriter::simple(1, "Invoice 42").build();
  // The part has two ids with different uses: `partId` 1 ends the reference the tools hand out,
  // while `attachmentId` ATT1 is in the path the download is counted under.
  const Json part = {{"partId", "1"},
                     {"mimeType", "application/pdf"},
                     {"filename", "invoice.pdf"},
                     {"body", {{"attachmentId", "ATT1"}, {"size", pdf.size()}}}};
  google_.put_thread("t1",
                     {FakeGoogle::message("m1",
                                          {{"From", "Acme Billing <billing@acme.example>"},
                                           {"To", address_},
                                           {"Subject", "Your invoice"},
                                           {"Date", "Mon, 3 Feb 2025 09:00:00 +0000"}},
                                          "Invoice 42 is attached. Total due: 120 EUR.", {part})},
                     {"INBOX"}, "Invoice 42 is attached");
  // Gmail sends attachment data as base64url, so the final comparison with the plain PDF bytes
  // also shows that the back end decoded it.
  google_.put_attachment("m1", "ATT1", FakeGoogle::base64url(pdf));
  google_.put_label("Label_7", "Receipts");
  const std::string thread_ref = "google:" + address_ + "/t1";
  // Built from account, message id and part id, so for this message it ends in `/m1/1` and not in
  // `ATT1`.
  const std::string attachment_ref = "google:" + address_ + "/m1/1";

  // The model's steps are used in the order they are pushed: search, read, list folders, then a
  // text that ends the turn. All four must be queued before the turn runs.
  model_->push({ReplyStep::call("s1", "email_search", search_args(address_, "invoice"))});
  model_->push({ReplyStep::call("r1", "email_read_thread",
                                Json{{"account", address_}, {"thread_id", thread_ref}})});
  model_->push({ReplyStep::call("f1", "email_list_folders", Json{{"account", address_}})});
  model_->push({ReplyStep::text("Acme sent invoice 42.")});
  auto first = run_user_turn(turn_args("Did Acme send an invoice?"), env_);
  ASSERT_TRUE(first.ok()) << first.error();
  auto all = chat_events(first->session_id);

  const auto& found = result(all, "s1");
  ASSERT_TRUE(found.ok) << found.content.dump();
  const std::string found_text = found.content["text"];
  EXPECT_NE(found_text.find(thread_ref), std::string::npos) << found_text;
  EXPECT_NE(found_text.find("Your invoice"), std::string::npos) << found_text;

  const auto& read = result(all, "r1");
  ASSERT_TRUE(read.ok) << read.content.dump();
  const std::string read_text = read.content["text"];
  EXPECT_NE(read_text.find("Total due: 120 EUR."), std::string::npos) << read_text;
  ASSERT_EQ(read.content["attachments"].size(), 1u) << read.content.dump();
  EXPECT_NE(read.content["attachments"].dump().find(attachment_ref), std::string::npos);

  const auto& folders = result(all, "f1");
  ASSERT_TRUE(folders.ok) << folders.content.dump();
  EXPECT_NE(std::string(folders.content["text"]).find("Receipts"), std::string::npos);

  expect_tainted(first->session_id);

  save_behind_card(first->session_id, address_, attachment_ref, pdf,
                   [this] { return google_.count(kAttachmentPath); });
}

TEST_F(MailReadingTurn, SearchReadListAndSaveThroughTheMicrosoftBackEnd) {
  using qm::testing::FakeMicrosoft;
  FakeMicrosoft microsoft;
  microsoft_turn::MicrosoftTurnAccount account;
  auto store = *cell_->handle();
  // Needs the fake and the store to exist first, and fills `account` with the address, id and
  // services used below.
  microsoft_turn::connect_microsoft_account(microsoft, store, account);
  if (HasFatalFailure()) return;
  const std::string& address = account.address;
  const std::string pdf = qm::fileguard::testing::PdfWriter::simple(1, "Invoice 42").build();
  // The third argument marks a folder as one of Outlook's own, by its well-known name. Receipts
  // has none, so it counts as the user's folder and is expected in the list, while Junk Email is
  // not.
  microsoft.add_folder({{"id", "inbox-id"}, {"displayName", "Inbox"}}, "", "inbox");
  microsoft.add_folder({{"id", "junk-id"}, {"displayName", "Junk Email"}}, "", "junkemail");
  microsoft.add_folder({{"id", "receipts-id"}, {"displayName", "Receipts"}});
  // Categories are expected in the folder listing beside the real folders, so Finance is looked
  // for there too.
  microsoft.set_categories(Json::array({{{"id", "cat-1"}, {"displayName", "Finance"}}}));
  const Json from = {
      {"emailAddress", {{"name", "Acme Billing"}, {"address", "billing@acme.example"}}}};
  // Only `textContent` holds the total due. The later check for that sentence would therefore fail
  // if the read tool returned the HTML content instead.
  microsoft.add_message(
      {{"id", "AAMkm1"},
       {"conversationId", "AAQkconv1"},
       {"receivedDateTime", "2025-02-03T09:00:00Z"},
       {"parentFolderId", "inbox-id"},
       {"from", from},
       {"subject", "Your invoice"},
       {"bodyPreview", "Invoice 42 is attached"},
       {"isRead", false},
       {"hasAttachments", true},
       {"body",
        {{"contentType", "html"},
         {"content", "<p>Invoice 42 is attached.</p>"},
         {"textContent", "Invoice 42 is attached. Total due: 120 EUR."}}},
       {"attachments", Json::array({{{"@odata.type", "#microsoft.graph.fileAttachment"},
                                     {"id", "AAMkatt1"},
                                     {"name", "invoice.pdf"},
                                     {"contentType", "application/pdf"},
                                     {"size", pdf.size()},
                                     {"content", pdf}}})}});
  // A decoy in Junk Email from the same sender. Its subject extends the real one, so the check for
  // its absence has to look for the longer `Your invoice, again`.
  microsoft.add_message({{"id", "AAMkm2"},
                         {"conversationId", "AAQkspam"},
                         {"receivedDateTime", "2025-02-04T09:00:00Z"},
                         {"parentFolderId", "junk-id"},
                         {"from", from},
                         {"subject", "Your invoice, again"},
                         {"bodyPreview", "Click here"}});
  // Set after the account is connected, because it needs that account's services, and before the
  // turn that uses the back ends.
  env_.mail_backends = google_mail_backends(runtime_, account.services);
  // Microsoft references carry the account's id, where the Google ones above carry the address.
  // The tool's `account` argument is still the address.
  const std::string thread_ref = "microsoft:" + account.id + "/AAQkconv1";

  model_->push({ReplyStep::call("s1", "email_search", search_args(address, "invoice"))});
  model_->push({ReplyStep::call("r1", "email_read_thread",
                                Json{{"account", address}, {"thread_id", thread_ref}})});
  model_->push({ReplyStep::call("f1", "email_list_folders", Json{{"account", address}})});
  model_->push({ReplyStep::text("Acme sent invoice 42.")});
  auto turn = run_user_turn(turn_args("Did Acme send an invoice?"), env_);
  ASSERT_TRUE(turn.ok()) << turn.error();
  auto all = chat_events(turn->session_id);

  const auto& found = result(all, "s1");
  ASSERT_TRUE(found.ok) << found.content.dump();
  const std::string found_text = found.content["text"];
  EXPECT_NE(found_text.find(thread_ref), std::string::npos) << found_text;
  EXPECT_NE(found_text.find("Your invoice"), std::string::npos) << found_text;
  // The copy in Junk Email is left out, and the tool says a match was.
  EXPECT_EQ(found_text.find("Your invoice, again"), std::string::npos) << found_text;
  // Matches the tool's own wording, so a change to that sentence must be made here as well.
  EXPECT_NE(found_text.find("were checked after the search"), std::string::npos) << found_text;

  const auto& read = result(all, "r1");
  ASSERT_TRUE(read.ok) << read.content.dump();
  const std::string read_text = read.content["text"];
  EXPECT_NE(read_text.find("Total due: 120 EUR."), std::string::npos) << read_text;
  EXPECT_NE(read.content.dump().find("invoice.pdf"), std::string::npos) << read.content.dump();

  const auto& folders = result(all, "f1");
  ASSERT_TRUE(folders.ok) << folders.content.dump();
  const std::string folder_text = folders.content["text"];
  EXPECT_NE(folder_text.find("Receipts"), std::string::npos) << folder_text;
  EXPECT_NE(folder_text.find("Finance"), std::string::npos) << folder_text;
  // A folder Outlook keeps for itself is no place to move mail to.
  EXPECT_EQ(folder_text.find("Junk Email"), std::string::npos) << folder_text;

  expect_tainted(turn->session_id);

  // The reference is taken from the read result instead of being built by hand, so this also shows
  // that what one tool hands out is accepted by the other. The size check comes first because the
  // first entry is used below.
  ASSERT_EQ(read.content["attachments"].size(), 1u) << read.content.dump();
  const std::string value_path = "/v1.0/me/messages/AAMkm1/attachments/AAMkatt1/$value";
  save_behind_card(turn->session_id, address, read.content["attachments"][0], pdf,
                   [&] { return microsoft.count(value_path); });
}

// A Stop while the save's card is being prepared: the turn ends cancelled,
// no card is raised, and no attachment is downloaded.
TEST_F(MailReadingTurn, AStopWhileTheSaveCardIsPreparedRaisesNoCard) {
  auto store = *cell_->handle();
  // The account is written straight to the store, with no sign-in, because a scripted provider
  // answers for it below. Its id `g-1` is the one in the attachment reference, and its address is
  // the call's `account`.
  ASSERT_TRUE(store
                  ->save_connected_account(
                      qm::testing::connected_account("google", "g-1", "ann@example.com"))
                  .ok());
  auto gmail = std::make_shared<qm::testing::ScriptedMailProvider>(qm::testing::gmail_info());
  std::atomic<int> downloads{0};
  // Built before the callback, which needs this turn's id to cancel it.
  TurnArgs args = turn_args("Keep the invoice");
  const std::string turn_id = args.turn_id;
  // Cancels the turn and then still answers with a complete, successful lookup. With nothing wrong
  // in the answer, only the Stop can account for the missing card.
  gmail->on_attachment_info = [this, turn_id](const std::string&, const std::string& part) {
    // The user presses Stop while the mailbox is being asked.
    table_.cancel(turn_id);
    mail::AttachmentInfo info;
    info.handle.form = mail::AttachmentHandle::ById{part};
    info.thread_id = "t-1";
    info.name = "invoice.pdf";
    info.from = "billing@acme.example";
    info.subject = "Invoice";
    info.size = 100;
    return mail::MailResult<mail::AttachmentInfo>(info);
  };
  // Would succeed if it were called, so a download after the Stop shows up as a count above zero
  // and not as an error.
  gmail->on_download = [&downloads](const std::string&, const mail::AttachmentHandle&) {
    ++downloads;
    return mail::MailResult<std::string>(std::string("%PDF-"));
  };
  env_.mail_backends = [gmail](mail::ProviderRegistry& registry,
                               const std::vector<store::ConnectedAccount>&) {
    registry.add_mail("google", gmail);
  };
  model_->push({ReplyStep::call("a1", "email_save_attachments",
                                Json{{"account", "ann@example.com"},
                                     {"attachments", {"google:g-1/m1/1"}},
                                     {"justification", "keep it"}})});
  // Stays unused when the Stop works, since the turn ends before the model is asked again.
  model_->push({ReplyStep::text("never reached")});
  auto turn = run_user_turn(args, env_);
  // A cancelled turn still counts as a successful run; the cancellation shows in the reason of the
  // final event.
  ASSERT_TRUE(turn.ok()) << turn.error();
  const auto all = chat_events(turn->session_id);
  EXPECT_FALSE(raised_a_card(all));
  EXPECT_EQ(downloads.load(), 0);
  // The end of the turn must be the very last event, so anything recorded after it fails the test.
  const auto* ended = std::get_if<ev::TurnEnded>(&all.back().event);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, core::TurnEndReason::cancelled);
}

}  // namespace
}  // namespace qm::desktop::mail_reading_turn_test
