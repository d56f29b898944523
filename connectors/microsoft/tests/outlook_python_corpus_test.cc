// Real-world mail nobody here wrote (the messages of Python's e-mail tests
// and of the enmime MIME library's) in Microsoft Graph's form, as stored
// beside them (outlook-form.json, made from what Python's e-mail package
// reads by testing/mail_corpus/python_reading.py), read through the real
// connector from the fake's mailbox and held to Python's reading
// (python-reading.json): the subject, the sender and recipients, and the
// body, which Graph keeps as HTML when the message has an HTML text; such
// a body is held to the words w3m renders of it (html-reading.json, made
// by testing/mail_corpus/html_reading.py). Where they differ on purpose,
// the table says why and pins what the tools show; a difference not in it
// fails, so does a row whose field now reads otherwise than it pins, and a
// row that no longer differs.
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

using qm::testing::mail_corpus::html_readings;
using qm::testing::mail_corpus::kFolders;
using qm::testing::mail_corpus::Known;
using qm::testing::mail_corpus::mailboxes_of;
using qm::testing::mail_corpus::without_carriage_returns;
using qm::testing::mail_corpus::words_of;

using namespace graph_fixture;

const Known kKnown[] = {
#include "outlook_python_corpus_known.inc"
};

// Python's reading of a field as the tools would show it from Graph's
// form: an empty list of recipients is no header; the body is the one
// Graph keeps, an HTML one as the outside HTML reader renders it. (A
// mailbox Graph names by its address alone reads back as the address
// without a name, as Python has it.)
struct Expected {
  Json value;
  bool html = false;  // held to the reader's words, not its lines
};
Expected expected_field(const Json& python, const Json& form, const Json& html_texts,
                        const std::string& name, const std::string& field) {
  if (field == "body") {
    const Json& body = form.at("body");
    if (body.at("contentType") == "html") return {html_texts.at(name), true};
    return {without_carriage_returns(body.at("content").get<std::string>())};
  }
  const Json& value = python.at(field);
  if ((field == "to" || field == "cc") && value.is_array() && value.empty()) return {nullptr};
  return {value};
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
  std::map<std::pair<std::string, std::string>, const Known*> known;
  for (const auto& row : kKnown) known[{row.file, row.field}] = &row;
  std::set<std::pair<std::string, std::string>> differed;
  size_t messages = 0, agreeing = 0, html = 0, html_agreeing = 0;
  auto outlook = connector();
  for (const char* folder : kFolders) {
    auto readings = qm::testing::read_corpus(std::string(folder) + "/python-reading.json");
    auto forms = qm::testing::read_corpus(std::string(folder) + "/outlook-form.json");
    auto rendered = qm::testing::read_corpus(std::string(folder) + "/html-reading.json");
    ASSERT_TRUE(readings.ok()) << readings.error();
    ASSERT_TRUE(forms.ok()) << forms.error();
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    const Json python = Json::parse(*readings);
    Json graph = Json::parse(*forms);
    const Json html_texts = html_readings(Json::parse(*rendered));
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
        const Expected want = expected_field(reading, form, html_texts, name, field);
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
            << " messages read from Graph's form as Python's e-mail package reads them in every "
               "field (an HTML body as w3m renders it); "
            << html_agreeing << " of " << html << " HTML bodies have w3m's words; "
            << differed.size() << " fields differ, each for the reason its row gives\n";
  EXPECT_EQ(messages, 101u);
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_python_corpus_test
