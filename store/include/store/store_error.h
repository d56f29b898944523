// StoreError: the store's error value, a failure together with the chain of
// its causes from the outermost to the root. Each layer is a plain cause
// (SQLite, the database access layer, JSON, a time text, the file system, a
// sentence) or a typed marker that the unlock screen and the error reports
// look for anywhere in the chain (`find<T>()`). Plain values, safe to move
// between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/strict_json.h"
#include "keys/recovery_key.h"

namespace qm::store {

// The key is missing or does not open the chats: the unlock screen.
enum class UnlockError { kKeyMissing, kWrongKey };
std::string_view unlock_error_message(UnlockError error);
// "key_missing" / "wrong_key", the form the store status reports.
std::string_view unlock_error_json(UnlockError error);

// Why a recovery key was refused.
struct RestoreError {
  enum class Kind { kNotAKey, kWrongKey, kNothingLocked };
  Kind kind = Kind::kNothingLocked;
  keys::RecoveryKeyError reason = keys::RecoveryKeyError::kFormat;  // kNotAKey only
  std::string message() const;
};

// A move aside that left the database's files in two folders.
struct SplitAside {
  std::vector<std::pair<std::string, std::filesystem::path>> files;  // name, folder it is in now
  std::filesystem::path home;
  std::filesystem::path aside;
  std::vector<std::string> stuck;
  std::string message() const;  // move_aside_message
};

// The key opens part of the file but not its first page.
struct DamagedFirstPage {};
// Reading the install key from the credential store failed.
struct KeychainUnreadable {};
// Another copy of the program, in another session of this user, holds the
// data folder.
struct OpenElsewhere {};
inline constexpr const char* kOpenElsewhere = "Quenmoor is already open in another session";
// What a read or write that met a page of the file that does not read says
// over SQLite's own words ("database disk image is malformed").
inline constexpr const char* kDamagedPart =
    "Quenmoor couldn't read or save this: the file that holds your chats is damaged there";
// Migration `number` failed.
struct MigrationFailed {
  int number = 0;
};

struct SqliteCause {
  int code = 0;  // extended result code
  std::string message;
};
// The database access layer itself: no row where one was required, a column
// of another type, a bad parameter count.
struct ApiCause {
  std::string message;
};
struct JsonCause {
  enum class Kind { kData, kIo, kEof, kSyntax };
  Kind kind = Kind::kSyntax;
  std::string message;
};
struct TimeCause {
  std::string message;
};
struct IoCause {
  std::error_code code;
  std::string message;
};
struct MessageCause {
  std::string text;
};

using StoreLayer = std::variant<MessageCause, SqliteCause, ApiCause, JsonCause, TimeCause, IoCause,
                                UnlockError, RestoreError, SplitAside, DamagedFirstPage,
                                KeychainUnreadable, MigrationFailed, OpenElsewhere>;

class StoreError {
 public:
  explicit StoreError(StoreLayer root) { layers_.push_back(std::move(root)); }

  static StoreError message(std::string text) { return StoreError(MessageCause{std::move(text)}); }
  static StoreError sqlite(int code, std::string message) {
    return StoreError(SqliteCause{code, std::move(message)});
  }
  static StoreError io(std::error_code code, std::string message) {
    return StoreError(IoCause{code, std::move(message)});
  }
  static StoreError api(std::string message) { return StoreError(ApiCause{std::move(message)}); }
  // A stored JSON text that the strict reader refused.
  static StoreError decoding(const JsonReadError& error);
  // A stored time text that does not parse.
  static StoreError time(std::string message) { return StoreError(TimeCause{std::move(message)}); }

  // Puts `context` over the chain.
  StoreError wrap(StoreLayer context) && {
    layers_.insert(layers_.begin(), std::move(context));
    return std::move(*this);
  }
  StoreError wrap(std::string context) && {
    return std::move(*this).wrap(MessageCause{std::move(context)});
  }

  // The first layer of type T, outermost first, or null.
  template <class T>
  const T* find() const {
    for (const auto& layer : layers_) {
      if (const T* found = std::get_if<T>(&layer)) return found;
    }
    return nullptr;
  }

  const std::vector<StoreLayer>& layers() const { return layers_; }
  // The outermost layer's text: what the user sees.
  std::string headline() const;
  // Every layer's text, joined by ": ".
  std::string full_text() const;
  // The short stable code for reports and the unlock screen.
  std::string code() const;

 private:
  std::vector<StoreLayer> layers_;
};

std::string layer_text(const StoreLayer& layer);

// Whether the failure is one of damaged stored data (codes sqlite, corrupt,
// timestamp, constraint and the four decode_ codes).
bool is_damaged_data_error(const StoreError& error);

// Whether the unlock screen offers a fresh database after this failure.
bool start_fresh_offered(const StoreError& error);

}  // namespace qm::store
