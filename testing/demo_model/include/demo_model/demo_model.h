// The demonstration's scripted model. It reads each Converse request the
// app sends through its router path and answers in Bedrock's event stream,
// driving the real tools and saying only what their results show: a first
// message lists the project's files and what the demonstration can show;
// "review" reads the Word document and proposes two tracked changes, which
// stop on an approval card; "total" reads the workbook and runs Python in
// the sandbox to write a summary; "pdf" quotes a PDF's first lines; "draft"
// writes a letter from the notes; "skill" proposes a skill for approval; "ask"
// puts a question card; "long" streams a long reply that is there to be
// stopped. A tool that fails or is refused ends its path with a reply that
// says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace qm::testing {

// One piece of a scripted reply: text, or a call of a tool.
struct DemoStep {
  std::string text;       // when not a tool call
  std::string tool_name;  // a tool call when not empty
  std::string tool_id;
  Json input;
};

struct DemoReply {
  std::vector<DemoStep> steps;
  std::string stop_reason;  // "end_turn" or "tool_use"
};

// What the model answers to one request body. Never throws: a request it
// cannot read gets a short text saying so.
DemoReply script_reply(const Json& request);

// The reply as event-stream frames, text cut in pieces of `piece` characters
// (never inside a UTF-8 sequence): one string per frame.
std::vector<std::string> reply_frames(const DemoReply& reply, size_t piece = 12);

struct DemoPace {
  std::chrono::milliseconds per_frame{25};
};

class DemoModel {
 public:
  // Serves on 127.0.0.1 (an ephemeral port), answering only requests that
  // carry `token` as the router's bearer token.
  DemoModel(std::string token, DemoPace pace = {});
  ~DemoModel();
  DemoModel(const DemoModel&) = delete;
  DemoModel& operator=(const DemoModel&) = delete;

  std::string base_url() const;
  uint16_t port() const { return port_; }
  // Requests answered so far.
  int served() const { return served_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> served_{0};
};

}  // namespace qm::testing
