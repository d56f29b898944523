/*
 * Lets the core write and read events through a Store: each method calls the store's method of the
 * same name and hands back its value, or its error reduced to a SinkError.
 */
#include "store/store_event_sink.h"

namespace qm::store {

// The headline is the front layer's text alone, while the code may come from a deeper layer. The
// other layers' texts don't get past this point.
core::SinkError sink_error(const StoreError& error) {
  return core::SinkError{error.code(), error.headline()};
}

Result<int64_t, core::SinkError> StoreEventSink::append(const Uuid& session_id, core::Event event) {
  auto seq = store_->append(session_id, event);
  if (!seq.ok()) return Err(sink_error(seq.error()));
  return *seq;
}

Result<core::StoredEvent, core::SinkError> StoreEventSink::append_event(const Uuid& session_id,
                                                                        const core::Event& event) {
  auto stored = store_->append_event(session_id, event);
  if (!stored.ok()) return Err(sink_error(stored.error()));
  // Moves the event out of the result instead of copying it; `stored` isn't used again.
  return std::move(stored).value();
}

Result<std::vector<core::StoredEvent>, core::SinkError> StoreEventSink::events_from(
    const Uuid& session_id, int64_t first_seq) {
  auto events = store_->events_from(session_id, first_seq);
  if (!events.ok()) return Err(sink_error(events.error()));
  return std::move(events).value();
}

Result<std::vector<core::SessionSummary>, core::SinkError> StoreEventSink::sessions(
    const Uuid& project_id) {
  auto list = store_->sessions(project_id);
  if (!list.ok()) return Err(sink_error(list.error()));
  return std::move(list).value();
}

}  // namespace qm::store
