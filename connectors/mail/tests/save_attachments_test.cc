// Saving mail attachments with the real file guard into real temporary
// project folders: the references and lookups behind the card, the run
// that repeats them under the approval, names cleaned and made unique, a
// link where the folder should be (before the run and swapped in between),
// and the origin mark.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/random.h"
#include "mail/attachment_file.h"
#include "mail/save_attachments_tool.h"
#include "pdf_writer.h"
#include "picture_writer.h"
#include "testing/fake_mail/scripted_backends.h"
#include "wasm-exec/file_guard.h"

namespace qm::mail::save_attachments_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::ScriptedMailProvider;

// Opened in binary so that the comparison with the attachment's bytes is exact.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two pages, which the saving test expects back as pages == 2.
std::string a_pdf() { return qm::fileguard::testing::PdfWriter::simple(2, "Invoice 42").build(); }
std::string a_jpeg() {
  // Eight by eight pixels of three bytes each, 192 in all, every one the same value.
  std::vector<unsigned char> pixels(8 * 8 * 3, 200);
  return qm::fileguard::testing::jpeg_of(pixels.data(), 8, 8, 3, 90);
}

// One scripted attachment. Tests fill it by position, so the order of the fields matters:
// {"bin.pdf", "x", 0, false, true} is in Trash, not Spam. The reported size is separate from the
// bytes, so a test can claim 20 MB without holding them, or a size the download then contradicts.
struct File {
  std::string name;
  std::string bytes;
  uint64_t reported = 0;  // 0: the bytes' size
  bool spam = false, trash = false;
  std::optional<std::string> subject = "Your invoice";
};

// Runs the real tool against a scripted Gmail mailbox. Both handlers read files_ at the time of
// the call, so a test can show a card, change a file and then run under the old card. The tool is
// reached through mail_tools, as in a turn, and so wears the account wrapper.
class SaveAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests and parallel runs out of each other's folders.
    root_ = fs::path(::testing::TempDir()) / ("qm-mail-save-" + random_hex(6));
    fs::create_directories(root_);
    ProviderRegistry registry;
    registry.add_mail("google", gmail_);
    registry.add_mail("microsoft", outlook_);
    tools_ = mail_tools(
        {qm::testing::connected_account("google", "ann@example.com", "ann@example.com", {}),
         qm::testing::connected_account("microsoft", "m-1", "bob@example.org", {})},
        registry, guard(), &runtime_);
    gmail_->on_attachment_info = [this](const std::string& message, const std::string& part) {
      // Message and part are joined into the key, so message m1 and part a1 find files_["m1/a1"].
      auto it = files_.find(message + "/" + part);
      if (it == files_.end())
        return MailResult<AttachmentInfo>(Err(MailError::failure("no such attachment")));
      // Only a reference into files_, so the info below always reflects what the test last wrote
      // there.
      const File& f = it->second;
      AttachmentInfo info;
      // The part id travels in the handle, because the download handler is given the handle and
      // not the part.
      info.handle.form = AttachmentHandle::ById{part};
      // Message m1 belongs to thread t-m1, which the saving test looks for in the thread reference
      // and the provenance path.
      info.thread_id = "t-" + message;
      info.name = f.name;
      info.from = "Acme <billing@acme.example>";
      info.subject = f.subject;
      info.size = f.reported ? f.reported : f.bytes.size();
      info.in_spam = f.spam;
      info.in_trash = f.trash;
      return MailResult<AttachmentInfo>(info);
    };
    gmail_->on_download = [this](const std::string& message, const AttachmentHandle& handle) {
      // Relies on the handle made above: std::get throws for another form, and at() throws for a
      // key that is not in files_.
      const auto& id = std::get<AttachmentHandle::ById>(handle.form).id;
      return MailResult<std::string>(files_.at(message + "/" + id).bytes);
    };
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure instead of throwing, so a leftover folder
    // cannot fail a test that passed.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::shared_ptr<wasm::FileGuard> guard() {
    // Made on first use and shared by all tests of the fixture, so the sandbox is set up once per
    // process.
    static auto shared =
        std::make_shared<wasm::FileGuard>(std::string(QM_SHARE_DIR) + "/wasm-exec");
    return shared;
  }
  core::Tool& tool() {
    // Searches by name, so the tests do not depend on the tool's place in the list. If it is
    // missing the test is marked failed, but a reference must still be returned, hence the first
    // tool.
    for (auto& t : tools_)
      if (t->spec().name == "email_save_attachments") return *t;
    ADD_FAILURE();
    return *tools_.front();
  }
  // The account is fixed to Ann's, so a reference into another mailbox is a mismatch the tool has
  // to refuse.
  static Json args(std::vector<std::string> refs) {
    return Json{{"account", "ann@example.com"}, {"attachments", refs}};
  }
  // The outer result is a refusal or success and the inner optional holds the card, which is why
  // callers dereference twice.
  Result<std::optional<Json>, std::string> card(const Json& a) {
    return tool().prepare(core::ToolContext{}, a, CancellationToken());
  }
  // Builds the context of an approved call. The call id and tool name appear both in the context
  // and in the approval record and have to agree; the preview is the card the run compares with
  // its own fresh lookup.
  core::ToolContext approved(const Json& preview) {
    core::ToolContext ctx;
    ctx.scope.root = root_.string();
    ctx.call_id = "c1";
    ctx.tool_name = "email_save_attachments";
    ctx.approval = core::ApprovalRecord{"c1", "email_save_attachments", preview, std::nullopt};
    return ctx;
  }
  // The card, then the run under its approval.
  Result<core::ToolOutput, std::string> save(const Json& a) {
    auto preview = card(a);
    // The prefix tells a refusal at the card from one during the run, so an expected run error
    // cannot be met by a card that failed.
    if (!preview.ok()) return Err("card: " + preview.error());
    return tool().call(approved(**preview), a, CancellationToken());
  }

  // Declared before tools_ so that it is destroyed after them, since the tools were given its
  // address.
  Runtime runtime_{Runtime::Options{2, 2, 8, 30000ms}};
  std::shared_ptr<ScriptedMailProvider> gmail_ =
      std::make_shared<ScriptedMailProvider>(qm::testing::gmail_info());
  std::shared_ptr<ScriptedMailProvider> outlook_ =
      std::make_shared<ScriptedMailProvider>(qm::testing::outlook_info());
  // Keyed "message/part", like "m1/a1". Tests may change an entry between the card and the run.
  std::map<std::string, File> files_;
  core::ToolList tools_;
  fs::path root_;
};

