// What the two providers' tests of the real-world mail corpus share: its
// folders, the row of a known difference, and the tools' readings put in the
// form Python's reading is stored in. Header-only: its users link the mail
// library themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "mail/addresses.h"
#include "mail/email_writing_tools.h"

namespace qm::testing::mail_corpus {

// The corpus folders, each with its python-reading.json.
inline constexpr const char* kFolders[] = {"python-email", "enmime/mail", "enmime/low-quality"};

// Where the tools read a message otherwise than Python's e-mail package,
// and why.
struct Known {
  const char* file;   // folder/name
  const char* field;  // subject, from, to, cc or body
  const char* why;
};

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
