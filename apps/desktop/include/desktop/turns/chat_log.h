// ChatLog: the desktop's event sink for one turn of one chat. Each event is
// stored in the chat's log; usage, errors and turn ends are noted in the
// application log and the error-report counts; and the UI view of every
// visible event of this chat is sent at once on the interface's channel, in
// sequence order. The first and last sequence numbers sent are kept for the
// turn's answer, so that the interface can catch up on anything the stream
// did not deliver.
//
// Thread safety: `append` may be called from several threads of the same
// turn; appends and their sends are serialised, so the channel sees events in
// the order of their sequence numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <functional>

#include "base/time_text.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "desktop/app/channel.h"
#include "store/store.h"

namespace qm::desktop {

// The store's event log as the chat log uses it.
class ChatEventLog {
 public:
  virtual ~ChatEventLog() = default;
  // Stamps the time, stores the event as the session's next seq and answers
  // the stored event.
  virtual Result<core::StoredEvent, core::SinkError> append_event(const Uuid& session,
                                                                  core::Event event) = 0;
  virtual Result<std::vector<core::StoredEvent>, core::SinkError> events_from(
      const Uuid& session, int64_t first_seq) = 0;
  virtual Result<std::vector<core::SessionSummary>, core::SinkError> sessions(
      const Uuid& project) = 0;
  virtual std::string error_code(const core::SinkError& error) const { return error.code; }
};

// The encrypted store's event log: each append stamped with the current time
// and written under the store's lock; failures carry the store's code.
class StoreChatEventLog final : public ChatEventLog {
 public:
  explicit StoreChatEventLog(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  Result<core::StoredEvent, core::SinkError> append_event(const Uuid& session,
                                                          core::Event event) override;
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& session,
                                                                      int64_t first_seq) override;
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(const Uuid& project) override;

 private:
  std::shared_ptr<store::Store> store_;
};

class ChatLog final : public core::EventSink {
 public:
  // `channel` may be null (scheduled runs have no interface).
  ChatLog(std::shared_ptr<ChatEventLog> store, Uuid session, std::shared_ptr<Channel> channel);

  Result<int64_t, core::SinkError> append(const Uuid& session_id, core::Event event) override;
  Result<std::vector<core::StoredEvent>, core::SinkError> events_from(const Uuid& session_id,
                                                                      int64_t first_seq) override;
  Result<std::vector<core::SessionSummary>, core::SinkError> sessions(
      const Uuid& project_id) override;
  std::string error_code(const core::SinkError& error) const override;

  // 0 until a visible event of this chat was stored.
  uint64_t first_seq() const { return first_seq_.load(); }
  uint64_t last_seq() const { return last_seq_.load(); }

 private:
  std::shared_ptr<ChatEventLog> store_;
  Uuid session_;
  std::shared_ptr<Channel> channel_;
  std::mutex order_;  // one append-and-send at a time, so sends follow seq order
  std::atomic<uint64_t> first_seq_{0};
  std::atomic<uint64_t> last_seq_{0};
};

}  // namespace qm::desktop