TEST(AttachmentRefs, TheTextRules) {
  // The message id may hold a slash itself: the account ends at the first slash and the part
  // starts after the last, which leaves "AA/Bb=" between them. The outer blanks are dropped, so
  // text() is shorter than the input.
  auto slashed = parse_attachment_ref("  google:ann@example.com/AA/Bb=/1.2 ");
  ASSERT_TRUE(slashed);
  EXPECT_EQ(slashed->account, "google:ann@example.com");
  EXPECT_EQ(slashed->message, "AA/Bb=");
  EXPECT_EQ(slashed->part, "1.2");
  EXPECT_EQ(slashed->text(), "google:ann@example.com/AA/Bb=/1.2");
  // In turn: no part, an account without a provider, two dots in a row, an empty message, a part
  // one character too long, a dot in the message, an empty part, and a blank in the account.
  for (const std::string& bad : std::vector<std::string>{
           "google:ann@example.com/m1", "plain/m1/a1", "google:ann@example.com/m1/1..2",
           "google:ann@example.com//a1", "google:ann@example.com/m1/" + std::string(513, 'a'),
           "google:ann@example.com/m.1/a1", "google:ann@example.com/m1/", "a b@x/m1/a1"})
    EXPECT_FALSE(parse_attachment_ref(bad)) << bad;
  // With the 513 refused above, this puts the limit at exactly 512 characters.
  EXPECT_TRUE(parse_attachment_ref("google:ann@example.com/m1/" + std::string(512, 'a')));
}

