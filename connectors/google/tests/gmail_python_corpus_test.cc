// Real-world mail nobody here wrote (the messages of Python's e-mail tests
// and of the enmime MIME library's), each served by the fake Gmail in
// Gmail's "full" form and read through the real connector, held to what
// Python's e-mail package reads from the same bytes (stored beside the
// messages as python-reading.json, made by
// testing/mail_corpus/python_reading.py): the subject, the sender and
// recipients, and the body; an HTML body is held to the words w3m renders
// of the HTML Python picks (html-reading.json, made by html_reading.py
// beside it). Where they differ on purpose, the table below says why and
// pins what the tools show; a difference not in it fails, so does a row
// whose field now reads otherwise than it pins, and a row that no longer
// differs.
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

using qm::testing::mail_corpus::html_readings;
using qm::testing::mail_corpus::kFolders;
using qm::testing::mail_corpus::Known;
using qm::testing::mail_corpus::mailboxes_of;
using qm::testing::mail_corpus::without_carriage_returns;
using qm::testing::mail_corpus::words_of;

using provider_fixture::GoogleProvider;

// Where the tools read a message otherwise than Python's e-mail package,
// and why.
const Known kKnown[] = {
#include "gmail_python_corpus_known.inc"
};

// Python's reading of a field, as the tools would show it; an HTML body
// is the outside HTML reader's text of the HTML Python picks.
struct Expected {
  Json value;
  bool html = false;  // held to the reader's words, not its lines
};
Expected expected_field(const Json& python, const Json& html_texts, const std::string& name,
                        const std::string& field) {
  const Json& value = python.at(field);
  if (field != "body") return {value};
  if (value.is_null()) return {""};
  if (value.contains("error")) return {value};
  if (value.at("type") == "text/html") return {html_texts.at(name), true};
  return {without_carriage_returns(value.at("text").get<std::string>())};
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
  std::map<std::pair<std::string, std::string>, const Known*> known;
  for (const auto& row : kKnown) known[{row.file, row.field}] = &row;
  std::set<std::pair<std::string, std::string>> differed;
  size_t messages = 0, agreeing = 0, html = 0, html_agreeing = 0;
  for (const char* folder : kFolders) {
    auto readings = qm::testing::read_corpus(std::string(folder) + "/python-reading.json");
    auto rendered = qm::testing::read_corpus(std::string(folder) + "/html-reading.json");
    ASSERT_TRUE(readings.ok()) << readings.error();
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    const Json python = Json::parse(*readings);
    const Json html_texts = html_readings(Json::parse(*rendered));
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
        const Expected want = expected_field(reading, html_texts, name, field);
        const Json got = actual_field(message, field);
        const bool same =
            want.html ? words_of(want.value.get<std::string>()) == words_of(got.get<std::string>())
                      : want.value == got;
        if (want.html) {
          ++html;
          html_agreeing += same ? 1 : 0;
        }
        if (same) continue;
        all = false;
        differed.insert({file, field});
        const auto row = known.find({file, field});
        if (row == known.end()) {
          ADD_FAILURE() << field << " differs and no row says why\n  "
                        << (want.html ? "w3m:" : "Python:") << " " << want.value.dump()
                        << "\n  tools:  " << got.dump();
          continue;
        }
        EXPECT_EQ(got.dump(), row->second->shown)
            << field << ": the tools no longer show what its row says (" << row->second->why << ")";
      }
      agreeing += all ? 1 : 0;
    }
  }
  for (const auto& [key, row] : known)
    EXPECT_TRUE(differed.count(key))
        << key.first << " " << key.second << " agrees now; drop its row (" << row->why << ")";
  std::cout << agreeing << " of " << messages
            << " messages read as Python's e-mail package reads them in every field (an HTML "
               "body as w3m renders it); "
            << html_agreeing << " of " << html << " HTML bodies have w3m's words; "
            << differed.size() << " fields differ, each for the reason its row gives\n";
  EXPECT_EQ(messages, 101u);
}

}  // namespace
}  // namespace qm::connectors::google::gmail_python_corpus_test
