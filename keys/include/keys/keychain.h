// The operating system's credential store as this program uses it: text
// entries addressed by a service name and an account name, with a missing
// entry told apart from a failure. One entry holds at most 1280 UTF-16 code
// units (what the desktop credential stores the product supports allow), so
// longer secrets go through the split-secret operations of split_secret.h.
//
// Back ends: `LibsecretKeychain` (the Secret Service over D-Bus, used by the
// app) and `MemoryKeychain` (tests; enforces the same limit and can be told to
// fail). Both are safe to use from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qm::keys {

inline constexpr size_t kEntryLimitUtf16 = 1280;

// A failure of the credential store or of the keys built on it: a message and
// the causes below it, outermost first.
struct KeyError {
  std::string message;
  std::vector<std::string> causes;

  KeyError() = default;
  explicit KeyError(std::string text) : message(std::move(text)) {}
  // `message` over the whole of `cause`.
  static KeyError wrap(std::string text, const KeyError& cause);
  // The message followed by each cause after ": ".
  std::string full_text() const;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The entry's text, nothing when there is no such entry, or a failure.
  virtual Result<std::optional<std::string>, KeyError> get(std::string_view service,
                                                           std::string_view account) = 0;
  // Creates the entry or replaces its text.
  virtual Result<void, KeyError> set(std::string_view service, std::string_view account,
                                     std::string_view text) = 0;
  // Whether an entry was deleted (false when there was none), or a failure.
  virtual Result<bool, KeyError> remove(std::string_view service, std::string_view account) = 0;
};

// In-memory credential store for tests.
class MemoryKeychain final : public Keychain {
 public:
  enum class Op { kGet, kSet, kRemove };

  Result<std::optional<std::string>, KeyError> get(std::string_view service,
                                                   std::string_view account) override;
  Result<void, KeyError> set(std::string_view service, std::string_view account,
                             std::string_view text) override;
  Result<bool, KeyError> remove(std::string_view service, std::string_view account) override;

  // Makes every call of `op` fail with `message` until cleared with nullopt.
  void fail(Op op, std::optional<std::string> message);
  // Makes the `count`-th next call of `op` (1 = the next one) fail once.
  void fail_after(Op op, int count, std::string message);
  // Makes set() report success without keeping anything.
  void drop_writes(bool drop);
  // How many calls of `op` were made.
  int calls(Op op) const;
  // Entries, for tests to look at: (service, account) -> text.
  std::map<std::pair<std::string, std::string>, std::string> entries() const;

 private:
  std::optional<KeyError> injected(Op op);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> failing_[3];
  int countdown_[3] = {0, 0, 0};
  std::string countdown_message_[3];
  int calls_[3] = {0, 0, 0};
  bool drop_writes_ = false;
};

// The Secret Service (gnome-keyring and compatible daemons) through libsecret.
// Entries are stored under a schema of this program with the attributes
// "service" and "account", in the default collection.
class LibsecretKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>, KeyError> get(std::string_view service,
                                                   std::string_view account) override;
  Result<void, KeyError> set(std::string_view service, std::string_view account,
                             std::string_view text) override;
  Result<bool, KeyError> remove(std::string_view service, std::string_view account) override;
};

}  // namespace qm::keys
