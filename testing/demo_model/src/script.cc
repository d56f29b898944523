#include <algorithm>
#include <cctype>

#include "demo_model/demo_model.h"
#include "fake_router/event_stream_encoder.h"

namespace qm::testing {
namespace {

constexpr const char* kSummary =
    "## What is in the project\n\n"
    "I looked through the project folder. Here is where things stand:\n\n"
    "- **Letters**: the engagement letter is drafted and waits for review\n"
    "- **Invoices**: two are open, one of them overdue\n"
    "- **Notes**: the meeting notes from Tuesday\n\n"
    "| Item | Owner | Due |\n"
    "|:-----|:------|----:|\n"
    "| Engagement letter | You | Friday |\n"
    "| Invoice 1042 | Accounts | overdue |\n"
    "| Meeting follow-up | You | Monday |\n\n"
    "A quick way to total the open invoices:\n\n"
    "```python\n"
    "open_invoices = [1200.00, 345.50]\n"
    "print(sum(open_invoices))\n"
    "```\n\n"
    "Ask me to *draft the follow-up*, or say **skill** to make a reusable checklist.";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const Json* last_message(const Json& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("messages");
  if (it == request.end() || !it->is_array() || it->empty()) return nullptr;
  const Json& m = it->back();
  return m.is_object() ? &m : nullptr;
}

// The text blocks and tool results of one message.
std::string message_text(const Json& message) {
  std::string out;
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return out;
  for (const Json& block : *it)
    if (block.is_object() && block.contains("text") && block["text"].is_string())
      out += block["text"].get<std::string>() + "\n";
  return out;
}

const Json* last_tool_result(const Json& message) {
  auto it = message.find("content");
  if (it == message.end() || !it->is_array()) return nullptr;
  const Json* found = nullptr;
  for (const Json& block : *it)
    if (block.is_object() && block.contains("toolResult") && block["toolResult"].is_object())
      found = &block["toolResult"];
  return found;
}

// The name of the tool the model called last in the request's history.
std::string last_tool_called(const Json& request) {
  const Json& messages = request["messages"];
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->is_object() || m->value("role", "") != "assistant") continue;
    auto content = m->find("content");
    if (content == m->end() || !content->is_array()) continue;
    for (auto b = content->rbegin(); b != content->rend(); ++b)
      if (b->is_object() && b->contains("toolUse") && (*b)["toolUse"].is_object())
        return (*b)["toolUse"].value("name", "");
  }
  return {};
}

std::string result_text(const Json& result) {
  std::string out;
  auto it = result.find("content");
  if (it == result.end() || !it->is_array()) return out;
  for (const Json& c : *it) {
    if (!c.is_object()) continue;
    if (c.contains("text") && c["text"].is_string()) out += c["text"].get<std::string>();
    if (c.contains("json")) out += c["json"].dump();
  }
  return out;
}

DemoStep text(std::string t) { return DemoStep{std::move(t), {}, {}, nullptr}; }
DemoStep tool(std::string name, std::string id, Json input) {
  return DemoStep{{}, std::move(name), std::move(id), std::move(input)};
}

std::string long_reply() {
  std::string out = "## A long answer\n\n";
  for (int i = 1; i <= 60; ++i)
    out += "Paragraph " + std::to_string(i) +
           ": this reply goes on for a while so that there is time to stop it, a few words at a "
           "time.\n\n";
  return out;
}

}  // namespace

DemoReply script_reply(const Json& request) {
  const Json* last = last_message(request);
  if (!last) return {{text("I couldn't read that request.")}, "end_turn"};
  if (const Json* result = last_tool_result(*last)) {
    const std::string called = last_tool_called(request);
    const std::string said = lower(result_text(*result));
    const bool failed = result->value("status", "") == "error";
    if (called == "list_files") return {{text(kSummary)}, "end_turn"};
    if (called == "create_skill") {
      if (failed || said.find("denied") != std::string::npos ||
          said.find("declined") != std::string::npos)
        return {{text("You denied the new skill, so I didn't create it. Nothing in the project "
                      "changed.")},
                "end_turn"};
      return {{text("You approved it: the **meeting-notes** skill is ready. Type `/meeting-notes` "
                    "to use it.")},
              "end_turn"};
    }
    if (called == "ask_user") {
      if (said.find("skipped") != std::string::npos)
        return {{text("No problem, I'll keep the usual tone.")}, "end_turn"};
      return {{text("Thanks for answering. I'll write it that way.")}, "end_turn"};
    }
    return {{text("Done.")}, "end_turn"};
  }
  const std::string said = lower(message_text(*last));
  if (said.find("skill") != std::string::npos) {
    Json input = {{"name", "meeting-notes"},
                  {"description", "Turns rough meeting notes into a tidy summary with actions."},
                  {"trigger_hints", Json::array({"meeting notes", "minutes"})},
                  {"body",
                   "# Meeting notes\n\n1. List who attended.\n2. Summarise each topic.\n3. End "
                   "with actions and owners.\n"},
                  {"resources", Json::array()},
                  {"justification", "You asked for a reusable skill for meeting notes."}};
    return {{text("I'll make a skill for that. It needs your approval first."),
             tool("create_skill", "demo-skill-1", input)},
            "tool_use"};
  }
  if (said.find("ask") != std::string::npos || said.find("question") != std::string::npos) {
    Json input = {
        {"questions", Json::array({Json{{"kind", "choice"},
                                        {"id", "tone"},
                                        {"header", "Tone"},
                                        {"label", "Which tone should the letter take?"},
                                        {"options", Json::array({"Formal", "Friendly"})}}})}};
    return {{tool("ask_user", "demo-question-1", input)}, "tool_use"};
  }
  if (said.find("long") != std::string::npos) return {{text(long_reply())}, "end_turn"};
  return {{text("Let me look at the project's files first."),
           tool("list_files", "demo-files-1", Json{{"folder", nullptr}})},
          "tool_use"};
}

std::vector<std::string> reply_frames(const DemoReply& reply, size_t piece) {
  std::vector<std::string> out;
  out.push_back(message_start_event());
  uint64_t index = 0;
  for (const DemoStep& step : reply.steps) {
    if (step.tool_name.empty()) {
      const std::string& t = step.text;
      size_t at = 0;
      while (at < t.size()) {
        size_t end = std::min(t.size(), at + std::max<size_t>(1, piece));
        // Never cut inside a UTF-8 sequence.
        while (end < t.size() && (static_cast<unsigned char>(t[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text_delta_event(index, t.substr(at, end - at)));
        at = end;
      }
    } else {
      out.push_back(tool_start_event(index, step.tool_id, step.tool_name));
      out.push_back(tool_input_event(index, step.input.dump()));
    }
    out.push_back(block_stop_event(index));
    ++index;
  }
  out.push_back(message_stop_event(reply.stop_reason));
  out.push_back(metadata_event(100, 50));
  return out;
}

}  // namespace qm::testing
