/*
 * Turns store errors into sentences for the user, into short codes for the program, and into
 * yes-or-no answers about what to do next. A StoreError holds a list of layers: the front one
 * gives the headline, all of them joined give the full text, and the code comes from certain kinds
 * of layer first and then from the first layer that has one. The two tests at the end compare
 * those code strings, so renaming a code here without changing them too changes their answers.
 */
#include "store/store_error.h"

#include <sqlite3.h>

namespace qm::store {

std::string_view unlock_error_message(UnlockError error) {
  switch (error) {
    case UnlockError::kKeyMissing:
      return "Quenmoor can't unlock your chats: its key is missing from this computer's keychain";
    case UnlockError::kWrongKey:
      return "Quenmoor can't unlock your chats: the key in this computer's keychain doesn't open "
             "them";
  }
  return "";
}

// Any value but kKeyMissing comes out as wrong_key, so a new kind of unlock error needs its own
// case here.
std::string_view unlock_error_json(UnlockError error) {
  return error == UnlockError::kKeyMissing ? "key_missing" : "wrong_key";
}

// Only kNotAKey uses `reason`; the other kinds have fixed texts.
std::string RestoreError::message() const {
  switch (kind) {
    case Kind::kNotAKey:
      return std::string(keys::recovery_key_error_message(reason));
    case Kind::kWrongKey:
      return "That recovery key doesn't unlock the chats on this computer. Check that it is the "
             "key you saved from this "
             "Quenmoor, not another computer's.";
    case Kind::kNothingLocked:
      return "There are no locked chats on this computer to restore.";
  }
  return "";
}

// Names each file with the folder it is in now, then the folder they all belong in, and last, in
// brackets, the entries of `stuck`. Semicolons go between entries only, so a single file has none.
std::string SplitAside::message() const {
  std::string text =
      "Quenmoor couldn't move your chats database aside, and couldn't put every file back, so its "
      "files are now in two "
      "folders: ";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += "; ";
    text += files[i].first + " is in " + files[i].second.string();
  }
  text += ". Quit Quenmoor, move them all back into " + home.string() + ", then open it again. (";
  for (size_t i = 0; i < stuck.size(); ++i) {
    if (i > 0) text += "; ";
    text += stuck[i];
  }
  return text + ")";
}

// std::visit needs an overload for each kind of layer, so a kind added to StoreLayer must get its
// text here before this compiles.
std::string layer_text(const StoreLayer& layer) {
  struct Visitor {
    std::string operator()(const MessageCause& c) const { return c.text; }
    std::string operator()(const SqliteCause& c) const { return c.message; }
    std::string operator()(const ApiCause& c) const { return c.message; }
    std::string operator()(const JsonCause& c) const { return c.message; }
    std::string operator()(const TimeCause& c) const { return c.message; }
    std::string operator()(const IoCause& c) const {
      // With a message, the system's text follows it, as in "couldn't open x: Permission denied";
      // without one it stands alone, with no stray colon in front.
      return c.message.empty() ? c.code.message() : c.message + ": " + c.code.message();
    }
    std::string operator()(const UnlockError& e) const {
      return std::string(unlock_error_message(e));
    }
    std::string operator()(const RestoreError& e) const { return e.message(); }
    std::string operator()(const SplitAside& e) const { return e.message(); }
    std::string operator()(const DamagedFirstPage&) const {
      return "Quenmoor's database is damaged: this computer's key opens part of it, but not its "
             "first page";
    }
    std::string operator()(const KeychainUnreadable&) const {
      return "Quenmoor couldn't read its key from the keychain";
    }
    std::string operator()(const OpenElsewhere&) const { return kOpenElsewhere; }
    std::string operator()(const MigrationFailed& m) const {
      return "database migration " + std::to_string(m.number) + " failed";
    }
  };
  return std::visit(Visitor{}, layer);
}

// Carries the reader's kind over, so that code() can later tell data, eof and syntax apart. kIo is
// not set on this path.
StoreError StoreError::decoding(const JsonReadError& error) {
  JsonCause::Kind kind = JsonCause::Kind::kSyntax;
  switch (error.kind) {
    case JsonReadError::Kind::data:
      kind = JsonCause::Kind::kData;
      break;
    case JsonReadError::Kind::eof:
      kind = JsonCause::Kind::kEof;
      break;
    case JsonReadError::Kind::syntax:
      kind = JsonCause::Kind::kSyntax;
      break;
  }
  return StoreError(JsonCause{kind, error.message});
}

