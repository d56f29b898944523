/*
 * Tests recovery keys, install key storage, key derivation, sealing and split secrets. Keys come
 * from key_of, so each run works on the same bytes. MemoryKeychain supplies the failures and lost
 * writes that reach the error paths, while SplitSecretTest runs its cases on libsecret as well
 * when the environment asks for it. The split secret tests look at the raw entries as well as the
 * value read back, because a stale or misplaced part wouldn't show in the value.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/unicode.h"
#include "keys/install_key.h"
#include "keys/recovery_key.h"
#include "keys/split_secret.h"

namespace qm::keys {
namespace {

// Gives 32 consecutive byte values starting at seed * 7, wrapped to a byte: seed 1 starts at 7,
// and seed 200 at 1400 mod 256, which is 120.
InstallKey key_of(uint8_t seed) {
  InstallKey key;
  for (size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(seed * 7 + i);
  return key;
}

TEST(RecoveryKey, RoundTripsInItsExactTextForm) {
  for (uint8_t seed : {0, 1, 200}) {
    const std::string text = recovery_key_encode(key_of(seed)).str();
    // "QM1" plus 14 groups of a hyphen and four symbols: 3 + 14 * 5 = 73. The hyphens therefore
    // stand at 3, 8 and so on up to 68.
    ASSERT_EQ(text.size(), 73u);
    EXPECT_EQ(text.substr(0, 4), "QM1-");
    for (size_t i = 3; i < text.size(); i += 5) EXPECT_EQ(text[i], '-') << text;
    auto back = recovery_key_decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == key_of(seed));
  }
}

TEST(RecoveryKey, AcceptsWhatPeopleTypeAndRefusesTheRest) {
  const std::string text = recovery_key_encode(key_of(3)).str();
  std::string lower, spaced, bare;
  for (char c : text) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    spaced.push_back(c == '-' ? ' ' : c);
    if (c != '-') bare.push_back(c);
  }
  // The last two add a trailing newline and a leading no-break space, as pasted text may have.
  for (const std::string& typed :
       {lower, spaced, bare, spaced + "\n", std::string("\xc2\xa0") + bare}) {
    auto back = recovery_key_decode(typed);
    ASSERT_TRUE(back.ok()) << typed;
    EXPECT_TRUE(*back == key_of(3));
  }
  // O for 0 and I or L for 1.
  std::string confusable = bare;
  // Starts after "QM1", because the version digit is compared exactly and has no look-alikes. The
  // lower-case l also checks that case is folded before look-alikes are mapped.
  for (size_t i = 3; i < confusable.size(); ++i) {
    if (confusable[i] == '0') confusable[i] = 'O';
    if (confusable[i] == '1') confusable[i] = (i % 2) ? 'I' : 'l';
  }
  EXPECT_TRUE(recovery_key_decode(confusable).ok());

  struct Case {
    std::string text;
    RecoveryKeyError error;
  };
  std::string with_u = bare;
  // U is refused as a symbol before the checksum is looked at, so this is a format error and not a
  // typo.
  with_u[10] = 'U';
  std::string typo = bare;
  // Picks a letter that differs from the one there. Both are valid symbols, so only the checksum
  // can notice the change.
  typo[20] = typo[20] == 'A' ? 'B' : 'A';
  const std::vector<Case> cases = {
      {"", RecoveryKeyError::kFormat},
      {"- - -", RecoveryKeyError::kFormat},
      {"QM", RecoveryKeyError::kFormat},
      {"QM2" + bare.substr(3), RecoveryKeyError::kNewer},
      {"QM0" + bare.substr(3), RecoveryKeyError::kNewer},
      {"QMX" + bare.substr(3), RecoveryKeyError::kFormat},
      {bare.substr(0, bare.size() - 1), RecoveryKeyError::kFormat},
      {bare + "A", RecoveryKeyError::kFormat},
      {with_u, RecoveryKeyError::kFormat},
      {typo, RecoveryKeyError::kTypo},
  };
  // The text cases cover nothing left after stripping, no version, other versions, one symbol too
  // few and one too many.
  for (const auto& c : cases) {
    auto result = recovery_key_decode(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_EQ(result.error(), c.error) << c.text;
  }
  EXPECT_EQ(
      recovery_key_error_message(RecoveryKeyError::kTypo),
      "That recovery key has a typing mistake. Check each character against your saved copy.");
}

TEST(InstallKey, ReadsLenientlyAndRefusesMalformedText) {
  MemoryKeychain keychain;
  // An empty keychain is a success without a key, not an error.
  EXPECT_FALSE(install_key_get(keychain)->has_value());
  const std::string hex = key_hex(key_of(1).span()).str();
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case and white space at either end are accepted.
  for (const std::string& stored : {hex, upper, hex + "\n", "  " + hex}) {
    ASSERT_TRUE(keychain.set(kInstallKeyService, kInstallKeyAccount, stored).ok());
    auto read = install_key_get(keychain);
    ASSERT_TRUE(read.ok() && read->has_value()) << stored;
    EXPECT_TRUE(**read == key_of(1));
  }
  std::string bad_letter = hex;
  bad_letter[5] = 'g';
  // In turn: 62 digits, 66 digits, a letter that isn't hex, and 63 digits.
  for (const std::string& stored : {hex.substr(0, 62), hex + "00", bad_letter, hex.substr(1)}) {
    ASSERT_TRUE(keychain.set(kInstallKeyService, kInstallKeyAccount, stored).ok());
    auto read = install_key_get(keychain);
    ASSERT_FALSE(read.ok()) << stored;
    EXPECT_EQ(read.error().message, "the keychain's Quenmoor key is not a 64-digit hex key");
  }
  // The failure stays on for later reads too, so this comes last. The full text shows the
  // keychain's own message behind the wrapping one.
  keychain.fail(MemoryKeychain::Op::kGet, "no D-Bus");
  auto failed = install_key_get(keychain);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(),
            "Quenmoor couldn't read its key from the keychain: no D-Bus");
}

// Create must refuse to replace an existing key, while restore may overwrite one. Both must notice
// a keychain that accepts a write and loses it.
TEST(InstallKey, CreateAndRestoreVerifyByReadingBack) {
  MemoryKeychain keychain;
  KeychainInstallKeyStore store(keychain);
  auto created = install_key_create(store);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(keychain.entries().at({kInstallKeyService, kInstallKeyAccount}),
            key_hex(created->span()).str());
  auto again = install_key_create(store);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "this computer already has a Quenmoor key");
  // The refused second create must leave the first key in place.
  EXPECT_TRUE(install_key_get(keychain)->value() == *created);

  MemoryKeychain dropping;
  // Set now reports success and stores nothing, so the errors below can only come from reading the
  // key back.
  dropping.drop_writes(true);
  KeychainInstallKeyStore dropping_store(dropping);
  EXPECT_EQ(install_key_create(dropping_store).error().message,
            "the keychain didn't keep Quenmoor's new key");
  EXPECT_EQ(install_key_restore(dropping_store, key_of(2)).error().message,
            "the keychain didn't keep the restored Quenmoor key");
  EXPECT_TRUE(install_key_restore(store, key_of(2)).ok());
  EXPECT_TRUE(install_key_get(keychain)->value() == key_of(2));
}

TEST(Derivation, KeysAreFixedDistinctAndLiteralIsRaw) {
  const InstallKey zero;
  EXPECT_EQ(sqlcipher_key_literal(zero.span()).str(), "x'" + std::string(64, '0') + "'");
  const DatabaseKey db = events_db_key(key_of(1));
  // Derivation must give the same key on each call, or data written under it could not be opened
  // again.
  EXPECT_TRUE(db == events_db_key(key_of(1)));
  EXPECT_FALSE(db == events_db_key(key_of(2)));
  const MemoryKey memory = MemoryKey::derive(key_of(1));
  EXPECT_EQ(memory.id_hex().size(), 32u);
  EXPECT_NE(memory.id_hex(), MemoryKey::derive(key_of(2)).id_hex());
  // 32 hex digits are 16 bytes. The id must not be the start of the database key, since that would
  // give away half of it.
  EXPECT_NE(memory.id_hex(), key_hex(db.span()).str().substr(0, 32));
}

TEST(MemoryKey, SealsAndOpensAndTellsOtherKeysFromDamage) {
  const MemoryKey key = MemoryKey::derive(key_of(1));
  const std::vector<uint8_t> context = {'p', '1'};
  const std::vector<uint8_t> plain = {1, 2, 3};
  auto sealed = key.seal(plain, context);
  ASSERT_TRUE(sealed.ok());
  // Sealing adds 57 bytes whatever the length, so an empty text seals to exactly 57 and anything
  // shorter is unreadable.
  EXPECT_EQ(sealed->size(), 57u + plain.size());
  // Sealing the same text twice must not give the same bytes.
  EXPECT_NE(*sealed, *key.seal(plain, context));
  EXPECT_EQ(*key.open(*sealed, context), plain);
  auto empty = key.seal({}, context);
  ASSERT_EQ(empty->size(), 57u);
  EXPECT_TRUE(key.open(*empty, context)->empty());
  EXPECT_EQ(key.open(std::vector<uint8_t>(empty->begin(), empty->end() - 1), context).error(),
            MemoryOpenError::kUnreadable);
  // The context isn't part of the plain text, but opening needs the same one that sealing used.
  EXPECT_EQ(key.open(*sealed, std::vector<uint8_t>{'p', '2'}).error(),
            MemoryOpenError::kUnreadable);
  // Flipping one bit at the start, further in or at the very end must make the text unreadable.
  for (size_t at : {size_t{0}, size_t{20}, sealed->size() - 1}) {
    auto changed = *sealed;
    changed[at] ^= 1;
    EXPECT_EQ(key.open(changed, context).error(), MemoryOpenError::kUnreadable) << at;
  }
  // Byte 5 takes part in telling which key sealed the text, so a change there reads as another key
  // and not as damage.
  auto other_id = *sealed;
  other_id[5] ^= 1;
  EXPECT_EQ(key.open(other_id, context).error(), MemoryOpenError::kOtherKey);
  EXPECT_EQ(MemoryKey::derive(key_of(2)).open(*sealed, context).error(),
            MemoryOpenError::kOtherKey);
}

// ---- split secrets, on every back end ----

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Runs each test once per back end, chosen by the parameter. Tests may use accounts "a" and "b",
// which are cleared afterwards.
class SplitSecretTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "libsecret") {
      if (std::getenv("QM_LIBSECRET_TEST") == nullptr) {
        // The skip leaves keychain_ null. TearDown still runs after it, hence the null check
        // there.
        GTEST_SKIP() << "runs under dbus-run-session (keys.libsecret)";
      }
      keychain_ = std::make_unique<LibsecretKeychain>();
    } else {
      keychain_ = std::make_unique<MemoryKeychain>();
    }
    // Entries in a real keyring outlive the process, so each test has a service of its own.
    // Parameterised names contain a slash, as in "Name/0", which becomes a dot.
    service_ = "tolvane-app.test." +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (auto& c : service_) {
      if (c == '/') c = '.';
    }
  }
  void TearDown() override {
    if (!keychain_) return;
    for (const char* account : {"a", "b"}) (void)split_secret_delete(*keychain_, service_, account);
  }
  // Reads one entry as it is stored, without joining parts.
  std::optional<std::string> raw(const std::string& account) {
    return keychain_->get(service_, account).value();
  }

  std::unique_ptr<Keychain> keychain_;
  std::string service_;
};

TEST_P(SplitSecretTest, StoresWholeOrSplitAndReadsBack) {
  // parts includes the main entry. first_units is the length of the first part without its header,
  // and 0 leaves it unchecked.
  struct Case {
    std::string secret;
    size_t parts;
    size_t first_units;
  };
  const std::vector<Case> cases = {
      {"", 1, 0},
      {std::string(1280, 'a'), 1, 1280},
      {std::string(1281, 'b'), 2, 1266},
      {repeat("\xf0\x9f\x98\x80", 700), 2, 1266},  // 700 characters of 2 units each
      {std::string(1265, 'c') + "\xf0\x9f\x98\x80" + std::string(15, 'd'), 2, 1265},
      {"qm-parts:looks like a marker", 1, 0},
  };
  // The 700 emoji are 1400 units, and 633 of them fill the first part's 1266 exactly. In the case
  // after it, 14 + 1265 units leave room for one more, so the two-unit emoji moves whole to the
  // second part.
  for (const auto& c : cases) {
    ASSERT_TRUE(split_secret_set(*keychain_, service_, "a", c.secret).ok());
    auto back = split_secret_get(*keychain_, service_, "a");
    ASSERT_TRUE(back.ok() && back->has_value());
    EXPECT_EQ(**back, c.secret);
    const std::string main = raw("a").value();
    if (c.parts == 1 && c.secret.substr(0, 9) != "qm-parts:") {
      EXPECT_EQ(main, c.secret);
    } else {
      // 11 is the 9-character marker, a one-digit count and the colon, so these cases must stay
      // below ten parts.
      EXPECT_EQ(main.substr(0, 11), "qm-parts:" + std::to_string(c.parts) + ":");
      if (c.first_units > 0) {
        EXPECT_EQ(unicode::utf16_length(main.substr(11)), c.first_units);
      }
    }
    // The cases share one account, so this also shows that parts of an earlier, longer value are
    // gone.
    EXPECT_EQ(raw(part_entry_name("a", c.parts)).has_value(), false);
  }
}

TEST_P(SplitSecretTest, ShorterValuesRemoveStaleParts) {
  // 3845 units make four parts of 1266, 1280, 1280 and 19, so the last one is a#3.
  ASSERT_TRUE(split_secret_set(*keychain_, service_, "a", std::string(1280 * 3 + 5, 'x')).ok());
  EXPECT_TRUE(raw("a#3").has_value());
  // 1300 units need only a#1, so a#2 and a#3 must go.
  ASSERT_TRUE(split_secret_set(*keychain_, service_, "a", std::string(1300, 'y')).ok());
  EXPECT_TRUE(raw("a#1").has_value());
  EXPECT_FALSE(raw("a#2").has_value());
  EXPECT_FALSE(raw("a#3").has_value());
  ASSERT_TRUE(split_secret_set(*keychain_, service_, "a", "short").ok());
  EXPECT_FALSE(raw("a#1").has_value());
  ASSERT_TRUE(split_secret_delete(*keychain_, service_, "a").ok());
  EXPECT_FALSE(split_secret_get(*keychain_, service_, "a")->has_value());
  // Deleting an account that was never stored succeeds.
  EXPECT_TRUE(split_secret_delete(*keychain_, service_, "never").ok());
}

TEST_P(SplitSecretTest, ReadsHeadersStrictlyAndMissingPartsAsAbsent) {
  auto put = [&](const std::string& account, const std::string& text) {
    ASSERT_TRUE(keychain_->set(service_, account, text).ok());
  };
  // A leading plus is accepted in the count.
  put("a", "qm-parts:+2:ab");
  put("a#1", "cd");
  EXPECT_EQ(split_secret_get(*keychain_, service_, "a")->value(), "abcd");
  put("a", "qm-parts:1:abc");
  EXPECT_EQ(split_secret_get(*keychain_, service_, "a")->value(), "abc");
  put("a", "qm-parts:0:abc");
  EXPECT_EQ(split_secret_get(*keychain_, service_, "a")->value(), "abc");
  // Shorter than the marker, so it is an ordinary secret.
  put("a", "qm-part");
  EXPECT_EQ(split_secret_get(*keychain_, service_, "a")->value(), "qm-part");
  // In turn: no digits, no colon twice, a plus without digits, and a count that doesn't fit in 64
  // bits.
  for (const char* bad : {"qm-parts:x:abc", "qm-parts:", "qm-parts:12", "qm-parts:+:a",
                          "qm-parts:99999999999999999999:a"}) {
    put("a", bad);
    auto read = split_secret_get(*keychain_, service_, "a");
    ASSERT_FALSE(read.ok()) << bad;
    EXPECT_EQ(read.error().message, "the keychain entry for a is malformed");
  }
  // The count promises a#1 and a#2. With a#2 gone the result must be absent, neither an error nor
  // a shortened "abcd".
  put("a", "qm-parts:3:ab");
  put("a#1", "cd");
  (void)keychain_->remove(service_, "a#2");
  auto missing = split_secret_get(*keychain_, service_, "a");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, SplitSecretTest, ::testing::Values("memory", "libsecret"));

TEST(SplitSecret, FailuresStopBeforeTheMainEntryAndEntriesKeepTheLimit) {
  MemoryKeychain keychain;
  EXPECT_FALSE(keychain.set("s", "a", std::string(1281, 'x')).ok());
  ASSERT_TRUE(split_secret_set(keychain, "s", "a", "old").ok());
  // The new value has four parts, so the sets run a#1, a#2, a#3 and then the main entry. The
  // second one fails, before the main entry's turn.
  keychain.fail_after(MemoryKeychain::Op::kSet, 2, "keychain full");
  auto failed = split_secret_set(keychain, "s", "a", std::string(1280 * 3, 'n'));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "keychain full");
  EXPECT_EQ(split_secret_get(keychain, "s", "a")->value(),
            "old");  // the main entry was not touched
}

// The splitter and the keychain weigh text by one reading, so a value with
// broken bytes is cut into parts the keychain takes, and reads back whole.
TEST(SplitSecret, BrokenBytesAreWeighedAsTheKeychainWeighsThem) {
  MemoryKeychain keychain;
  // The second literal is written in two pieces because "a" is a hex digit and would otherwise
  // join the escape. With each broken byte as one unit, the value weighs 3000 + 1400 = 4400 units
  // and needs four parts.
  const std::string secret = repeat("\xE2xx", 1000) + repeat(
                                                          "\xF0"
                                                          "a",
                                                          700);
  ASSERT_TRUE(split_secret_set(keychain, "s", "a", secret).ok());
  EXPECT_EQ(split_secret_get(keychain, "s", "a")->value(), secret);
}

// A store that owns its keychain works on after the keychain's maker has
// let go, writing split secrets of its own service only.
TEST(SplitSecret, AnOwnedStoreKeepsItsKeychainAndItsService) {
  auto keychain = std::make_shared<MemoryKeychain>();
  // Watches the keychain without keeping it alive, so that the store alone decides how long it
  // lives.
  std::weak_ptr<MemoryKeychain> watch = keychain;
  auto store = shared_secret_store(keychain, "s");
  keychain.reset();
  ASSERT_FALSE(watch.expired());
  // 2560 units, long enough to be split.
  const std::string secret(1280 * 2, 'n');
  ASSERT_TRUE(store->set("a", secret).ok());
  EXPECT_EQ(store->get("a")->value(), secret);
  {
    // The block releases this share again; otherwise the keychain would outlive the store and the
    // last check would fail.
    auto held = watch.lock();
    EXPECT_EQ(split_secret_get(*held, "s", "a")->value(), secret);
    EXPECT_FALSE(split_secret_get(*held, "other", "a")->has_value());
  }
  ASSERT_TRUE(store->remove("a").ok());
  EXPECT_FALSE(store->get("a")->has_value());
  store.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qm::keys
