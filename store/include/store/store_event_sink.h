// StoreEventSink: the turn engine's event sink over the encrypted store, so
// that a turn records its events straight into the chat's log. Appends,
// reads and lists go to the Store unchanged; a StoreError reaches the engine
// as a SinkError with the error's code word and its user-facing sentence.
//
// Thread safety: as the Store, safe from any thread; every call blocks on
// the store lock.
#pragma once

#include <memory>

#include "core/event_sink.h"
#include "store/store.h"

namespace qm::store {

// The engine's view of a store failure: `code` is StoreError::code(),
// `message` the headline the user sees.
core::SinkError sink_error(const StoreError& error);

class StoreEventSink final : public core::EventSink {
 public:
  explicit StoreEventSink(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  Result<int64_t, core::SinkError> append(const Uuid& session_id, core::Event event) override;
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& session_id,
                                                                      int64_t first_seq) override;
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(
      const Uuid& project_id) override;

  // As append, answering the whole stored event (seq, time and event).
  Result<core::StoredEvent, core::SinkError> append_event(const Uuid& session_id,
                                                          const core::Event& event);

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace qm::store