// Needs at least one layer, since front() on an empty list is undefined.
std::string StoreError::headline() const { return layer_text(layers_.front()); }

// Runs from the front layer to the last, so "database migration 7 failed" before a layer reading
// "disk full" gives "database migration 7 failed: disk full".
std::string StoreError::full_text() const {
  std::string text;
  for (const auto& layer : layers_) {
    if (!text.empty()) text += ": ";
    text += layer_text(layer);
  }
  return text;
}

namespace {

std::string sqlite_code_text(int code) {
  // SQLite's extended codes keep the primary code in the low byte: SQLITE_IOERR_READ is 266, and
  // 266 & 0xff is 10, SQLITE_IOERR. Without the mask such codes would fall through to the default.
  switch (code & 0xff) {
    case SQLITE_PERM:
      return "permission_denied";
    case SQLITE_BUSY:
      return "busy";
    case SQLITE_LOCKED:
      return "locked";
    case SQLITE_NOMEM:
      return "out_of_memory";
    case SQLITE_READONLY:
      return "read_only";
    case SQLITE_IOERR:
      return "io";
    case SQLITE_CORRUPT:
      return "corrupt";
    case SQLITE_FULL:
      return "disk_full";
    case SQLITE_CANTOPEN:
      return "cannot_open";
    case SQLITE_CONSTRAINT:
      return "constraint";
    case SQLITE_NOTADB:
      return "not_a_database";
    default:
      return "sqlite";
  }
}

// Comparing with std::errc tests for an equivalent condition, not the raw number, so codes of the
// system category match as well as generic ones.
std::string io_code_text(const std::error_code& code) {
  if (code == std::errc::no_such_file_or_directory) return "not_found";
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    return "permission_denied";
  if (code == std::errc::no_space_on_device) return "disk_full";
  return "io";
}

}  // namespace

// These four kinds are asked for before the layers are walked, so a SQLite or file error in the
// same list doesn't hide them. Their order settles which wins if several are present.
std::string StoreError::code() const {
  if (find<KeychainUnreadable>()) return "keychain";
  if (find<DamagedFirstPage>()) return "corrupt";
  if (find<SplitAside>()) return "split_aside";
  if (find<OpenElsewhere>()) return "already_open";
  // The first layer with a code decides. Message, unlock, restore and migration layers have none
  // and are passed over, so an error made only of those is "other".
  for (const auto& layer : layers_) {
    if (const auto* c = std::get_if<SqliteCause>(&layer)) return sqlite_code_text(c->code);
    if (std::holds_alternative<ApiCause>(layer)) return "sqlite_api";
    if (const auto* c = std::get_if<JsonCause>(&layer)) {
      switch (c->kind) {
        case JsonCause::Kind::kData:
          return "decode_data";
        case JsonCause::Kind::kIo:
          return "decode_io";
        case JsonCause::Kind::kEof:
          return "decode_eof";
        case JsonCause::Kind::kSyntax:
          return "decode_syntax";
      }
    }
    if (std::holds_alternative<TimeCause>(layer)) return "timestamp";
    if (const auto* c = std::get_if<IoCause>(&layer)) return io_code_text(c->code);
  }
  return "other";
}

// Takes codes that speak of the content, and the catch-all "sqlite", but not those about access or
// space, such as busy, io or disk_full.
bool is_damaged_data_error(const StoreError& error) {
  const std::string code = error.code();
  return code == "sqlite" || code == "corrupt" || code == "timestamp" || code == "constraint" ||
         code == "decode_data" || code == "decode_io" || code == "decode_eof" ||
         code == "decode_syntax";
}

bool start_fresh_offered(const StoreError& error) {
  // Asked first because code() has no code for an unlock error: alone it gives "other", which the
  // last list doesn't hold.
  if (error.find<UnlockError>()) return true;
  const std::string code = error.code();
  // After a failed migration the test is turned round: all codes count except these, which tell of
  // the surroundings and not of the data. So "other" is offered a fresh start here, but not below.
  if (error.find<MigrationFailed>()) {
    return code != "busy" && code != "locked" && code != "disk_full" && code != "read_only" &&
           code != "out_of_memory" && code != "permission_denied";
  }
  // Unlike is_damaged_data_error, this takes not_a_database and leaves out decode_io.
  return code == "sqlite" || code == "corrupt" || code == "timestamp" || code == "constraint" ||
         code == "decode_eof" || code == "decode_data" || code == "decode_syntax" ||
         code == "not_a_database";
}

}  // namespace qm::store
