// Mail nobody here wrote, read through the real connector from the fake
// Gmail, which serves each message in Gmail's "full" form as Gmail itself
// derives it: real-world messages of Python's e-mail tests, and messages
// made with Python's own MIME encoders in the charsets mail is written in.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fake_google/gmail_form.h"
#include "google_provider_fixture.h"
#include "mail/tool_set.h"
#include "testing/corpus.h"

namespace qm::connectors::google::gmail_corpus_test {
namespace {

using provider_fixture::GoogleProvider;

std::string made_message(const std::string& name) {
  std::ifstream in(std::string(QM_GMAIL_TEST_MESSAGES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class GmailCorpus : public GoogleProvider {
 protected:
  mail::ThreadMessage read(const std::string& raw) {
    const std::string n = std::to_string(++serial_);
    google_.put_thread("t-" + n, {qm::testing::gmail_full_form("m" + n, raw)});
    auto thread = connector()->read_thread(account_, "t-" + n, {});
    EXPECT_TRUE(thread.ok()) << (thread.ok() ? "" : thread.error().text());
    if (!thread.ok() || thread->messages.size() != 1) return {};
    return thread->messages[0];
  }
  int serial_ = 0;
};

TEST_F(GmailCorpus, BodiesAreReadInTheirDeclaredCharset) {
  struct Row {
    const char* file;
    const char* body;
    const char* subject;
  };
  const Row rows[] = {
      {"latin1.eml", "Caf\u00e9 cr\u00e8me, s'il vous pla\u00eet.\n", "Caf\u00e9 cr\u00e8me"},
      {"cp1252.eml", "\u201cSmart quotes\u201d cost \u20ac5 \u2014 it\u2019s fine.\n",
       "\u201cQuoted\u201d \u2014 \u20ac5"},
      {"koi8r.eml", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!\n",
       "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"shiftjis.eml", "\u3053\u3093\u306b\u3061\u306f\u3001\u4e16\u754c\u3002\n",
       "\u3053\u3093\u306b\u3061\u306f"},
      {"iso2022jp.eml",
       "\u660e\u65e5\u306e\u4f1a\u8b70\u306f\u5341\u6642\u304b\u3089\u3067\u3059\u3002\n",
       "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b"},
      {"utf7.eml", "Gr\u00fc\u00dfe aus K\u00f6ln + \u4f60\u597d\n", "Gr\u00fc\u00dfe"},
      // A charset no converter knows: the bytes as UTF-8, and a note; the
      // subject's word in it stays as written.
      {"unknown.eml",
       "Qapla\uFFFD caf\u00e9\n\n[this text is marked as written in the character set "
       "\"x-klingon\", which Quenmoor cannot read, so it is shown as UTF-8 and some characters "
       "may be wrong]",
       "=?x-klingon?q?Qapla=27?="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string raw = made_message(row.file);
    ASSERT_FALSE(raw.empty());
    const auto message = read(raw);
    EXPECT_EQ(message.body, row.body);
    EXPECT_EQ(message.subject, row.subject);
    if (std::string(row.file) != "unknown.eml") {
      EXPECT_EQ(message.from, "\"M\u00fcller, J\u00f6rg\" <joerg@example.de>");
    }
  }
}

// A reply's card and the model's text show the thread's headers decoded,
// and the decoded display name still reads as one address.
TEST_F(GmailCorpus, EncodedHeadersReachTheToolsDecoded) {
  google_.put_thread("tl", {qm::testing::gmail_full_form("m1", made_message("latin1.eml"))});
  mail::ProviderRegistry registry;
  registry.add_mail("google", connector());
  auto tools = mail::mail_tools({account_}, registry, nullptr);
  auto named = [&](std::string_view name) -> core::Tool& {
    for (auto& each : tools)
      if (each->spec().name == name) return *each;
    throw std::runtime_error("no tool");
  };
  const std::string thread = "google:" + account_.email + "/tl";
  auto preview =
      named("email_draft_reply")
          .prepare(core::ToolContext{},
                   Json{{"account", account_.email}, {"thread_id", thread}, {"body", "Oui."}},
                   CancellationToken());
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ((**preview)["subject"], "Re: Caf\u00e9 cr\u00e8me");
  EXPECT_EQ((**preview)["to"], Json::array({"joerg@example.de"}));
  auto read =
      named("email_read_thread")
          .call(core::ToolContext{}, Json{{"account", account_.email}, {"thread_id", thread}},
                CancellationToken());
  ASSERT_TRUE(read.ok()) << read.error();
  const std::string text = read->content.dump(-1, ' ', false);
  EXPECT_NE(text.find("Caf\u00e9 cr\u00e8me"), std::string::npos) << text;
  EXPECT_EQ(text.find("=?iso-8859-1?"), std::string::npos) << text;
}

TEST_F(GmailCorpus, TheBodyIsTheMessagesOwnNeverAnAttachedMessages) {
  struct Row {
    std::string name;
    std::string raw;
    std::string body;
    std::vector<mail::ThreadAttachment> attachments;
  };
  auto corpus = [](const char* name) { return qm::testing::read_corpus(name).value_or(""); };
  const std::vector<Row> rows = {
      // HTML alone, with a forwarded message whose plain text must not
      // stand in for it under the outer sender.
      {"forwarded.eml",
       made_message("forwarded.eml"),
       "See the attached message.",
       {{"1", "GroupwiseForwardingTest.eml", 375}}},
      // Groupwise forwards by making the whole body the attached message.
      {"msg_46", corpus("python-email/msg_46.txt"), "", {{"", "GroupwiseForwardingTest.eml", 375}}},
      {"msg_13",
       corpus("python-email/msg_13.txt"),
       "A text/plain part\n",
       {{"1.1", "dingusfish.gif", 3512}}},
      {"msg_10", corpus("python-email/msg_10.txt"), "This is a 7bit encoded message.\n", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.raw.empty());
    const auto message = read(row.raw);
    EXPECT_EQ(message.body, row.body);
    EXPECT_EQ(message.attachments, row.attachments);
  }
}

}  // namespace
}  // namespace qm::connectors::google::gmail_corpus_test
