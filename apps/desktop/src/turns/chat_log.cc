/*
 * Stores a turn's events and then passes them on to the interface. ChatLog::append counts an
 * event, stores it, records it in the application log and sends it, in that order, so nothing is
 * sent without a stored sequence number. ChatLog also keeps the first and last sequence numbers it
 * showed for its own session. StoreChatEventLog sits beneath it and turns the store's errors into
 * sink errors.
 */
#include "desktop/turns/chat_log.h"

#include "desktop/turns/ui_events.h"
#include "diagnostics/app_log.h"
#include "diagnostics/report_counters.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;

// The application log's record of an event the store accepted.
std::optional<diagnostics::ReporterEvent> record_for(const Uuid& session,
                                                     const core::Event& event) {
  namespace rec = diagnostics::records;
  if (const auto* u = std::get_if<ev::Usage>(&event)) {
    return rec::ModelCall{session, u->input, u->output, u->latency_ms, u->total_ms};
  }
  if (const auto* e = std::get_if<ev::Error>(&event)) {
    return rec::TurnError{session, e->kind, e->request_id};
  }
  if (const auto* t = std::get_if<ev::TurnEnded>(&event)) {
    return rec::TurnEnded{session, t->reason};
  }
  // Other events have no record here, and append then leaves the application log alone.
  return std::nullopt;
}

// Raises `cell` to `value` and never lowers it. A failed exchange reloads `seen`, so the loop ends
// by writing or by finding a value at least as large: 3 with value 5 becomes 5, while 7 stays 7.
void store_max(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t seen = cell.load();
  while (seen < value && !cell.compare_exchange_weak(seen, value)) {
  }
}

core::SinkError sink_error(const store::StoreError& error) {
  return {error.code(), error.headline()};
}

}  // namespace

Result<core::StoredEvent, core::SinkError> StoreChatEventLog::append_event(const Uuid& session,
                                                                           core::Event event) {
  // Nothing lands in a chat that was deleted while its turn went on.
  auto stored = store_->append_to_open_chat(session, event);
  if (!stored.ok()) return Err(sink_error(stored.error()));
  return std::move(*stored);
}

Result<std::vector<core::StoredEvent>, core::SinkError> StoreChatEventLog::events_from(
    const Uuid& session, int64_t first_seq) {
  auto events = store_->events_from(session, first_seq);
  if (!events.ok()) return Err(sink_error(events.error()));
  return std::move(*events);
}

Result<std::vector<core::SessionSummary>, core::SinkError> StoreChatEventLog::sessions(
    const Uuid& project) {
  auto list = store_->sessions(project);
  if (!list.ok()) return Err(sink_error(list.error()));
  return std::move(*list);
}

ChatLog::ChatLog(std::shared_ptr<ChatEventLog> store, Uuid session,
                 std::shared_ptr<Channel> channel)
    : store_(std::move(store)), session_(session), channel_(std::move(channel)) {}

Result<int64_t, core::SinkError> ChatLog::append(const Uuid& session_id, core::Event event) {
  // Built now because the event is moved into the store below; it is written only once the store
  // has accepted the event.
  auto record = record_for(session_id, event);
  // Counted before the store sees it: an error the store refuses still
  // happened.
  diagnostics::report_counters().count_error_event(event);

  // Held from the store write through the send, so concurrent appends reach the channel in the
  // order they were stored.
  std::lock_guard lock(order_);
  auto stored = store_->append_event(session_id, std::move(event));
  if (!stored.ok()) return Err(std::move(stored).error());
  if (record) diagnostics::record(*record);

  const int64_t seq = stored->seq;
  // Events of another session are stored, but are neither sent nor counted in this log's range.
  if (session_id == session_) {
    if (auto view = ui_event(*stored)) {
      if (channel_) {
        try {
          // Invalid UTF-8 is replaced in the output. The default handler would throw, and the
          // event would go unsent.
          channel_->send_text(view->dump(-1, ' ', false, Json::error_handler_t::replace));
        } catch (const std::exception&) {
          // The stored log stays the truth; the interface catches up from it.
        }
      }
      uint64_t zero = 0;
      // Takes effect only while the first number is still 0. From there, shown events 12, 13 and
      // 14 leave first at 12 and last at 14, even when there is no channel or a send failed.
      first_seq_.compare_exchange_strong(zero, static_cast<uint64_t>(seq));
      store_max(last_seq_, static_cast<uint64_t>(seq));
    }
  }
  return seq;
}

Result<std::vector<core::StoredEvent>, core::SinkError> ChatLog::events_from(const Uuid& session_id,
                                                                             int64_t first_seq) {
  return store_->events_from(session_id, first_seq);
}

Result<std::vector<core::SessionSummary>, core::SinkError> ChatLog::sessions(
    const Uuid& project_id) {
  return store_->sessions(project_id);
}

std::string ChatLog::error_code(const core::SinkError& error) const {
  return store_->error_code(error);
}

}  // namespace qm::desktop
