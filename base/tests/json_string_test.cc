/*
 * Checks the function that appends a text to a string as a quoted JSON literal. One test compares
 * exact output, and the other sends ASCII through the JSON parser and back.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_string.h"

namespace qm::json_string_test {
namespace {

std::string written(std::string_view text) {
  // Starting with text already in the string shows that the call appends and does not overwrite.
  std::string out = "prefix:";
  append_json_string(out, text);
  return out;
}

TEST(AppendJsonString, EscapesWhatJsonNeedsAndKeepsTheRest) {
  struct Case {
    std::string text, json;
  };
  const std::vector<Case> cases = {
      {"", R"(prefix:"")"},
      {"plain", R"(prefix:"plain")"},
      {"a\"b\\c", R"(prefix:"a\"b\\c")"},
      {"\n\r\t\b\f", R"(prefix:"\n\r\t\b\f")"},
      {std::string("\0\x01\x1f", 3), R"(prefix:"\u0000\u0001\u001f")"},
      // DEL, slashes and UTF-8 (even broken) go through as they are.
      {"\x7f/\xC3\xA9\xFF", "prefix:\"\x7f/\xC3\xA9\xFF\""},
      {"</script>", R"(prefix:"</script>")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text), c.json) << c.json;
}

TEST(AppendJsonString, EveryAsciiTextReadsBackAsItself) {
  std::string all;
  // Stops before 0x80, because lone bytes from there up are not valid UTF-8 and could not be read
  // back by the parser.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  std::string out;
  append_json_string(out, all + "tail");
  EXPECT_EQ(Json::parse(out).get<std::string>(), all + "tail");
}

}  // namespace
}  // namespace qm::json_string_test
