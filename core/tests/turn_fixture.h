// A turn wired to the engine's test doubles, and helpers to read its log.
#pragma once

#include <gtest/gtest.h>

#include "core/turn.h"
#include "testing/engine/doubles.h"

namespace qm::core {

using testing::fake_chain;
using testing::FakeHook;
using testing::FakeTool;
using testing::Gate;
using testing::ManualClock;
using testing::MemorySink;
using testing::Reply;
using testing::ReplyStep;
using testing::ScriptedProvider;

// Tests seed the log with user(), script the provider and tools, call run(), then read the outcome
// back from the log. Members are open to change before run(), since context and services are
// passed on at that moment.
class TurnFixture : public ::testing::Test {
 protected:
  TurnFixture() {
    // Built first because the provider shares it with the services: a scripted advance moves the
    // same time the turn measures.
    clock = std::make_shared<ManualClock>();
    provider = std::make_shared<ScriptedProvider>(200000, clock);
    sink = std::make_shared<MemorySink>();
    context.session_id = *Uuid::parse("0b6f7c1e-1111-4a2b-9c3d-000000000001");
    context.scope.root = "/tmp/project";
    context.system_prompt = "You are a test.";
    services.provider = provider;
    services.sink = sink;
    services.clock = clock;
    services.max_steps = 10;
    services.max_output_tokens = 1024;
    services.runtime = &runtime;
  }

  std::shared_ptr<FakeTool> add_tool(std::string name) {
    auto tool = std::make_shared<FakeTool>(std::move(name));
    // The caller gets the same object the turn will use, so it can be scripted or inspected after
    // it is added.
    services.tools.push_back(tool);
    return tool;
  }

  void user(std::string text) {
    // Goes straight into the sink, not through the turn, and belongs before run() because the turn
    // builds its request from the log.
    sink->add(context.session_id, events::UserMessage{std::move(text), {}});
  }

  // Takes the token at the time of the call, so a test that replaces stop must do so before
  // running.
  TurnResult run() { return drive_turn(context, services, stop.token()); }

  std::vector<Event> log() const { return sink->events(context.session_id); }

  // The tags of the log's events, in order.
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& e : log()) out.emplace_back(event_type_text(e));
    return out;
  }

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : log()) {
      if (const auto* v = event_if<T>(e)) out.push_back(*v);
    }
    return out;
  }

  std::optional<events::ToolResult> result_for(const std::string& id) const {
    // The first match wins. nullopt means the call is still open, so test for it before
    // dereferencing unless a result is certain.
    for (const auto& r : all<events::ToolResult>()) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<MemorySink> sink;
  TurnContext context;
  TurnServices services;
  CancellationSource stop;
  // Last, so it is stopped first: a tool still running is joined while the
  // fixture it reaches is alive.
  Runtime runtime{Runtime::Options{1, 2, 2, std::chrono::milliseconds(1000)}};
};

// The marker decides how the turn classifies the failure; the message and its one cause are logged
// joined, as "the call failed: a cause".
inline ModelError failure_with(
    std::variant<std::monostate, ModelFailure, AccountBlocked, ContextOverflow> marker,
    std::string message = "the call failed") {
  return ModelError{std::move(message), {"a cause"}, std::move(marker)};
}

}  // namespace qm::core
