/*
 * Checks the JSON forms of model requests, message parts and enumerations in both directions.
 * Writing is compared as whole text, so the order of keys and the fields left out count as much as
 * the values. Reading goes from parsed JSON through the from_json functions, most of which return
 * either the value or a description of what was wrong. A round trip of one request ties the two
 * directions together.
 */
#include <gtest/gtest.h>

#include "core/model_types.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::core::model_json_test {
namespace {

// The texts given here are all well-formed JSON, so the refusals tested below come from the shape
// of a value and not from its syntax.
Json parse(const char* text) { return Json::parse(text); }

TEST(ModelJson, WritesPartsInTheirForms) {
  // An absent sha256 and absent data leave no key behind, rather than a key with null.
  EXPECT_EQ(to_json_text(to_json(MessagePart(ImagePart{"a.png", std::nullopt, std::nullopt}))),
            R"({"path":"a.png","type":"image"})");
  EXPECT_EQ(
      to_json_text(to_json(MessagePart(ImagePart{"a.png", "ab", ImageData{"image/png", "QQ=="}}))),
      R"({"data":{"base64":"QQ==","media_type":"image/png"},"path":"a.png","sha256":"ab","type":"image"})");
  // Keys come out sorted, whatever order they were given in. The number 1.0 keeps its fraction, so
  // it stays distinct from the integer 1 in the text.
  EXPECT_EQ(
      to_json_text(to_json(MessagePart(ToolResultPart{"c1", false, Json{{"b", 1.0}, {"a", 1}}}))),
      R"({"content":{"a":1,"b":1.0},"id":"c1","ok":false,"type":"tool_result"})");
  ModelRequest request{
      "sys", {Message{"user", {TextPart{"hi"}}}}, {ToolSpec{"t", "d", Json::object()}}, 7};
  EXPECT_EQ(
      to_json_text(to_json(request)),
      R"({"max_output_tokens":7,"messages":[{"parts":[{"text":"hi","type":"text"}],"role":"user"}],)"
      R"("system":"sys","tools":[{"description":"d","input_schema":{},"name":"t"}]})");
}

TEST(ModelJson, ReadsAndRefusesRequests) {
  // The largest u32, 4294967295, is read; one more or -1 is refused, and so is 1024.0, a float
  // even though its value is whole. A request may also be an array with its values in the order
  // system, messages, tools, max_output_tokens, where a fifth value is refused as trailing. Type
  // tags match by exact case, and a content of null counts as present.
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;  // a piece of the description when refused
  } cases[] = {
      {R"({"system":"s","messages":[],"tools":[],"max_output_tokens":4294967295})", true, ""},
      {R"({"system":"s","messages":[],"tools":[],"max_output_tokens":4294967296})", false, "u32"},
      {R"({"system":"s","messages":[],"tools":[],"max_output_tokens":-1})", false, "u32"},
      {R"({"system":"s","messages":[],"tools":[],"max_output_tokens":1024.0})", false,
       "max_output_tokens"},
      {R"({"system":"s","messages":[],"max_output_tokens":1})", false, "missing field `tools`"},
      {R"({"system":"s"})", false, "missing field"},
      {R"(["s",[],[],5])", true, ""},
      {R"(["s",[],[],5,6])", false, "trailing"},
      {R"({"system":"s","messages":[{"role":"user","parts":[{"type":"Text","text":"x"}]}],"tools":[],"max_output_tokens":1})",
       false, "unknown variant `Text`"},
      {R"({"system":"s","messages":[{"role":"user","parts":[{"text":"x"}]}],"tools":[],"max_output_tokens":1})",
       false, "missing field `type`"},
      {R"({"system":"s","messages":[{"role":"tool","parts":[{"type":"tool_result","id":"a","ok":"true","content":1}]}],"tools":[],"max_output_tokens":1})",
       false, "`ok`"},
      {R"({"system":"s","messages":[{"role":"tool","parts":[{"type":"tool_result","id":"a","ok":true,"content":null}]}],"tools":[],"max_output_tokens":1})",
       true, ""},
      {R"({"system":1,"messages":[],"tools":[],"max_output_tokens":1})", false, "`system`"},
      {R"("text")", false, "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = model_request_from_json(parse(c.json));
    // The description is asked for only when the read failed. ASSERT leaves the test on a
    // mismatch, so the check below does not ask a successful read for its error.
    ASSERT_EQ(read.ok(), c.ok) << c.json << (read.ok() ? "" : " -> " + read.error());
    if (!c.ok) {
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

TEST(ModelJson, ImagePartsReadNullAsAbsentAndArrays) {
  auto part = message_part_from_json(parse(R"({"type":"image","path":"p.png","sha256":null})"));
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(std::get<ImagePart>(*part), (ImagePart{"p.png", std::nullopt, std::nullopt}));
  // In the array form the tag comes first, then path and sha256; the image data may be left off
  // the end.
  auto short_array = message_part_from_json(parse(R"(["image","p.png","ab"])"));
  ASSERT_TRUE(short_array.ok()) << short_array.error();
  EXPECT_EQ(std::get<ImagePart>(*short_array).sha256, "ab");
  // An unknown key is accepted but not kept, so it is gone when the part is written again.
  auto extra = message_part_from_json(parse(R"({"type":"text","text":"x","extra":[1]})"));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(to_json_text(to_json(*extra)), R"({"text":"x","type":"text"})");
}

TEST(ModelJson, RoundTripsARequest) {
  // The reasoning payload of null and the tool result that is a bare string are the delicate
  // values here: each must come back as it was, not as an absent field or an object.
  ModelRequest request{
      "system",
      {Message{"user", {TextPart{"hi"}, ImagePart{"a.png", "ff", std::nullopt}}},
       Message{"assistant",
               {ReasoningPart{nullptr}, ToolCallPart{"c", "read_file", Json{{"p", 1}}}}},
       Message{"tool", {ToolResultPart{"c", true, "text"}}}},
      {ToolSpec{"read_file", "reads", Json{{"type", "object"}}}},
      1024};
  auto back = model_request_from_json(to_json(request));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, request);
}

TEST(ModelJson, EnumerationTexts) {
  EXPECT_EQ(to_json(TurnEndReason::awaiting_approval), Json("awaiting_approval"));
  // The capitalised spelling is taken for some reasons only, as the next line shows. An error kind
  // is not refused in the same way: an unfamiliar text turns into unknown.
  EXPECT_EQ(*turn_end_reason_from_json(Json("Cancelled")), TurnEndReason::cancelled);
  EXPECT_FALSE(turn_end_reason_from_json(Json("AccountBlocked")).ok());
  EXPECT_EQ(error_kind_from_json(Json("Provider")), ErrorKind::unknown);
  EXPECT_EQ(to_json(ErrorKind::unknown), Json("unknown"));
}

}  // namespace
}  // namespace qm::core::model_json_test
