/*
 * Drives read_update_key and check_signature with real minisign output and with damaged copies of
 * it. The suite makes two key pairs once, in one temporary folder; the tests sign bytes there and
 * hand bytes, signature text and a parsed key to the checker. Both signature kinds must pass,
 * while every row of the flaw table must end in the same refusal text.
 */
#include "updates/signature.h"

#include <gtest/gtest.h>

#include "update_kit.h"

namespace qm::updates::signature_test {

namespace kit = qm::updates::kit;

class UpdateSignature : public ::testing::Test {
 protected:
  // The folder comes first because make_key writes both key files into it.
  static void SetUpTestSuite() {
    dir_ = new kit::TempDir;
    key_ = new kit::SigningKey(kit::make_key(dir_->path, "trusted"));
    other_ = new kit::SigningKey(kit::make_key(dir_->path, "other"));
  }
  // Deleting dir_ is what removes the folder from disk, with the keys and signed files in it.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }
  static kit::TempDir* dir_;
  static kit::SigningKey* key_;
  static kit::SigningKey* other_;
};
kit::TempDir* UpdateSignature::dir_ = nullptr;
kit::SigningKey* UpdateSignature::key_ = nullptr;
kit::SigningKey* UpdateSignature::other_ = nullptr;

// Flips one bit of the byte at `at` (counted from the end when negative).
std::string flipped(std::string text, long at) {
  // A negative `at` wraps in the unsigned sum and lands back in range: size 4096 with -1 gives
  // index 4095. Nothing checks the index, so the text must reach that far.
  const size_t i = at < 0 ? text.size() + at : static_cast<size_t>(at);
  // In base64 text the result may leave the alphabet: 'A' becomes 'E', but 'z' becomes '~'.
  text[i] = static_cast<char>(text[i] ^ 0x04);
  return text;
}

TEST_F(UpdateSignature, KeySettingIsTheBase64OfTheKeyFile) {
  // minisign writes the key id into the comment without leading zeros, so
  // the file's length, and the setting's, vary from key to key.
  const size_t file_size = kit::read_file(key_->public_file).size();
  // Padded base64 takes 4 characters for every 3 bytes begun: a 113-byte file gives 4 * (115 / 3)
  // = 152.
  EXPECT_EQ(key_->setting.size(), 4 * ((file_size + 2) / 3));
  EXPECT_EQ(key_->setting.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_TRUE(read_update_key(key_->setting).ok());
  // Rows built with update_key_setting are well-formed base64, so their refusal must come from the
  // decoded text. The cut at 100 characters keeps a multiple of 4, so its length alone doesn't
  // spoil the base64.
  const struct {
    const char* name;
    std::string setting;
  } bad[] = {
      {"empty", ""},
      {"not base64", std::string(152, '!')},
      {"cut short", key_->setting.substr(0, 100)},
      {"one line only", update_key_setting("untrusted comment: x\n")},
      {"a secret key's line",
       update_key_setting(
           "untrusted comment: x\nRWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n")},
      {"no comment",
       update_key_setting("RWS/rr+X5eQO732qE07O9suwpki3sFhswCtIAFuQvlued1n+yzi5ljwK\n"
                          "RWS/rr+X5eQO732qE07O9suwpki3sFhswCtIAFuQvlued1n+yzi5ljwK\n")},
      {"huge", std::string(1 << 20, 'A')},
  };
  for (const auto& c : bad) EXPECT_FALSE(read_update_key(c.setting).ok()) << c.name;
}

TEST_F(UpdateSignature, BothKindsOfSignatureAreAccepted) {
  const std::string bytes = "the bundle's bytes\n";
  for (bool legacy : {false, true}) {
    const std::string sig = kit::sign(*key_, dir_->path, bytes, legacy);
    EXPECT_TRUE(check_signature(key_->key, bytes, sig).ok()) << legacy;
  }
}

TEST_F(UpdateSignature, EveryFlawIsRefusedWithTheOneSentence) {
  const std::string bytes(4096, 'b');
  const std::string sig = kit::sign(*key_, dir_->path, bytes);
  const std::string legacy = kit::sign(*key_, dir_->path, bytes, true);
  // Only text ended by a newline counts as a line, so "a\nb" yields just "a"; join restores a text
  // that ends in a newline.
  const auto lines_of = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(s.substr(start, nl - start));
    return out;
  };
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  auto lines = lines_of(sig);
  ASSERT_EQ(lines.size(), 4u);
  auto changed_comment = lines;
  changed_comment[2] = "trusted comment: version 9.9.9";
  auto swapped_global = lines;
  // Both signatures share the key and the trusted comment, so the global signature is sound by
  // itself but covers a different signature.
  swapped_global[3] = lines_of(legacy)[3];
  auto legacy_word_on_prehashed = lines;
  {
    // "ED" turned to "Ed": the same signature then claims to cover the bytes themselves.
    std::string raw = lines[1];
    // 'U' is 20 (010100) and 'W' is 22 (010110) in base64, so only the second decoded byte
    // changes, from 0x44 to 0x64.
    raw[1] = 'W';  // "RUS..." (ED) -> "RWS..." (Ed)
    legacy_word_on_prehashed[1] = raw;
  }
  const struct {
    const char* name;
    std::string bytes;
    std::string signature;
    const UpdateKey* key;
  } cases[] = {
      {"a byte of the bundle flipped", flipped(bytes, 100), sig, &key_->key},
      {"the last byte of the bundle flipped", flipped(bytes, -1), sig, &key_->key},
      {"a byte of the signature flipped", bytes,
       join({lines[0], flipped(lines[1], 40), lines[2], lines[3]}), &key_->key},
      {"the trusted comment changed", bytes, join(changed_comment), &key_->key},
      {"another signature's global signature", bytes, join(swapped_global), &key_->key},
      {"the algorithm word changed", bytes, join(legacy_word_on_prehashed), &key_->key},
      {"signed by another key", bytes, kit::sign(*other_, dir_->path, bytes), &key_->key},
      {"checked against another key", bytes, sig, &other_->key},
      {"empty", bytes, "", &key_->key},
      {"three lines", bytes, join({lines[0], lines[1], lines[2]}), &key_->key},
      {"five lines", bytes, join({lines[0], lines[1], lines[2], lines[3], lines[3]}), &key_->key},
      {"no untrusted comment", bytes, join({"comment", lines[1], lines[2], lines[3]}), &key_->key},
      {"no trusted comment", bytes, join({lines[0], lines[1], "comment", lines[3]}), &key_->key},
      {"base64 with a space", bytes, join({lines[0], " " + lines[1], lines[2], lines[3]}),
       &key_->key},
      {"huge", bytes, std::string(1 << 20, 'A'), &key_->key},
  };
  for (const auto& c : cases) {
    auto checked = check_signature(*c.key, c.bytes, c.signature);
    // Fatal, so error() is read only from a refusal; a wrong sentence below still lets the later
    // rows run.
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), kSignatureRefused) << c.name;
  }
}

}  // namespace qm::updates::signature_test
