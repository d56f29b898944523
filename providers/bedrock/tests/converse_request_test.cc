/*
 * Pins the JSON that build_converse_request makes from a ModelRequest, mostly by comparing exact
 * text. Small helpers build messages and tools and print the result compactly with members sorted
 * by name, so a changed key, order or wording fails a test. The cases cover whole bodies and the
 * repairs made to a conversation: a message list that starts and ends with the user role, tool
 * results matched to their tool uses, and content that cannot be sent turned into text. Each case
 * builds its own request, so their order does not matter.
 */
#include "bedrock/converse_request.h"

#include <gtest/gtest.h>

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::bedrock::converse_request_test {
namespace {

using core::ImageData;
using core::ImagePart;
using core::Message;
using core::ModelRequest;
using core::ReasoningPart;
using core::TextPart;
using core::ToolCallPart;
using core::ToolResultPart;
using core::ToolSpec;

Message user(std::string text) { return {"user", {TextPart{std::move(text)}}}; }
Message assistant(std::string text) { return {"assistant", {TextPart{std::move(text)}}}; }
ToolSpec tool(std::string name) {
  return {std::move(name), "Reads a file.", Json{{"type", "object"}}};
}

// Caching and thinking are off unless a case asks for them, so most expected texts hold no cache
// points and no additional fields.
std::string body(const ModelRequest& request, bool caching = false, bool thinking = false) {
  return to_json_text(build_converse_request(request, caching, thinking));
}

// The messages member alone, compact.
std::string messages(const ModelRequest& request, bool caching = false) {
  return to_json_text(build_converse_request(request, caching, false)["messages"]);
}

// The result expected for a tool call without an answer. "%s" marks the place of the tool use id
// and is filled by a plain string replace, not by printf.
constexpr const char* kInterrupted =
    R"({"toolResult":{"content":[{"json":{"error":"This tool call never ran: the turn was )"
    R"(interrupted before it executed. Call the tool again if it is still needed."}}],)"
    R"("status":"error","toolUseId":"%s"}})";

std::string interrupted(const std::string& id) {
  std::string s = kInterrupted;
  s.replace(s.find("%s"), 2, id);
  return s;
}

// Optional members are left out rather than sent empty, and an empty message list gets no
// conversation note.
TEST(ConverseRequest, EmptyRequestHasOnlyInferenceConfigAndMessages) {
  ModelRequest request;
  request.max_output_tokens = 4096;
  EXPECT_EQ(body(request), R"({"inferenceConfig":{"maxTokens":4096},"messages":[]})");
}

// Covers all the optional parts at once. Cache points are expected in four places: after the
// system text, after the tools, and at the end of both user messages. The tool message is sent
// with the user role, a successful result carries no status, and the arguments given as path, b
// come out as b, path.
TEST(ConverseRequest, GoldenBodyWithThinkingSystemToolsAndCaching) {
  ModelRequest request;
  request.system = "Be brief.";
  request.max_output_tokens = 100;
  request.tools = {tool("read_file")};
  request.messages = {
      user("hi"),
      {"assistant", {ToolCallPart{"t1", "read_file", Json{{"path", "a.txt"}, {"b", 1}}}}},
      {"tool", {ToolResultPart{"t1", true, "contents"}}}};
  EXPECT_EQ(
      body(request, true, true),
      R"({"additionalModelRequestFields":{"anthropic_beta":["thinking-binding-controls-2026-08-01"],)"
      R"("output_config":{"effort":"medium"},"thinking":{"block_binding":{"prefix_mismatch_behavior":)"
      R"("drop_block"},"type":"adaptive"}},"inferenceConfig":{"maxTokens":100},"messages":[)"
      R"({"content":[{"text":"hi"},{"cachePoint":{"type":"default"}}],"role":"user"},)"
      R"({"content":[{"toolUse":{"input":{"b":1,"path":"a.txt"},"name":"read_file","toolUseId":"t1"}}],"role":"assistant"},)"
      R"({"content":[{"toolResult":{"content":[{"text":"contents"}],"toolUseId":"t1"}},{"cachePoint":{"type":"default"}}],"role":"user"}],)"
      R"("system":[{"text":"Be brief."},{"cachePoint":{"type":"default"}}],)"
      R"("toolConfig":{"tools":[{"toolSpec":{"description":"Reads a file.","inputSchema":{"json":{"type":"object"}},"name":"read_file"}},)"
      R"({"cachePoint":{"type":"default"}}]}})");
}

