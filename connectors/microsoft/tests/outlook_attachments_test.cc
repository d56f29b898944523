// Outlook attachments through the real connector against the fake's Graph
// mailbox: the four lookups of one batch checked in their fixed order, the
// sentences of links and attached items, the special folders, and
// downloads at and past the limit, announced or not, stalled, and the
// handle that carries no id.
#include <gtest/gtest.h>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::outlook_attachments_test {
namespace {

using namespace graph_fixture;
using namespace std::chrono_literals;

// A null type leaves the @odata.type member out altogether, which is how the row without a type is
// made. The default size of 12 comes back both as the described size and as the length of the
// downloaded content.
Json attachment(const char* id, const char* type, const std::string& name, Json size = 12) {
  Json a{{"id", id}, {"name", name}, {"size", size}};
  if (type) a["@odata.type"] = type;
  return a;
}

class OutlookAttachments : public GraphAccount {
 public:
  // Every message carries the same four attachments, a file, a link, an attached item and one
  // without a type, so a test picks its case by the pair of message and attachment ids. A null
  // folder leaves parentFolderId out, and a/b stands for a folder id that cannot be used.
  void SetUp() override {
    GraphAccount::SetUp();
    add_own_folders();
    const Json files = Json::array(
        {attachment("a1", kFileAttachmentType, "report.pdf"),
         attachment("ref1", "#microsoft.graph.referenceAttachment", "Budget.xlsx"),
         attachment("item1", "#microsoft.graph.itemAttachment", std::string(90, 'n') + "\x07"),
         attachment("odd1", nullptr, "mystery")});
    for (const auto& [id, folder] :
         std::vector<std::pair<std::string, Json>>{{"m-in", "inbox-id"},
                                                   {"m-junk", "junk-id"},
                                                   {"m-trash", "deleted-id"},
                                                   {"m-nowhere", nullptr},
                                                   {"m-slash", "a/b"}}) {
      // The conversation id is derived from the message id, so a test can tell that the thread
      // reported belongs to the message it asked about.
      Json m{{"id", id},
             {"conversationId", "conv-" + id},
             {"subject", "Report"},
             {"from", {{"emailAddress", {{"name", "Jane"}, {"address", "jane@contoso.example"}}}}},
             {"attachments", files}};
      if (!folder.is_null()) m["parentFolderId"] = folder;
      fake_.add_message(m);
    }
  }
  mail::MailResult<mail::AttachmentInfo> info(const std::string& message, const std::string& a) {
    return connector()->attachment_info(account_, message, a, {});
  }
};

// A fixture that can be created by hand. GoogleTest leaves TestBody pure virtual, so an empty one
// is needed before a test can make an object for each row. SetUp and TearDown are not run for such
// an object and have to be called explicitly.
class AttachmentCase : public OutlookAttachments {
 public:
  void TestBody() override {}
};

TEST_F(OutlookAttachments, EachCheckFailsFirstInItsTurn) {
  const Json failed{{"status", 500}, {"body", {{"error", {{"code", "x"}, {"message", "down"}}}}}};
  struct Case {
    const char* name;
    const char* message;
    const char* attachment;
    // Scripted answers by the id of the request inside the batch: 1 is the attachment, 2 Junk
    // Email and 3 Deleted Items. Lookups not named are answered by the fake itself.
    std::map<std::string, std::vector<Json>> script;
    std::string error;  // the start of the error's text
  };
  // Most rows break their own check and a later one too, so the sentence shows which check comes
  // first. With m-none, the missing message wins over a failed Junk Email lookup; with m-nowhere
  // and ref1, the link is reported before the missing folder. The attached item's name of 90
  // letters and a control character is cut to 80 letters and an ellipsis.
  const std::vector<Case> cases = {
      {"message", "m-none", "ref1", {{"2", {failed}}}, "Microsoft Graph returned 404"},
      {"attachment", "m-in", "none1", {{"2", {failed}}}, "that message has no such attachment: "},
      {"Junk Email",
       "m-in",
       "ref1",
       {{"2", {failed}}, {"3", {failed}}},
       "could not check whether the message is in Junk Email; nothing was saved: "},
      {"Junk Email without an id",
       "m-in",
       "ref1",
       {{"2", {{{"status", 200}, {"body", {{"id", "a/b"}}}}}}},
       "could not check whether the message is in Junk Email: Outlook gave no usable id for it; "
       "nothing was saved"},
      {"Deleted Items",
       "m-in",
       "ref1",
       {{"3", {failed}}},
       "could not check whether the message is in Deleted Items; nothing was saved: "},
      {"file type",
       "m-nowhere",
       "ref1",
       {},
       "Budget.xlsx was skipped: it is a link to a file in OneDrive or SharePoint, not a file in "
       "the email. Only files attached to the email can be saved"},
      {"folder",
       "m-nowhere",
       "a1",
       {},
       "could not check whether the message is in Junk Email or Deleted Items: Outlook did not say "
       "which folder it is in; nothing was saved"},
      {"folder id with a slash",
       "m-slash",
       "a1",
       {},
       "could not check whether the message is in Junk Email or Deleted Items: Outlook did not say "
       "which folder it is in; nothing was saved"},
      {"an attached item",
       "m-in",
       "item1",
       {},
       std::string(80, 'n') + "… was skipped: it is an attached email or calendar item, not a "
                              "file. Only files attached to the email can be saved"},
      {"no type",
       "m-in",
       "odd1",
       {},
       "mystery was skipped: it is an attached email or calendar item, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture for each row gives it a fake with fresh counts, which the checks of exactly one
    // batch below rely on.
    AttachmentCase t;
    t.SetUp();
    t.behave([&](auto& b) { b.batch_script = c.script; });
    auto got = t.info(c.message, c.attachment);
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      // Only as much text is compared as the row gives, so a row can stop where the server's own
      // words begin.
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
    }
    // One batch of the four lookups, nothing written.
    auto posts = t.batch_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].size(), 4u);
    // Apart from fetching tokens, the batch is the only request: all four lookups travel together
    // even when the first one already decides the answer.
    EXPECT_EQ(t.fake_.http().request_count(), t.token_posts() + 1);
    t.TearDown();
  }
}

