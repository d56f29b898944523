// EventSink: how the engine appends a chat's events and reads them back. The
// store implements it as its event log; the desktop's chat log implements it
// by storing each event and forwarding it to the interface. Operations block
// until done and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/event.h"

namespace qm::core {

// One event as the log returns it.
struct StoredEvent {
  Uuid session_id;
  int64_t seq = 0;  // from 1, no gaps
  Timestamp ts;
  int64_t schema_version = 1;
  std::optional<int64_t> parent_seq;
  Event event;
};

// A chat opened whole is read into one vector of these. Kept this small, the
// vector of a long chat (125,000 events) stays under glibc's largest mmap
// threshold (32 MB), so each whole-chat read reuses heap memory instead of
// mapping and zero-filling fresh pages. A kind that needs much more room
// belongs in a Boxed (see Event). Moves must not throw, or a growing vector
// copies every event instead of moving it.
static_assert(sizeof(Event) <= 168, "an event kind grew: box it or slim it");
static_assert(std::is_nothrow_move_constructible_v<StoredEvent>);

// One entry of a project's chat list.
struct SessionSummary {
  Uuid id;
  Uuid project_id;
  std::string title;
  std::string started_at;  // the stored time text, unchanged
  int64_t last_seq = 0;
  std::string last_active;  // the stored time text of the newest event that is not a rename
  // Part of its events lie on a damaged page of the database file (its
  // last_active is then its start).
  bool damaged = false;
};

// A failure of a sink: a short code that names it and a sentence.
struct SinkError {
  std::string code;
  std::string message;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Appends and returns the new event's seq; done (and for durable kinds
  // synced to disk) before it returns.
  virtual Result<int64_t, SinkError> append(const Uuid& session_id, Event event) = 0;
  // The session's events from `first_seq` on, ascending.
  virtual Result<std::vector<StoredEvent>, SinkError> events_from(const Uuid& session_id,
                                                                  int64_t first_seq) = 0;
  virtual Result<std::vector<SessionSummary>, SinkError> sessions(const Uuid& project_id) = 0;
  virtual std::string error_code(const SinkError& error) const { return error.code; }
};

}  // namespace qm::core