// Everything before the card: each refusal, and nothing is looked up when
// the references themselves are refused.
TEST_F(SaveAttachments, TheCardListsOnlyFilesThatCanBeSaved) {
  const std::string g = "google:ann@example.com/";
  // The limit is 20 * 1024 * 1024 = 20,971,520 bytes and is itself allowed; the next file reports
  // one byte more and is refused. The real bytes are few, so the card must go by the reported
  // size.
  files_["m1/a1"] = {"Report.PDF", a_pdf(), 20'971'520};
  files_["m1/a2"] = {"big.pdf", a_pdf(), 20'971'521};
  // One byte of content is enough from here on, since these files are refused for their name or
  // for being in Spam or Trash.
  files_["m1/a3"] = {"scan.heic", "x"};
  files_["m1/a4"] = {"budget.xlsm", "x"};
  files_["m1/a5"] = {"old.doc", "x"};
  files_["m1/a6"] = {"bundle.zip", "x"};
  files_["m1/a7"] = {"noext", "x"};
  files_["m1/a8"] = {"junk.pdf", "x", 0, true};
  files_["m1/a9"] = {"bin.pdf", "x", 0, false, true};
  // A name of blanks counts as no name, and the part is then taken for message text.
  files_["m1/a10"] = {"  ", "x"};
  struct Row {
    Json args;
    std::string expected;  // the refusal, or "files: N"
    bool looked_up;
  };
  // Faults in the arguments come first and need no lookup: shape, count, reference text, then
  // mailbox. The count is taken before repeats are dropped, so eleven copies of one reference are
  // too many, while two copies, one with blanks around it, make one file. From there on each row
  // needs the mailbox's answer.
  const std::vector<Row> rows = {
      {{{"account", "ann@example.com"}},
       "attachments must be an array of attachment references",
       false},
      {args({}), "attachments must list at least one attachment", false},
      {args(std::vector<std::string>(11, g + "m1/a1")),
       "at most 10 attachments per call: split the work into several calls", false},
      {Json{{"account", "ann@example.com"}, {"attachments", {7}}},
       "attachment references must be strings", false},
      {args({"nope\t\"x\""}),
       "\"nope\\t\\\"x\\\"\" is not an attachment reference: pass one exactly as "
       "email_read_thread lists it, like google:jane@example.com/18c2f4a09b7d3e51/2",
       false},
      {args({"ann@example.com/m1/a1"}),
       "the reference names its mailbox only by the address ann@example.com, which does not say "
       "which account it was read from; find the thread again with email_search or "
       "email_read_thread and pass the reference it gives, which names the account id. Nothing "
       "was done",
       false},
      {args({"microsoft:m-1/m1/a1"}),
       "that attachment is in the bob@example.org mailbox, not ann@example.com: save each "
       "mailbox's attachments in a call for that account",
       false},
      {args({g + "m1/a1", " " + g + "m1/a1 "}), "files: 1", true},
      {args({g + "m1/a2"}), "big.pdf cannot be saved: larger than the 20 MB limit", true},
      {args({g + "m1/a3"}),
       "scan.heic cannot be saved: only PNG and JPEG images can be saved; a JPEG copy can be",
       true},
      {args({g + "m1/a4"}),
       "budget.xlsm cannot be saved: macro-enabled Office files are never saved; a .docx, .xlsx, "
       ".pptx or PDF copy can be",
       true},
      {args({g + "m1/a5"}),
       "old.doc cannot be saved: older Office formats can carry macros and exploits and are never "
       "saved; a .docx, .xlsx, .pptx or PDF copy can be",
       true},
      {args({g + "m1/a6"}),
       "bundle.zip cannot be saved: only PDF, PNG, JPEG, Word (.docx), Excel (.xlsx), PowerPoint "
       "(.pptx), CSV and text (.txt) files can be saved",
       true},
      {args({g + "m1/a7"}),
       "noext cannot be saved: only PDF, PNG, JPEG, Word (.docx), Excel (.xlsx), PowerPoint "
       "(.pptx), CSV and text (.txt) files can be saved",
       true},
      {args({g + "m1/a8"}), g + "m1/a8 is in Spam: attachments are never saved from Spam", true},
      {args({g + "m1/a9"}), g + "m1/a9 is in Trash: attachments are never saved from Trash", true},
      {args({g + "m1/a10"}), g + "m1/a10 is part of the message's text, not an attachment", true},
      {args({g + "m9/a1"}), g + "m9/a1: no such attachment", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    // The recorder is shared by the rows, so an earlier row's lookup would otherwise count for
    // this one.
    gmail_->calls.clear();
    auto got = card(row.args);
    // Turns both outcomes into one string, so a row needs a single expected value whether it is
    // refused or not.
    const std::string text =
        got.ok() ? "files: " + std::to_string((**got)["files"].size()) : got.error();
    EXPECT_EQ(text, row.expected);
    bool looked = false;
    for (const auto& line : gmail_->calls.lines())
      looked = looked || line.rfind("attachment_info", 0) == 0;
    EXPECT_EQ(looked, row.looked_up);
  }
  // The card of a saveable file, whole.
  auto preview = card(args({g + "m1/a1", g + "m1/a1"}));
  ASSERT_TRUE(preview.ok());
  // The reference was given twice but is listed once. The name is still the sender's "Report.PDF",
  // as cleaning happens when saving, and 20,971,520 bytes read as "20.0 MB".
  EXPECT_EQ(**preview, (Json{{"account", "ann@example.com"},
                             {"provider", "google"},
                             {"account_id", "ann@example.com"},
                             {"files",
                              {{{"name", "Report.PDF"},
                                {"kind", "PDF"},
                                {"size", "20.0 MB"},
                                {"from", "Acme <billing@acme.example>"},
                                {"subject", "Your invoice"}}}}}));
}

TEST_F(SaveAttachments, SavesUnderCleanFreeNamesAndReportsEachFile) {
  const std::string g = "google:ann@example.com/";
  files_["m1/a1"] = {"Report.PDF", a_pdf()};
  files_["m1/a2"] = {"photo.jpeg", a_jpeg()};
  files_["m1/a3"] = {"CON.pdf", a_pdf()};
  files_["m1/a4"] = {".pdf", a_pdf()};
  files_["m1/a5"] = {"invoice.pdf", a_pdf()};
  files_["m1/a6"] = {"fake.pdf", "not a pdf"};
  // Passes the card, which sees only name and size, and is refused once its content is checked.
  files_["m1/a7"] = {"grown.pdf", a_pdf() + std::string(30, ' '), 10};
  // Reports 10 bytes so that the card accepts it; the handler below then delivers more than the
  // limit, so the size has to be checked again after the download.
  fs::create_directories(root_ / "attachments" / "email");
  // With invoice.pdf and invoice-2.pdf taken, the next free name is invoice-3.pdf.
  std::ofstream(root_ / "attachments/email/invoice.pdf") << "kept";
  std::ofstream(root_ / "attachments/email/invoice-2.pdf") << "kept";
  // A file is refused as the check says; the others are saved.
  gmail_->on_download = [inner = gmail_->on_download](const std::string& m,
                                                      const AttachmentHandle& h) {
    // The fixture's handler was copied into inner before this one replaced it, so the call goes to
    // the old one and does not recurse.
    auto bytes = inner(m, h);
    if (std::get<AttachmentHandle::ById>(h.form).id == "a7")
      return MailResult<std::string>(std::string(20'971'521, 'x'));
    return bytes;
  };
  auto out = save(args(
      {g + "m1/a1", g + "m1/a2", g + "m1/a3", g + "m1/a4", g + "m1/a5", g + "m1/a6", g + "m1/a7"}));
  ASSERT_TRUE(out.ok()) << out.error();
  std::vector<std::string> paths;
  for (const auto& f : out->content["files"]) paths.push_back(f["path"]);
  // Saved paths follow the order of the references. The ending becomes the kind's own (.PDF to
  // .pdf, .jpeg to .jpg), CON is a reserved device name on Windows and gets a prefix, and a name
  // with nothing before the ending becomes "attachment".
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "attachments/email/Report.pdf", "attachments/email/photo.jpg",
                       "attachments/email/file-CON.pdf", "attachments/email/attachment.pdf",
                       "attachments/email/invoice-3.pdf"}));
  // A file that was already there must never be overwritten.
  EXPECT_EQ(read_all(root_ / "attachments/email/invoice.pdf"), "kept");
  EXPECT_EQ(read_all(root_ / "attachments/email/Report.pdf"), files_["m1/a1"].bytes);
  const Json& first = out->content["files"][0];
  EXPECT_EQ(first["kind"], "pdf");
  EXPECT_EQ(first["pages"], 2);
  // Rows do not apply to a PDF, so the member is null.
  EXPECT_EQ(first["rows"], nullptr);
  EXPECT_EQ(first["thread"], "google:ann@example.com/t-m1");
  EXPECT_EQ(out->content["files"][1]["kind"], "jpeg");
  // Seven were asked for, five saved and two refused. One bad file does not fail the call as long
  // as another was saved.
  ASSERT_EQ(out->content["refused"].size(), 2u);
  EXPECT_EQ(out->content["refused"][0]["attachment"], g + "m1/a6");
  EXPECT_EQ(out->content["refused"][1]["reason"], "the file is larger than the 20 MB limit");
  const std::string text = out->content["text"];
  // rfind with position 0 tests for a prefix; it stops before the file's size, which depends on
  // the PDF writer.
  EXPECT_EQ(text.rfind("Saved 5 of 7 attachments from ann@example.com into attachments/email/, "
                       "each checked in the sandbox first:\n- attachments/email/Report.pdf (PDF, "
                       "2 pages, ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\nNot saved:\n- \"fake.pdf\": "), std::string::npos);
  EXPECT_NE(text.find("<untrusted-attachment-text"), std::string::npos);
  // One entry per saved file, none for the refused. The path begins with "gmail", not the provider
  // id "google" used in references, and the hash must equal the one reported for the same file.
  ASSERT_EQ(out->provenance.size(), 5u);
  EXPECT_EQ(out->provenance[0].path, "gmail:ann@example.com/thread/t-m1");
  EXPECT_EQ(out->provenance[0].sha256, first["sha256"]);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(root_ / "attachments/email"))
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  // The origin mark, where this file system keeps user attributes.
  char mark[256] = {};
  // Returns the length of the value, which has no closing zero, so the string below is built from
  // n. A result of -1 skips the comparison.
  const ssize_t n = ::getxattr((root_ / "attachments/email/Report.pdf").c_str(),
                               "user.xdg.origin.url", mark, sizeof(mark));
  if (n >= 0) {
    EXPECT_EQ(std::string(mark, n), qm::testing::gmail_info().web_link);
  }
}

