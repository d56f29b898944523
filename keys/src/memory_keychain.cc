/*
 * Holds an in-memory keychain whose failures can be scripted, and the error type that keychain
 * calls return. Get, set and remove each take the mutex, then ask injected whether to fail before
 * they touch the entries. The setters for failures and dropped writes share that mutex, as do the
 * call counters and the snapshot of the entries.
 */
#include "keys/keychain.h"

#include "base/unicode.h"

namespace qm::keys {

// The chain runs from the outermost error inwards: wrapping B, itself caused by C, in A gives the
// causes B and C and the full text "A: B: C".
KeyError KeyError::wrap(std::string text, const KeyError& cause) {
  KeyError error(std::move(text));
  error.causes.push_back(cause.message);
  error.causes.insert(error.causes.end(), cause.causes.begin(), cause.causes.end());
  return error;
}

std::string KeyError::full_text() const {
  std::string text = message;
  for (const auto& cause : causes) text += ": " + cause;
  return text;
}

// The caller must hold mutex_. A call is counted even when it fails. A countdown of 2 lets one
// call through, fails the next one and then rests at 0, while a message in failing_ fails calls
// until it is cleared with nullopt.
std::optional<KeyError> MemoryKeychain::injected(Op op) {
  const int i = static_cast<int>(op);
  ++calls_[i];
  if (countdown_[i] > 0 && --countdown_[i] == 0) return KeyError(countdown_message_[i]);
  if (failing_[i]) return KeyError(*failing_[i]);
  return std::nullopt;
}

Result<std::optional<std::string>, KeyError> MemoryKeychain::get(std::string_view service,
                                                                 std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto error = injected(Op::kGet)) return Err(*error);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void, KeyError> MemoryKeychain::set(std::string_view service, std::string_view account,
                                           std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto error = injected(Op::kSet)) return Err(*error);
  if (unicode::utf16_length(text) > kEntryLimitUtf16) {
    return Err(KeyError("the keychain entry is longer than 1280 UTF-16 code units"));
  }
  // A dropped write still reports success, so only reading back reveals it.
  if (!drop_writes_) entries_[{std::string(service), std::string(account)}] = std::string(text);
  return {};
}

Result<bool, KeyError> MemoryKeychain::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto error = injected(Op::kRemove)) return Err(*error);
  return entries_.erase({std::string(service), std::string(account)}) > 0;
}

void MemoryKeychain::fail(Op op, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failing_[static_cast<int>(op)] = std::move(message);
}

void MemoryKeychain::fail_after(Op op, int count, std::string message) {
  std::lock_guard lock(mutex_);
  countdown_[static_cast<int>(op)] = count;
  countdown_message_[static_cast<int>(op)] = std::move(message);
}

void MemoryKeychain::drop_writes(bool drop) {
  std::lock_guard lock(mutex_);
  drop_writes_ = drop;
}

int MemoryKeychain::calls(Op op) const {
  std::lock_guard lock(mutex_);
  return calls_[static_cast<int>(op)];
}

std::map<std::pair<std::string, std::string>, std::string> MemoryKeychain::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace qm::keys
