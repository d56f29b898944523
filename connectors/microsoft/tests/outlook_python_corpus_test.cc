// Real-world mail nobody here wrote (the messages of Python's e-mail tests
// and of the enmime MIME library's) in Microsoft Graph's form, as stored
// beside them (outlook-form.json, made from what Python's e-mail package
// reads by testing/mail_corpus/python_reading.py), read through the real
// connector from the fake's mailbox and held to Python's reading
// (python-reading.json): the subject, the sender and recipients, and the
// body, which Graph keeps as HTML when the message has an HTML text.
// Where the two differ on purpose, the table says why; a difference not in
// it fails, and so does a row that no longer differs.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>

#include "graph_fixture.h"
#include "mail/addresses.h"
#include "mail/email_writing_tools.h"
#include "mail/text.h"
#include "testing/corpus.h"
#include "testing/mail_corpus.h"

namespace qm::connectors::microsoft::outlook_python_corpus_test {
namespace {

using qm::testing::mail_corpus::kFolders;
using qm::testing::mail_corpus::Known;
using qm::testing::mail_corpus::mailboxes_of;
using qm::testing::mail_corpus::without_carriage_returns;

using namespace graph_fixture;

const Known kKnown[] = {
#include "outlook_python_corpus_known.inc"
};

// Python's reading of a field as the tools would show it from Graph's
// form: an empty list of recipients is no header; the body is the one
// Graph keeps. (A mailbox Graph names by its address alone reads back as
// the address without a name, as Python has it.)
Json expected_field(const Json& python, const Json& form, const std::string& field) {
  if (field == "body") {
    const Json& body = form.at("body");
    const std::string content = without_carriage_returns(body.at("content").get<std::string>());
    return body.at("contentType") == "html" ? mail::html_to_text(content) : content;
  }
  const Json& value = python.at(field);
  if ((field == "to" || field == "cc") && value.is_array() && value.empty()) return nullptr;
  return value;
}

Json actual_field(const mail::ThreadMessage& message, const std::string& field) {
  if (field == "subject") return message.subject ? Json(*message.subject) : Json(nullptr);
  if (field == "from") return mailboxes_of(message.from);
  if (field == "to") return mailboxes_of(message.to);
  if (field == "cc") return mailboxes_of(message.cc);
  return without_carriage_returns(message.body);
}

class OutlookPythonCorpus : public GraphAccount {};

TEST_F(OutlookPythonCorpus, TheToolsReadWhatPythonsEmailPackageReads) {
  std::map<std::pair<std::string, std::string>, std::string> known;
  for (const auto& row : kKnown) known[{row.file, row.field}] = row.why;
  std::set<std::pair<std::string, std::string>> differed;
  size_t messages = 0, agreeing = 0;
  auto outlook = connector();
  for (const char* folder : kFolders) {
    auto readings = qm::testing::read_corpus(std::string(folder) + "/python-reading.json");
    auto forms = qm::testing::read_corpus(std::string(folder) + "/outlook-form.json");
    ASSERT_TRUE(readings.ok()) << readings.error();
    ASSERT_TRUE(forms.ok()) << forms.error();
    const Json python = Json::parse(*readings);
    Json graph = Json::parse(*forms);
    ASSERT_EQ(python.size(), graph.size()) << folder;
    for (const auto& [name, reading] : python.items()) {
      const std::string file = std::string(folder) + "/" + name;
      SCOPED_TRACE(file);
      Json form = graph.at(name);
      // Ids of their own across folders.
      form["id"] = "m" + std::to_string(messages);
      form["conversationId"] = "c" + std::to_string(messages);
      fake_.add_message(form);
      auto thread = outlook->read_thread(account_, form["conversationId"], {});
      ASSERT_TRUE(thread.ok()) << thread.error().text();
      ASSERT_EQ(thread->messages.size(), 1u);
      const auto& message = thread->messages[0];
      ++messages;
      bool all = true;
      for (const std::string field : {"subject", "from", "to", "cc", "body"}) {
        const Json want = expected_field(reading, form, field);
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
            << " messages read from Graph's form as Python's e-mail package reads them in every "
               "field; "
            << differed.size() << " fields differ, each for the reason its row gives\n";
  EXPECT_EQ(messages, 101u);
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_python_corpus_test
