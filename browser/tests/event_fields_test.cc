/*
 * Checks how raw protocol messages are cut down to the few fields a handler wants. Most rows go
 * through `picked`, which applies one shared rule and turns the outcome into a string, so a row is
 * just an input and its expected text. The other tests take the earlier steps of the same path:
 * reading an event's method from the start of a message, splitting a whole event into method,
 * session and raw parameters, and looking up the rule for that method in the page and browser
 * tables. The tests share no changing state.
 */
#include "browser/event_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm::browser::event_fields_test {
namespace {

using cdp::FieldRule;
using cdp::Keep;
using cdp::MethodRule;

// Each field has a path, a way of keeping it and a cap. A dot steps into a nested object, so
// `frame.deep.name` picks one member two levels down and leaves its siblings out. The expected
// strings below depend on these caps: changing 8 or 5 here breaks the rows built around them.
const MethodRule kRule{"Some.event",
                       {{"id", Keep::text, 8},
                        {"title", Keep::excerpt, 5},
                        {"gone", Keep::presence, 0},
                        {"node", Keep::scalar, 32},
                        {"frame.url", Keep::text, 16},
                        {"frame.deep.name", Keep::text, 16}}};

// Refused input becomes "none", which no dumped object can equal, so a refusal stays distinct from
// an object with nothing kept, "{}". Members are dumped in name order, whatever their order in the
// input or the rule.
std::string picked(std::string_view params) {
  const auto out = cdp::pick_fields(params, kRule);
  return out ? out->dump() : "none";
}

// Caps count the bytes of the decoded text: the `id` with escapes is 13 bytes as written but 6
// once read, so it fits in 8. A dotted path whose parent is not an object leaves no member at all,
// while a direct member of the wrong kind leaves null.
TEST(EventFields, KeepsOnlyTheNamedMembersEachToItsCap) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({})", R"({})"},
      {R"({"other":{"id":"x"},"id":"r1"})", R"({"id":"r1"})"},
      // A text past its cap, or not text, reads as null; an excerpt is cut.
      {R"({"id":"123456789"})", R"({"id":null})"},
      {R"({"id":5,"title":7})", R"({"id":null,"title":null})"},
      {R"({"title":"abcdefgh"})", R"({"title":"abcde"})"},
      // A character is never cut in two: é is two bytes.
      {R"({"title":"abcdé"})", R"({"title":"abcd"})"},
      {R"({"gone":{"deep":[1,2,{"x":"]"}]}})", R"({"gone":true})"},
      {R"({"node":-12,"id":"a"})", R"({"id":"a","node":-12})"},
      {R"({"node":[1]})", R"({"node":null})"},
      {R"({"node":"text"})", R"({"node":"text"})"},
      {R"({"frame":{"url":"https://a/","parentId":"p","deep":{"name":"n"}}})",
       R"({"frame":{"deep":{"name":"n"},"url":"https://a/"}})"},
      {R"({"frame":"not an object"})", R"({})"},
      // Escapes are read; a lone half of a character is a replacement.
      {R"({"id":"a\"b\\c\u0041"})", R"({"id":"a\"b\\cA"})"},
      {R"({"title":"\ud83d\ude00"})", R"({"title":"😀"})"},
      {R"({"id":"x\ud800y"})", "{\"id\":\"x\xEF\xBF\xBDy\"}"},
      // The first of a member named twice stays.
      {R"({"id":"one","id":"two"})", R"({"id":"one"})"},
      // Quotes escaped inside a skipped string do not end it.
      {R"({"skip":"a\"}\\","id":"z"})", R"({"id":"z"})"},
      {" \n{ \"id\" : \"s\" , \"x\" : [ ] } \n", R"({"id":"s"})"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(picked(in), out) << in;
}

// One error anywhere refuses the whole input, even in a member the rule would skip, such as `tru`
// or a mismatched bracket. The last row holds 100000 backslashes, which pair up as 50000 escapes,
// so its string is never closed.
TEST(EventFields, MalformedParametersGiveNothing) {
  const std::vector<std::string> rows = {
      "",
      "[1]",
      "\"text\"",
      "{",
      R"({"id":"a")",
      R"({"id":})",
      R"({"id" "a"})",
      R"({"id":"a",})",
      R"({"a":[}})",
      R"({"a":{]})",
      R"({"a":"unended})",
      R"({} trailing)",
      R"({"a":tru})",
      R"({"a":1}})",
      std::string("{\"a\":\"") + std::string(100000, '\\'),
  };
  for (const auto& in : rows) EXPECT_EQ(picked(in), "none") << in;
}

