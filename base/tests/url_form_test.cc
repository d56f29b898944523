#include <gtest/gtest.h>

#include "base/url.h"

namespace qm::url::url_form_test {
namespace {

TEST(FormEncoding, DecodesAsFormsAndQueriesCarryIt) {
  struct Case {
    std::string input;
    FormPairs pairs;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"code=4%2F0Ab+c", {{"code", "4/0Ab c"}}},
      {"k", {{"k", ""}}},
      {"=v", {{"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"x=%2B", {{"x", "+"}}},
      {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"x=\xC3\xA9", {{"x", "\xC3\xA9"}}},
      {"CODE=1&code=2&code=3", {{"CODE", "1"}, {"code", "2"}, {"code", "3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.input), c.pairs) << c.input;
}

TEST(FormEncoding, EncodesWithPlusForSpaceAndReadsBack) {
  EXPECT_EQ(form_encode({{"grant_type", "authorization_code"}, {"a b", "c&d=e+f/~"}}),
            "grant_type=authorization_code&a+b=c%26d%3De%2Bf%2F%7E");
  EXPECT_EQ(form_encode_component("*-._azAZ09"), "*-._azAZ09");
  const FormPairs hostile = {{"", ""}, {"\xC3\xA9t\xC3\xA9", "%41+%"}, {"&=", "\n\r\t"}};
  EXPECT_EQ(form_decode(form_encode(hostile)), hostile);
}

}  // namespace
}  // namespace qm::url::url_form_test
