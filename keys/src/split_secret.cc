/*
 * Stores secrets that are too long for one keychain entry by cutting them into parts. The main
 * entry then reads "qm-parts:N:" followed by the first part, and parts 1 to N-1 sit under the
 * account name with "#1", "#2" and so on; other secrets are stored as they are. Writing puts the
 * numbered parts down before the main entry and clears leftover parts last, and writers and
 * deleters of one secret take turns on its mutex. Reading starts at the main entry and follows its
 * count.
 */
#include "keys/split_secret.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "base/unicode.h"

namespace qm::keys {
namespace {

// One mutex per (service, account), so that two writers of one secret in
// this process cannot interleave their parts.
std::mutex& writer_mutex(std::string_view service, std::string_view account) {
  static std::mutex table_mutex;
  // The table is never destroyed and its slots are never removed, so a returned reference stays
  // valid, even during static destruction at exit.
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard lock(table_mutex);
  // The null byte keeps ("a", "bc") and ("ab", "c") apart.
  std::string key = std::string(service) + '\0' + std::string(account);
  auto& slot = (*table)[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool parse_count(std::string_view text, uint64_t* out) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Refuses an overflow before it happens: after 1844674407370955161 a last digit of 5 still
    // fits in 64 bits, and 6 doesn't.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// The caller must hold the writer mutex. It isn't recursive, so functions that already hold it
// call this helper and not split_secret_delete_parts. Parts are numbered without gaps, so the
// first index with no entry ends the walk.
Result<void, KeyError> delete_parts_locked(Keychain& keychain, std::string_view service,
                                           std::string_view account, uint64_t first_index) {
  for (uint64_t i = first_index;; ++i) {
    auto removed = keychain.remove(service, part_entry_name(account, i));
    if (!removed.ok()) return Err(std::move(removed).error());
    if (!*removed) return {};
  }
}

}  // namespace

std::string part_entry_name(std::string_view account, uint64_t index) {
  return std::string(account) + "#" + std::to_string(index);
}

std::vector<std::string> split_into_parts(std::string_view text) {
  // Starting with one part gives even an empty secret a parts[0], which split_secret_set reads.
  std::vector<std::string> parts(1);
  size_t units = 14;  // the marker, up to four digits and the colon
  for (size_t i = 0; i < text.size();) {
    // Parts are weighed as the keychain weighs an entry, and a character is
    // never cut in two; a bad subpart is one unit, as every reader counts it.
    size_t after = i;
    const size_t weight = unicode::next(text, after) >= 0x10000 ? 2 : 1;
    const size_t len = after - i;
    // With 1281 one-unit characters, the 14 units kept for the header leave room for 1266, and the
    // other 15 start a new part. Later parts have no header, so they count from 0.
    if (units + weight > kEntryLimitUtf16) {
      parts.emplace_back();
      units = 0;
    }
    parts.back().append(text.substr(i, len));
    units += weight;
    i += len;
  }
  return parts;
}

Result<std::optional<std::string>, KeyError> split_secret_get(Keychain& keychain,
                                                              std::string_view service,
                                                              std::string_view account) {
  auto main = keychain.get(service, account);
  if (!main.ok()) return Err(std::move(main).error());
  if (!main->has_value()) return std::optional<std::string>();
  std::string& text = **main;
  if (text.size() < kPartsMarker.size() ||
      text.compare(0, kPartsMarker.size(), kPartsMarker) != 0) {
    return std::optional<std::string>(std::move(text));
  }
  const std::string_view rest = std::string_view(text).substr(kPartsMarker.size());
  const size_t colon = rest.find(':');
  uint64_t count = 0;
  if (colon == std::string_view::npos || !parse_count(rest.substr(0, colon), &count)) {
    return Err(KeyError("the keychain entry for " + std::string(account) + " is malformed"));
  }
  std::string secret(rest.substr(colon + 1));
  // The main entry counts as part 0, so counts of 0 and 1 both read nothing more.
  for (uint64_t i = 1; i < count; ++i) {
    auto part = keychain.get(service, part_entry_name(account, i));
    if (!part.ok()) return Err(std::move(part).error());
    if (!part->has_value()) {
      std::fprintf(stderr,
                   "{\"level\":\"warn\",\"target\":\"tolvane_keys::split\",\"message\":\"a part of "
                   "a split keychain "
                   "secret is missing\",\"index\":%llu,\"count\":%llu}\n",
                   static_cast<unsigned long long>(i), static_cast<unsigned long long>(count));
      // A secret with a hole in it would look like a valid one, so the whole secret is reported as
      // absent.
      return std::optional<std::string>();
    }
    secret += **part;
  }
  return std::optional<std::string>(std::move(secret));
}

Result<void, KeyError> split_secret_set(Keychain& keychain, std::string_view service,
                                        std::string_view account, std::string_view secret) {
  std::lock_guard lock(writer_mutex(service, account));
  // A short secret that begins with the marker must take the split path too. Stored as it is, it
  // would be read back as a header.
  const bool marked = secret.substr(0, kPartsMarker.size()) == kPartsMarker;
  if (unicode::utf16_length(secret) <= kEntryLimitUtf16 && !marked) {
    QM_TRY_VOID(keychain.set(service, account, secret));
    return delete_parts_locked(keychain, service, account, 1);
  }
  const std::vector<std::string> parts = split_into_parts(secret);
  for (size_t i = 1; i < parts.size(); ++i)
    QM_TRY_VOID(keychain.set(service, part_entry_name(account, i), parts[i]));
  const std::string main =
      std::string(kPartsMarker) + std::to_string(parts.size()) + ":" + parts[0];
  // Comes after the numbered parts, so that a failure among them returns before the main entry has
  // changed.
  QM_TRY_VOID(keychain.set(service, account, main));
  return delete_parts_locked(keychain, service, account, parts.size());
}

Result<void, KeyError> split_secret_delete_parts(Keychain& keychain, std::string_view service,
                                                 std::string_view account, uint64_t first_index) {
  std::lock_guard lock(writer_mutex(service, account));
  return delete_parts_locked(keychain, service, account, first_index);
}

Result<void, KeyError> split_secret_delete(Keychain& keychain, std::string_view service,
                                           std::string_view account) {
  std::lock_guard lock(writer_mutex(service, account));
  // The main entry goes first: if clearing the parts then fails, the secret already reads as
  // absent. A main entry that wasn't there is no error, and leftover parts are still cleared.
  auto removed = keychain.remove(service, account);
  if (!removed.ok()) return Err(std::move(removed).error());
  return delete_parts_locked(keychain, service, account, 1);
}

namespace {

class SharedSecretStore final : public SecretStore {
 public:
  SharedSecretStore(std::shared_ptr<Keychain> keychain, std::string service)
      : keychain_(std::move(keychain)), store_(*keychain_, std::move(service)) {}
  Result<std::optional<std::string>, KeyError> get(std::string_view account) override {
    return store_.get(account);
  }
  Result<void, KeyError> set(std::string_view account, std::string_view secret) override {
    return store_.set(account, secret);
  }
  Result<void, KeyError> remove(std::string_view account) override {
    return store_.remove(account);
  }

 private:
  // Must stay above store_, which is built on *keychain_: members are initialised in this order
  // and destroyed in reverse.
  std::shared_ptr<Keychain> keychain_;
  KeychainSecretStore store_;
};

}  // namespace

std::shared_ptr<SecretStore> shared_secret_store(std::shared_ptr<Keychain> keychain,
                                                 std::string service) {
  return std::make_shared<SharedSecretStore>(std::move(keychain), std::move(service));
}

}  // namespace qm::keys