TEST_F(SaveAttachments, TheRunActsOnlyOnWhatTheCardShowed) {
  const std::string g = "google:ann@example.com/";
  files_["m1/a1"] = {"Report.pdf", a_pdf()};
  const Json a = args({g + "m1/a1"});
  // This one card serves all three runs below; only the context or the mailbox changes between
  // them.
  auto preview = card(a);
  ASSERT_TRUE(preview.ok());
  // Without its own approval.
  core::ToolContext other = approved(**preview);
  // The record now belongs to call c2 while the context is still c1, so it does not approve this
  // call.
  other.approval->call_id = "c2";
  auto refused = tool().call(other, a, CancellationToken());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "saving attachments only runs under an approval card that lists the files; ask for "
            "approval");
  // A subject that changed since.
  files_["m1/a1"].subject = "Overdue!";
  // The subject is part of the card, so the card rebuilt for the run differs from the approved
  // one.
  auto changed = tool().call(approved(**preview), a, CancellationToken());
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            "the attachments no longer match their approval card (a message changed after it was "
            "approved); ask for approval again");
  // Moved to Trash since.
  files_["m1/a1"].subject = "Your invoice";
  // The subject was put back first, so Trash is the only difference left. The refusal names Trash
  // and not a changed card, which shows that the lookup's own rules are applied before the cards
  // are compared.
  files_["m1/a1"].trash = true;
  auto trashed = tool().call(approved(**preview), a, CancellationToken());
  ASSERT_FALSE(trashed.ok());
  EXPECT_EQ(trashed.error(), g + "m1/a1 is in Trash: attachments are never saved from Trash");
  EXPECT_FALSE(fs::exists(root_ / "attachments/email/Report.pdf"));
  // Covers all three runs: each has to be refused before any bytes are fetched.
  for (const auto& line : gmail_->calls.lines())
    EXPECT_EQ(line.rfind("download", 0), std::string::npos);
}

