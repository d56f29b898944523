// A reply's recipients against Python's e-mail package: From headers of
// many shapes (tests/data/address_cases.json, made by address_cases.py
// beside it, with the mailboxes Python reads from each and the defects it
// notes), decoded as the Gmail reader decodes them and addressed by
// reply_headers. A reply never goes to an address Python does not see in
// the header; a header Python reads cleanly as addresses the tools accept
// is answered to exactly those.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "base/ascii.h"
#include "base/json.h"
#include "mail/email_helpers.h"
#include "mail/email_writing_tools.h"
#include "mail/encoded_words.h"

namespace qm::mail::reply_addresses_python_test {
namespace {

Json cases() {
  std::ifstream in(std::string(QM_MAIL_TEST_DATA) + "/address_cases.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return Json::parse(text);
}

TEST(ReplyAddresses, AReplyGoesOnlyWherePythonsEmailPackageSeesAnAddress) {
  const Json all = cases();
  ASSERT_GT(all.size(), 250u);
  size_t same = 0, refused = 0;
  for (const Json& row : all) {
    const std::string from = row.at("from");
    SCOPED_TRACE(from);
    std::vector<std::string> python;
    if (row.at("python").is_array())
      for (const Json& mailbox : row.at("python")) python.push_back(mailbox.at(1));
    auto reply = reply_headers(ReplyContext{decode_address_header(from), {}, {}, "S", {}},
                               "ann@example.com");
    // Addresses Python reads cleanly and the tools would write to.
    std::vector<std::string> writable;
    for (const auto& address : python)
      if (check_recipient(address).ok()) writable.push_back(address);
    const bool clean =
        row.at("defects").empty() && !python.empty() && writable.size() == python.size();
    if (!reply.ok()) {
      ++refused;
      EXPECT_FALSE(clean) << "Python reads " << Json(python).dump() << " cleanly; refused with "
                          << reply.error();
      continue;
    }
    for (const auto& address : reply->to) {
      bool seen = false;
      for (const auto& p : python) seen = seen || ascii_iequals(p, address);
      EXPECT_TRUE(seen) << "the reply goes to " << address << ", which Python does not see in "
                        << Json(python).dump();
    }
    if (clean) {
      EXPECT_EQ(reply->to.size(), python.size()) << Json(python).dump();
      ++same;
    }
  }
  std::cout << all.size() << " From headers: " << same << " answered to exactly Python's "
            << "addresses, " << refused << " refused in words\n";
}

}  // namespace
}  // namespace qm::mail::reply_addresses_python_test