TEST_F(OutlookAttachments, FilesAreDescribedWithTheirSpecialFolders) {
  struct Case {
    const char* message;
    bool spam;
    bool trash;
    std::map<std::string, std::vector<Json>> script;
  };
  // The folder flags come from comparing the message's folder with the ids the batch returned. In
  // the last row Junk Email answers 404, which counts as a mailbox without that folder, so the
  // same m-junk message is no longer spam and the call still succeeds. Any other failure of that
  // lookup, such as the 500 above, refuses it.
  const std::vector<Case> cases = {
      {"m-in", false, false, {}},
      {"m-junk", true, false, {}},
      {"m-trash", false, true, {}},
      // A mailbox without a Junk Email folder.
      {"m-junk", false, false, {{"2", {{{"status", 404}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    behave([&](auto& b) { b.batch_script = c.script; });
    auto got = info(c.message, "a1");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->handle, mail::AttachmentHandle{mail::AttachmentHandle::ById{"a1"}});
    EXPECT_EQ(got->thread_id, std::string("conv-") + c.message);
    EXPECT_EQ(got->name, "report.pdf");
    EXPECT_EQ(got->size, 12u);
    EXPECT_EQ(got->from, "\"Jane\" <jane@contoso.example>");
    EXPECT_EQ(got->subject, "Report");
    EXPECT_EQ(got->in_spam, c.spam);
    EXPECT_EQ(got->in_trash, c.trash);
  }
  // Ids that are not Outlook's make no request.
  EXPECT_FALSE(info("m-in/../x", "a1").ok());
  EXPECT_FALSE(info("m-in", "a1?$x").ok());
  // One batch for each of the four rows and none for the two ids refused above.
  EXPECT_EQ(batch_posts().size(), cases.size());
}

TEST_F(OutlookAttachments, HostileLookupAnswersGiveSentences) {
  struct Case {
    const char* name;
    Json attachment_answer;
    bool ok;
    uint64_t size = 0;
  };
  // The type alone decides whether the answer is usable: name and id may be missing. A size that
  // is negative or a text is read as 0, and the largest 64-bit value passes through unchanged, so
  // a size from here may be any number.
  const std::vector<Case> cases = {
      {"a negative size", {{"@odata.type", kFileAttachmentType}, {"id", "a1"}, {"size", -5}}, true},
      {"a size as text", {{"@odata.type", kFileAttachmentType}, {"id", "a1"}, {"size", "9"}}, true},
      {"a huge size",
       {{"@odata.type", kFileAttachmentType}, {"id", "a1"}, {"size", 18446744073709551615ull}},
       true,
       18446744073709551615ull},
      {"no name, no id", {{"@odata.type", kFileAttachmentType}}, true},
      {"a type of the wrong kind", {{"@odata.type", 7}, {"name", "x"}}, false},
      {"not an object", Json::array({1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave([&](auto& b) {
      // Only the attachment's answer is replaced, so the message and folder lookups succeed and
      // cannot cause the result.
      b.batch_script = {{"1", {{{"status", 200}, {"body", c.attachment_answer}}}}};
    });
    auto got = info("m-in", "a1");
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text());
    if (got.ok()) {
      EXPECT_EQ(got->size, c.size);
    }
  }
}

TEST_F(OutlookAttachments, DownloadsStopAtTheLimit) {
  const std::string path = "/v1.0/me/messages/m-big/attachments/a1/$value";
  const mail::AttachmentHandle handle{mail::AttachmentHandle::ById{"a1"}};
  struct Case {
    const char* name;
    std::optional<Fault> fault;  // none: the fake's own answer, with its length
    size_t bytes;
    bool fits;
  };
  // The limit itself is allowed and one byte more is not, whether or not a length is announced.
  // The row that claims 10 bytes but sends more than the limit shows that an announced length is
  // not enough to accept a file.
  const std::vector<Case> cases = {
      {"the limit, announced", std::nullopt, kAttachmentLimit, true},
      {"one more, announced", std::nullopt, kAttachmentLimit + 1, false},
      {"the limit, unannounced",
       Fault{.kind = FaultKind::huge, .bytes = kAttachmentLimit, .announce_length = false},
       kAttachmentLimit, true},
      {"one more, unannounced",
       Fault{.kind = FaultKind::huge, .bytes = kAttachmentLimit + 1, .announce_length = false},
       kAttachmentLimit + 1, false},
      {"one more, under a length that lies",
       Fault{.kind = FaultKind::huge, .bytes = kAttachmentLimit + 1, .claimed_length = 10},
       kAttachmentLimit + 1, false},
      {"empty", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentCase t;
    t.SetUp();
    // For a faulted row the fault supplies the body, so the stored attachment is given size 0
    // rather than a second copy of the data.
    t.fake_.add_message({{"id", "m-big"},
                         {"attachments", Json::array({attachment("a1", kFileAttachmentType, "big",
                                                                 c.fault ? 0 : c.bytes)})}});
    if (c.fault) t.fake_.http().fault("GET", path, *c.fault);
    auto got = t.connector()->download_attachment(t.account_, "m-big", handle, {});
    // Done before the checks, because a failing ASSERT returns from the test and would skip it.
    t.TearDown();
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), c.bytes);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "the file is larger than the 20 MB limit");
    }
  }
}

TEST_F(OutlookAttachments, ADownloadWithoutAnIdOrThatStallsEnds) {
  auto c = connector();
  // A handle may carry the content itself, but Outlook's connector works by id only, so this form
  // is refused without a request.
  auto inline_form = c->download_attachment(
      account_, "m-in", mail::AttachmentHandle{mail::AttachmentHandle::Inline{"bytes"}}, {});
  ASSERT_FALSE(inline_form.ok());
  EXPECT_EQ(inline_form.error().text(), "Outlook gave no content for that attachment");
  auto hostile = c->download_attachment(
      account_, "m-in", mail::AttachmentHandle{mail::AttachmentHandle::ById{"a1/../../x"}}, {});
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().text(), "not an Outlook id");
  EXPECT_EQ(fake_.http().request_count(), 0u);

  auto got = c->download_attachment(account_, "m-in",
                                    mail::AttachmentHandle{mail::AttachmentHandle::ById{"a1"}}, {});
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The content has the 12 bytes that the attachment was set up with. This ordinary download also
  // shows that the failures around it are not due to the mailbox.
  EXPECT_EQ(*got, std::string(12, 'x'));

  // The fault below waits 3600000 ms, an hour, between pieces, which outlasts both limits. The
  // shorter one, 300 ms, has to end the download, and the test stays quick.
  router::HttpClient quiet_client(transfer_client_settings(
      {qm::testing::shared_test_certificates().ca_pem, {}}, TransferLimits{5000ms, 300ms}));
  const TransferClient quiet{quiet_client, 5000ms, 300ms};
  clients_.transfer = &quiet;
  fake_.http().fault("GET", "/v1.0/me/messages/m-in/attachments/a1/$value",
                     Fault{.kind = FaultKind::endless, .interval = Millis(3600000)});
  // A connector is asked for again because the one in c was made before clients_.transfer was
  // changed.
  auto stalled = connector()->download_attachment(
      account_, "m-in", mail::AttachmentHandle{mail::AttachmentHandle::ById{"a1"}}, {});
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().text(), kDownloadWentQuiet);
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_attachments_test