TEST_F(SaveAttachments, ALinkWhereTheFolderShouldBeSavesNothingOutside) {
  const std::string g = "google:ann@example.com/";
  files_["m1/a1"] = {"Report.pdf", a_pdf()};
  // Lies beside root_, not in it, so TearDown does not remove it and the test has to.
  const fs::path outside = root_.parent_path() / ("qm-mail-outside-" + random_hex(6));
  // The inner folder exists already, so a save that followed the link would succeed and be seen.
  fs::create_directories(outside / "email");
  // The link stands at the parent, attachments, so checking only the last folder of the path would
  // not notice it.
  fs::create_symlink(outside, root_ / "attachments");
  auto out = save(args({g + "m1/a1"}));
  ASSERT_FALSE(out.ok());
  // When no file could be saved the whole call fails and the reasons are in the error, unlike a
  // partial save, which succeeds and lists them under refused.
  EXPECT_EQ(out.error(),
            "no attachment was saved from ann@example.com:\n- \"Report.pdf\": attachments/email "
            "in this project is a link to somewhere else, so nothing was saved");
  EXPECT_TRUE(fs::is_empty(outside / "email"));
  fs::remove_all(outside);
}

// The folder is checked and held once: swapping the path for a link after
// it was opened moves nothing outside.
TEST(AttachmentFile, AFolderSwappedForALinkInBetweenKeepsTheFileInside) {
  const fs::path root = fs::path(::testing::TempDir()) / ("qm-mail-swap-" + random_hex(6));
  const fs::path outside = fs::path(::testing::TempDir()) / ("qm-mail-away-" + random_hex(6));
  fs::create_directories(root / "attachments" / "email");
  fs::create_directories(outside);
  // Saving many files while the folder is swapped back and forth.
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // One round moves the real folder aside, puts a link in its place, waits, removes the link and
    // moves the folder back. Errors are ignored because a step can fail when a save runs at the
    // same moment; the next round carries on from there.
    while (!done) {
      std::error_code ec;
      fs::rename(root / "attachments", root / "held", ec);
      fs::create_symlink(outside, root / "attachments", ec);
      std::this_thread::sleep_for(100us);
      // Removing a symbolic link removes the link itself, not the folder it points to.
      fs::remove(root / "attachments", ec);
      fs::rename(root / "held", root / "attachments", ec);
    }
  });
  // The results are dropped because a save that meets the link or no folder may rightly be
  // refused. Only where files end up matters. Each round has its own name, so names never run out.
  for (int i = 0; i < 200; ++i)
    (void)save_attachment_file(root.string(), "f" + std::to_string(i), "txt", "x", "https://m/");
  done = true;
  // The thread uses done and both paths by reference, and would go on renaming during the
  // clean-up, so it has to end first.
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove_all(root);
  fs::remove_all(outside);
}

