// Real-world mail nobody here wrote (the messages of Python's e-mail tests
// and of the enmime MIME library's), each served by the fake Gmail in
// Gmail's "full" form and read through the real connector, held to what
// Python's e-mail package reads from the same bytes (stored beside the
// messages as python-reading.json, made by
// testing/mail_corpus/python_reading.py): the subject, the sender and
// recipients, and the body. Where the two differ on purpose, the table
// below says why; a difference not in it fails, and so does a row of it
// that no longer differs.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "fake_google/gmail_form.h"
#include "google_provider_fixture.h"
#include "mail/addresses.h"
#include "mail/email_writing_tools.h"
#include "mail/text.h"
#include "testing/corpus.h"
#include "testing/mail_corpus.h"

namespace qm::connectors::google::gmail_python_corpus_test {
namespace {

using qm::testing::mail_corpus::kFolders;
using qm::testing::mail_corpus::Known;
using qm::testing::mail_corpus::mailboxes_of;
using qm::testing::mail_corpus::without_carriage_returns;

using provider_fixture::GoogleProvider;

// Where the tools read a message otherwise than Python's e-mail package,
// and why.
const Known kKnown[] = {
#include "gmail_python_corpus_known.inc"
};

// Python's reading of a field, as the tools would show it.
Json expected_field(const Json& python, const std::string& field) {
  const Json& value = python.at(field);
  if (field != "body") return value;
  if (value.is_null()) return "";
  if (value.contains("error")) return value;
  const std::string text = without_carriage_returns(value.at("text").get<std::string>());
  if (value.at("type") == "text/html") return mail::html_to_text(text);
  return text;
}

Json actual_field(const mail::ThreadMessage& message, const std::string& field) {
  if (field == "subject") return message.subject ? Json(*message.subject) : Json(nullptr);
  if (field == "from") return mailboxes_of(message.from);
  if (field == "to") return mailboxes_of(message.to);
  if (field == "cc") return mailboxes_of(message.cc);
  return without_carriage_returns(message.body);
}

class GmailPythonCorpus : public GoogleProvider {
 protected:
  mail::ThreadMessage read(const std::string& raw) {
    const std::string n = std::to_string(++serial_);
    std::map<std::string, std::string> held;
    google_.put_thread("t-" + n, {qm::testing::gmail_full_form("m" + n, raw, &held)});
    for (const auto& [id, bytes] : held)
      google_.put_attachment("m" + n, id, qm::testing::FakeGoogle::base64url(bytes));
    auto thread = connector()->read_thread(account_, "t-" + n, {});
    EXPECT_TRUE(thread.ok()) << (thread.ok() ? "" : thread.error().text());
    if (!thread.ok() || thread->messages.size() != 1) return {};
    return thread->messages[0];
  }
  int serial_ = 0;
};

TEST_F(GmailPythonCorpus, TheToolsReadWhatPythonsEmailPackageReads) {
  std::map<std::pair<std::string, std::string>, std::string> known;
  for (const auto& row : kKnown) known[{row.file, row.field}] = row.why;
  std::set<std::pair<std::string, std::string>> differed;
  size_t messages = 0, agreeing = 0;
  for (const char* folder : kFolders) {
    auto readings = qm::testing::read_corpus(std::string(folder) + "/python-reading.json");
    ASSERT_TRUE(readings.ok()) << readings.error();
    const Json python = Json::parse(*readings);
    ASSERT_GT(python.size(), 10u) << folder;
    for (const auto& [name, reading] : python.items()) {
      const std::string file = std::string(folder) + "/" + name;
      SCOPED_TRACE(file);
      auto raw = qm::testing::read_corpus(file);
      ASSERT_TRUE(raw.ok()) << raw.error();
      const auto message = read(*raw);
      ++messages;
      bool all = true;
      for (const std::string field : {"subject", "from", "to", "cc", "body"}) {
        const Json want = expected_field(reading, field);
        const Json got = actual_field(message, field);
        if (want == got) continue;
        all = false;
        differed.insert({file, field});
        EXPECT_TRUE(known.count({file, field}))
            << field << " differs and no row says why\n  Python: " << want.dump()
            << "\n  tools:  " << got.dump();
      }
      agreeing += all ? 1 : 0;
    }
  }
  for (const auto& [key, why] : known)
    EXPECT_TRUE(differed.count(key))
        << key.first << " " << key.second << " agrees now; drop its row (" << why << ")";
  std::cout << agreeing << " of " << messages
            << " messages read as Python's e-mail package reads them in every field; "
            << differed.size() << " fields differ, each for the reason its row gives\n";
  EXPECT_EQ(messages, 101u);
}

}  // namespace
}  // namespace qm::connectors::google::gmail_python_corpus_test