// The conversation ends with two open calls, x and y. A user message holding an error result for
// each is added, in the order of the calls. As the list then ends with the user role, no
// conversation note follows.
TEST(ConverseRequest, UnansweredToolUsesGetInterruptedResultsInCallOrder) {
  ModelRequest request;
  request.tools = {tool("a")};
  request.messages = {
      user("go"),
      {"assistant",
       {ToolCallPart{"x", "a", Json::object()}, ToolCallPart{"y", "a", Json::object()}}}};
  EXPECT_EQ(messages(request),
            R"([{"content":[{"text":"go"}],"role":"user"},)"
            R"({"content":[{"toolUse":{"input":{},"name":"a","toolUseId":"x"}},)"
            R"({"toolUse":{"input":{},"name":"a","toolUseId":"y"}}],"role":"assistant"},)"
            R"({"content":[)" +
                interrupted("x") + "," + interrupted("y") + R"(],"role":"user"}])");
}

// A list that ends with the assistant gets a closing user note, and one that starts with the
// assistant gets an opening note.
TEST(ConverseRequest, NotesAtEitherEnd) {
  ModelRequest request;
  request.messages = {user("a"), assistant("b")};
  EXPECT_EQ(
      messages(request),
      R"([{"content":[{"text":"a"}],"role":"user"},{"content":[{"text":"b"}],"role":"assistant"},)"
      R"({"content":[{"text":"[Conversation note: the assistant's reply above stopped before it )"
      R"(finished. Continue from where it breaks off.]"}],"role":"user"}])");

  request.messages = {assistant("alone")};
  const Json list = build_converse_request(request, false, false)["messages"];
  // Both notes apply here: opening note, "alone", closing note.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["content"][0]["text"], "[Conversation note: earlier messages are not shown.]");
  EXPECT_EQ(list[1]["role"], "assistant");
  EXPECT_EQ(list[2]["role"], "user");
}

// The three messages after the calls merge into one user message. Results come first, in the order
// of the calls (1, 2) although 2 was answered first, and other content follows. Of the two results
// for call 1 the earlier one counts, and "again" is kept as text.
TEST(ConverseRequest, ResultsFollowToolUseOrderAndDuplicatesBecomeText) {
  ModelRequest request;
  request.tools = {tool("a")};
  request.messages = {
      user("go"),
      {"assistant",
       {ToolCallPart{"1", "a", Json::object()}, ToolCallPart{"2", "a", Json::object()}}},
      {"tool", {ToolResultPart{"2", true, "two"}}},
      {"user", {TextPart{"note"}}},
      {"tool", {ToolResultPart{"1", false, "one"}, ToolResultPart{"1", true, "again"}}},
  };
  const Json list = build_converse_request(request, false, false)["messages"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(to_json_text(list[2]["content"]),
            R"([{"toolResult":{"content":[{"text":"one"}],"status":"error","toolUseId":"1"}},)"
            R"({"toolResult":{"content":[{"text":"two"}],"toolUseId":"2"}},)"
            R"({"text":"note"},{"text":"[Tool result: \"again\"]"}])");
}

// Neither "z" nor "q" matches a call, so both become text, with the label telling success from
// failure. The content is printed as JSON: 5 stays bare, and an object keeps its quotes. The tool
// messages still take the user role, so the list needs no note at either end.
TEST(ConverseRequest, ResultsWithoutAToolUseBecomeText) {
  ModelRequest request;
  request.tools = {tool("a")};
  request.messages = {{"tool", {ToolResultPart{"z", true, Json(5)}}},
                      assistant("no calls"),
                      {"tool", {ToolResultPart{"q", false, Json{{"k", "v"}}}}}};
  EXPECT_EQ(messages(request),
            R"([{"content":[{"text":"[Tool result: 5]"}],"role":"user"},)"
            R"({"content":[{"text":"no calls"}],"role":"assistant"},)"
            R"({"content":[{"text":"[Tool error: {\"k\":\"v\"}]"}],"role":"user"}])");
}

