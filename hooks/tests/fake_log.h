// An in-memory chat log for the taint and hook tests, which can be told to
// fail its reads.
#pragma once

#include <vector>

#include "core/event_sink.h"

namespace qm::hooks::testing {

// Events of every session share one vector in append order, and reads filter it by session and
// starting number. Appends and reads take no lock, so a test that shares the log between threads
// has to add its own.
class FakeLog : public core::EventSink {
 public:
  Result<int64_t, core::SinkError> append(const Uuid& session_id, core::Event event) override {
    core::StoredEvent stored;
    stored.session_id = session_id;
    // Numbers start at 1 and run across all sessions, so one session's numbers can have gaps:
    // after two events of one session, the first event of another gets 3.
    stored.seq = static_cast<int64_t>(events_.size()) + 1;
    stored.event = std::move(event);
    events_.push_back(std::move(stored));
    return events_.back().seq;
  }
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& session_id,
                                                                      int64_t first_seq) override {
    // Counted and recorded before the failure check, so a refused read still shows in both fields.
    ++reads;
    last_first_seq = first_seq;
    if (fail_reads) return Err(core::SinkError{"io", "the log cannot be read"});
    std::vector<core::StoredEvent> out;
    for (const auto& e : events_) {
      if (e.session_id == session_id && e.seq >= first_seq) out.push_back(e);
    }
    return out;
  }
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(const Uuid&) override {
    return std::vector<core::SessionSummary>();
  }

  void call(const Uuid& s, const std::string& id, const std::string& name,
            Json args = Json::object()) {
    (void)append(s, core::events::ToolCall{id, name, std::move(args)});
  }
  void result(const Uuid& s, const std::string& id, bool ok, Json content = nullptr,
              std::vector<core::Provenance> provenance = {}) {
    (void)append(s, core::events::ToolResult{id, ok, std::move(content), std::move(provenance)});
  }

  bool fail_reads = false;
  int reads = 0;
  int64_t last_first_seq = 0;

 private:
  std::vector<core::StoredEvent> events_;
};

}  // namespace qm::hooks::testing