TEST(AttachmentFile, EveryNameTakenRefusesAndLeavesNoTemporaryFile) {
  const fs::path root = fs::path(::testing::TempDir()) / ("qm-mail-full-" + random_hex(6));
  fs::create_directories(root / "attachments" / "email");
  std::ofstream(root / "attachments/email/invoice.pdf") << "1";
  // invoice.pdf and invoice-2 to invoice-100 make 100 taken names, which is as far as the search
  // for a free one goes.
  for (int i = 2; i <= 100; ++i)
    std::ofstream(root / ("attachments/email/invoice-" + std::to_string(i) + ".pdf")) << "1";
  auto saved = save_attachment_file(root.string(), "invoice", "pdf", "x", "https://m/");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "could not find a free file name for invoice.pdf");
  size_t count = 0;
  for (const auto& e : fs::directory_iterator(root / "attachments/email")) {
    (void)e;
    ++count;
  }
  // Still the 100 files made above, so neither the new file nor a temporary one was left.
  EXPECT_EQ(count, 100u);
  auto missing = save_attachment_file((root / "gone").string(), "a", "txt", "x", "https://m/");
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, as what follows the colon is not fixed here.
  EXPECT_EQ(missing.error().rfind("the project folder is missing: ", 0), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qm::mail::save_attachments_test
