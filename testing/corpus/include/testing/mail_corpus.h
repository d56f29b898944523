// What the two providers' tests of the real-world mail corpus share: its
// folders, the row of a known difference, and the tools' readings put in the
// form Python's reading is stored in. Header-only: its users link the mail
// library themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/unicode.h"
#include "mail/addresses.h"
#include "mail/email_writing_tools.h"

namespace qm::testing::mail_corpus {

// The corpus folders, each with its python-reading.json.
inline constexpr const char* kFolders[] = {"python-email", "enmime/mail", "enmime/low-quality"};

// Where the tools read a message otherwise than Python's e-mail package
// (or, for an HTML body, than the outside HTML reader), why, and what the
// tools show there: a row holds the reading to its text, so a change to it
// fails as a new difference would.
struct Known {
  const char* file;   // folder/name
  const char* field;  // subject, from, to, cc or body
  const char* why;
  const char* shown;  // the tools' reading of the field, as compact JSON
};

// The outside HTML reader's text of each HTML body of a folder (its
// html-reading.json, made by testing/mail_corpus/html_reading.py with
// w3m), by file name.
inline Json html_readings(const Json& stored) { return stored.at("texts"); }

// The words of a text: runs of white space (a line break, a no-break
// space) are one space, none at the ends. An HTML body is held to the
// outside reader's words in their order; how the two lay them out in lines
// is each one's own.
inline std::string words_of(std::string_view text) {
  std::string out;
  bool space = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = unicode::next(text, i);
    if (unicode::is_white_space(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Mailboxes as (display name, address) pairs, from the tools' header text.
inline Json mailboxes_of(const std::optional<std::string>& header) {
  if (!header) return nullptr;
  Json out = Json::array();
  for (const auto& entry : mail::split_address_header(*header)) {
    auto mailbox = mail::read_mailbox(entry);
    if (!mailbox.ok()) {
      out.push_back(Json::array({"?", entry}));
      continue;
    }
    out.push_back(Json::array({mailbox->display_name, mailbox->address}));
  }
  return out;
}

inline std::string without_carriage_returns(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace qm::testing::mail_corpus