// With no tools in the request, even a matched call and its result are written as text, and none
// of the three tool members may appear anywhere in the body. A string result is printed as JSON,
// which is why "text" keeps its quotes.
TEST(ConverseRequest, WithoutToolsCallsAndResultsAreText) {
  ModelRequest request;
  request.messages = {user("go"),
                      {"assistant", {ToolCallPart{"1", "read", Json{{"p", "x"}}}}},
                      {"tool", {ToolResultPart{"1", true, "text"}}}};
  const std::string out = body(request);
  EXPECT_EQ(out.find("toolUse"), std::string::npos);
  EXPECT_EQ(out.find("toolResult"), std::string::npos);
  EXPECT_EQ(out.find("toolConfig"), std::string::npos);
  EXPECT_EQ(
      messages(request),
      R"([{"content":[{"text":"go"}],"role":"user"},)"
      R"({"content":[{"text":"[Called the read tool with {\"p\":\"x\"}]"}],"role":"assistant"},)"
      R"({"content":[{"text":"[Tool result: \"text\"]"}],"role":"user"}])");
}

TEST(ConverseRequest, ToolArgumentsAndResultContents) {
  struct Case {
    Json args;
    const char* input;
  };
  // Arguments that are not an object are wrapped under "input", null included; an object is passed
  // on as it is, even when empty.
  for (const auto& c : std::vector<Case>{{Json::array({1, 2}), R"({"input":[1,2]})"},
                                         {Json(), R"({"input":null})"},
                                         {Json::object(), R"({})"}}) {
    ModelRequest request;
    request.tools = {tool("a")};
    request.messages = {user("go"), {"assistant", {ToolCallPart{"1", "a", c.args}}}};
    const Json list = build_converse_request(request, false, false)["messages"];
    EXPECT_EQ(to_json_text(list[1]["content"][0]["toolUse"]["input"]), c.input);
  }

  struct Content {
    Json content;
    const char* item;
  };
  // Only an object is sent as a json item. A string is sent as plain text, with "(empty)" in place
  // of an empty one, and numbers, null and arrays are sent as their JSON text. The first expected
  // text uses the delimiter x because it contains a parenthesis followed by a quote, which would
  // end an ordinary raw string.
  for (const auto& c : std::vector<Content>{{Json(""), R"x({"text":"(empty)"})x"},
                                            {Json("plain"), R"({"text":"plain"})"},
                                            {Json{{"a", 1}}, R"({"json":{"a":1}})"},
                                            {Json(5), R"({"text":"5"})"},
                                            {Json(), R"({"text":"null"})"},
                                            {Json::array({true}), R"({"text":"[true]"})"}}) {
    ModelRequest request;
    request.tools = {tool("a")};
    request.messages = {user("go"),
                        {"assistant", {ToolCallPart{"1", "a", Json::object()}}},
                        {"tool", {ToolResultPart{"1", true, c.content}}}};
    const Json list = build_converse_request(request, false, false)["messages"];
    EXPECT_EQ(to_json_text(list[2]["content"][0]["toolResult"]["content"][0]), c.item);
  }
}

// Images and text that share a tool message with a result go inside that result, in their original
// order, not beside it as further user content. The SVG cannot be sent as an image, so a line of
// text takes its place.
TEST(ConverseRequest, ToolMessageMergesImagesAndTextIntoItsResult) {
  ModelRequest request;
  request.tools = {tool("a")};
  request.messages = {
      user("go"),
      {"assistant", {ToolCallPart{"1", "a", Json::object()}}},
      {"tool",
       {ToolResultPart{"1", true, "done"},
        ImagePart{"shot.png", {}, ImageData{"image/png", "QUJD"}}, TextPart{"caption"},
        ImagePart{"x.svg", {}, ImageData{"image/svg+xml", "PHN2Zz4="}}}}};
  const Json list = build_converse_request(request, false, false)["messages"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(to_json_text(list[2]["content"]),
            R"([{"toolResult":{"content":[{"text":"done"},)"
            R"({"image":{"format":"png","source":{"bytes":"QUJD"}}},{"text":"caption"},)"
            R"({"text":"[Image x.svg could not be shown.]"}],"toolUseId":"1"}}])");
}

// Three reasons for the fallback text: no image data, a media type in capitals, and a format that
// is not sent. The second case shows that the media type is compared with case.
TEST(ConverseRequest, ImagesThatCannotBeShownBecomeText) {
  for (const auto& image :
       {ImagePart{"a.png", {}, std::nullopt}, ImagePart{"a.png", {}, ImageData{"IMAGE/PNG", "x"}},
        ImagePart{"a.svg", {}, ImageData{"image/svg+xml", "x"}}}) {
    ModelRequest request;
    request.messages = {{"user", {image}}};
    EXPECT_EQ(messages(request), R"([{"content":[{"text":"[Image )" + image.path +
                                     R"( could not be shown.]"}],"role":"user"}])");
  }
}