TEST(EventFields, AHugeSkippedMemberIsNeverRead) {
  // A megabyte address beside the field the handler wants.
  const std::string params =
      R"({"request":{"url":")" + std::string(2'000'000, 'a') + R"("},"id":"r7"})";
  // Filled in by `pick_fields`. With two million bytes in the skipped `request`, a count below 64
  // shows that the skipped text does not add to it.
  size_t kept = 0;
  const auto out = cdp::pick_fields(params, kRule, &kept);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->dump(), R"({"id":"r7"})");
  EXPECT_LT(kept, 64u);
}

// A head may stop anywhere after the method's closing quote, as in the first two rows. A name cut
// before that quote gives nothing, since the rest of it is unknown, and so does a method that is
// not the first member or is written with an escape.
TEST(EventFields, TheMethodComesFromTheHead) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"({"method":"Network.dataReceived","params":{)", "Network.dataReceived"},
      {R"( { "method" : "A.b")", "A.b"},
      {R"({"method":"Network.requestWillBeSentExtraInfo)", std::nullopt},
      {R"({"id":4,"result":{}})", std::nullopt},
      {R"({"params":{},"method":"A.b"})", std::nullopt},
      {R"({"method":"A\u002eb"})", std::nullopt},
      {R"({"method":7})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [head, method] : rows)
    EXPECT_EQ(cdp::event_method_of_head(head), method) << head;
}

TEST(EventFields, AnEventSplitsIntoItsParts) {
  const auto parts =
      cdp::split_event(R"({"method":"Page.x","params":{"a":[1,"]"]},"sessionId":"S\u0031"})");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->method, "Page.x");
  EXPECT_EQ(parts->session, "S1");
  EXPECT_EQ(parts->params, R"({"a":[1,"]"]})");
  // Only the method is required: an absent session or absent parameters read as empty strings.
  const auto bare = cdp::split_event(R"({"method":"Target.x"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->session, "");
  EXPECT_EQ(bare->params, "");
  // Refused in turn: a reply, an event carrying an `id`, a method that is not text, no method, a
  // method given twice, a session that is not text, text after the object, an array, and
  // parameters that are cut off.
  for (const char* not_one :
       {R"({"id":1,"result":{}})", R"({"method":"A","id":2})", R"({"method":5})",
        R"({"params":{}})", R"({"method":"A","method":"B"})", R"({"method":"A","sessionId":3})",
        R"({"method":"A"} x)", R"([])", R"({"method":"A","params":{)"})
    EXPECT_EQ(cdp::split_event(not_one), std::nullopt) << not_one;
}

TEST(EventFields, TheEnginesFiltersNameWhatTheirHandlersRead) {
  const auto* paused = cdp::page_events().find("Fetch.requestPaused");
  ASSERT_NE(paused, nullptr);
  // Headers and `resourceType` are dropped, and the status 200 comes out as `true`: the handler
  // learns that there was a response status, not which one.
  const auto read = cdp::pick_fields(
      R"({"requestId":"i1","request":{"url":"https://a.test/","headers":{"x":"y"}},"frameId":"F",)"
      R"("networkId":"n","responseStatusCode":200,"resourceType":"Document"})",
      *paused);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(
      read->dump(),
      R"({"frameId":"F","networkId":"n","request":{"url":"https://a.test/"},"requestId":"i1",)"
      R"("responseStatusCode":true})");
  // An event without a rule is looked up as null. The two tables are separate, so a page event
  // such as `Page.frameNavigated` is not found among the browser's.
  EXPECT_EQ(cdp::page_events().find("Network.dataReceived"), nullptr);
  EXPECT_EQ(cdp::page_events().find("Network.responseReceived"), nullptr);
  EXPECT_TRUE(cdp::page_events().find("Network.requestWillBeSent")->lossy);
  EXPECT_FALSE(cdp::page_events().find("Page.javascriptDialogOpening")->lossy);
  EXPECT_NE(cdp::browser_events().find("Target.attachedToTarget"), nullptr);
  EXPECT_EQ(cdp::browser_events().find("Page.frameNavigated"), nullptr);
}

}  // namespace
}  // namespace qm::browser::event_fields_test