// The image moves to a user message of its own, so the assistant's text is cut in two around it:
// "one", image, "two". The second half then ends the list and brings the closing note, which makes
// five messages from two.
TEST(ConverseRequest, ImageInsideAnAssistantMessageSplitsIt) {
  ModelRequest request;
  request.messages = {
      user("a"),
      {"assistant",
       {TextPart{"one"}, ImagePart{"p.gif", {}, ImageData{"image/gif", "R0lG"}}, TextPart{"two"}}}};
  EXPECT_EQ(
      messages(request),
      R"([{"content":[{"text":"a"}],"role":"user"},{"content":[{"text":"one"}],"role":"assistant"},)"
      R"({"content":[{"image":{"format":"gif","source":{"bytes":"R0lG"}}}],"role":"user"},)"
      R"({"content":[{"text":"two"}],"role":"assistant"},)"
      R"({"content":[{"text":"[Conversation note: the assistant's reply above stopped before it )"
      R"(finished. Continue from where it breaks off.]"}],"role":"user"}])");
}

Json reasoning(std::string text, std::string signature, std::string redacted = "",
               std::string type = "bedrock_reasoning") {
  Json payload{{"type", type}, {"text", text}, {"signature", signature}};
  // The member is added only when there is a value, so ordinary reasoning carries no "redacted"
  // key at all.
  if (!redacted.empty()) payload["redacted"] = redacted;
  return payload;
}

// In the assistant message, reasoning survives if it has the expected type and either a signature
// or redacted data. "other" fails on its type and "unsigned" on its empty signature, while the
// redacted part passes with text and signature both empty.
TEST(ConverseRequest, ReasoningIsKeptOnlyWhenItCanBeSentBack) {
  ModelRequest request;
  request.messages = {
      {"user", {ReasoningPart{reasoning("u", "sig")}, TextPart{"q"}}},
      {"assistant",
       {ReasoningPart{reasoning("kept", "sig1")}, ReasoningPart{reasoning("", "", "REDACTED")},
        ReasoningPart{reasoning("other", "sig", "", "other_type")},
        ReasoningPart{reasoning("unsigned", "")}, TextPart{"answer"}}},
      user("next")};
  EXPECT_EQ(to_json_text(build_converse_request(request, false, false)["messages"][1]["content"]),
            R"([{"reasoningContent":{"reasoningText":{"signature":"sig1","text":"kept"}}},)"
            R"({"reasoningContent":{"redactedContent":"REDACTED"}},{"text":"answer"}])");
}

// Reasoning alone does not keep a message, though this one is signed. Once it is gone the two user
// messages are neighbours and are merged, so the roles still alternate.
TEST(ConverseRequest, AssistantMessageOfOnlyReasoningDisappears) {
  ModelRequest request;
  request.messages = {user("a"), {"assistant", {ReasoningPart{reasoning("t", "s")}}}, user("b")};
  EXPECT_EQ(messages(request), R"([{"content":[{"text":"a"},{"text":"b"}],"role":"user"}])");
}

// User messages stand at 0, 2 and 4; only 2 and 4 get a cache point, and message 0 keeps its
// single item. Caching must not create system or toolConfig members just to hold one.
TEST(ConverseRequest, CachePointsOnTheLastTwoUserMessagesOnly) {
  ModelRequest request;
  request.messages = {user("1"), assistant("a"), user("2"), assistant("b"), user("3")};
  const Json list = build_converse_request(request, true, false);
  EXPECT_FALSE(list.contains("system"));
  EXPECT_FALSE(list.contains("toolConfig"));
  const Json& m = list["messages"];
  EXPECT_EQ(m[0]["content"].size(), 1u);
  EXPECT_EQ(m[2]["content"].back(), Json({{"cachePoint", {{"type", "default"}}}}));
  EXPECT_EQ(m[4]["content"].back(), Json({{"cachePoint", {{"type", "default"}}}}));
}

TEST(ConverseRequest, SameRequestGivesTheSameBytes) {
  ModelRequest request;
  request.system = "s";
  request.tools = {tool("a")};
  request.messages = {user("go"),
                      {"assistant", {ToolCallPart{"1", "a", Json{{"z", 1}, {"a", 2}}}}}};
  const ModelRequest copy = request;
  // Two builds of one request must agree byte for byte. The comparison with the copy then shows
  // that building leaves the request unchanged.
  EXPECT_EQ(body(request, true, true), body(request, true, true));
  EXPECT_EQ(request, copy);
}

}  // namespace
}  // namespace qm::bedrock::converse_request_test
