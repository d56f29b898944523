/*
 * Checks the digests, key derivation, CBC and random bytes declared in crypto.h, partly against
 * published vectors and partly by comparing two routes to one result. The vector tests pass text
 * or hex through small helpers and compare lower-case hex strings, so a failure prints readable
 * digests. The CBC tests pair calls that ought to agree: encrypt and decrypt, whole and cut, in
 * place and from buffer to buffer. The batch test takes its expected tags from the one-message
 * HMAC that the RFC cases pin down, so a fault there is best looked for in those cases first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlcipher-crypto/crypto.h"

namespace qm::sqlcipher_crypto {
namespace {

// Reads two digits at a time, so an odd last digit is dropped and empty text gives an empty
// vector. A pair that does not start with a hex digit makes std::stoi throw, which fails the test.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// High nibble first and lower case, because the results are compared as strings with lower-case
// constants: byte 0x0b becomes "0b".
std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A view, not a copy: the text has to outlive the span. The length comes from the string_view, so
// zero bytes inside the text count.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Runs start, feed and finish once. The buffer has room for SHA-512's 64 bytes, and the size
// hmac_finish returns cuts the hex to the digest in use, 64 digits for SHA-256 and 128 for
// SHA-512.
std::string hmac_hex(Digest digest, std::span<const uint8_t> key,
                     std::span<const uint8_t> message) {
  HmacState state = hmac_start(digest, key);
  hmac_feed(state, message);
  uint8_t out[64];
  size_t size = hmac_finish(state, out);
  return to_hex({out, size});
}

// One key and message with the tag expected under each of the two digests.
struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::string data;
  const char* sha256;
  const char* sha512;
};

// RFC 4231 test cases 1, 2, 3, 6 and 7.
TEST(Hmac, MatchesRfc4231) {
  // The 131-byte keys of cases 6 and 7 are longer than both SHA-256's 64-byte block and SHA-512's
  // 128-byte block, so under either digest the key has to be hashed before use.
  const std::vector<HmacCase> cases = {
      {"1", std::vector<uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4be9d914eeb61f1702e696c203a126854"},
      {"2", hex("4a656665"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"3", std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e6"
       "7c807b946a337bee8942674278859e13292fb"},
      {"6", std::vector<uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6"
       "a1e5295e64f73f63f0aec8b915a985d786598"},
      {"7", std::vector<uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e"
       "4de15134676fb6de0446065c97440fa8c6a58"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hmac_hex(Digest::kSha256, c.key, bytes(c.data)), c.sha256) << "case " << c.name;
    EXPECT_EQ(hmac_hex(Digest::kSha512, c.key, bytes(c.data)), c.sha512) << "case " << c.name;
  }
}

// Covers the key lengths where HMAC changes how it prepares the key, then shows that a message's
// tag does not depend on how it was cut into feeds.
TEST(Hmac, KeyLengthsAroundTheBlockAndFeedingInPieces) {
  // RFC 2104: an empty key is a block of zeros, so it equals an explicit
  // zero key one block long; a key one byte over the block is hashed first.
  std::vector<uint8_t> zeros64(64, 0);
  EXPECT_EQ(hmac_hex(Digest::kSha256, {}, {}), hmac_hex(Digest::kSha256, zeros64, {}));
  // A fixed value as well, since the comparison above would still hold if both of its sides were
  // wrong in the same way.
  EXPECT_EQ(hmac_hex(Digest::kSha1, {}, {}), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
  std::vector<uint8_t> block(128, 0x42), longer(129, 0x42);
  // 128 bytes fill SHA-512's block exactly and are used as they are, while 129 are hashed first.
  // Equal tags would mean that the extra key byte was ignored.
  EXPECT_NE(hmac_hex(Digest::kSha512, block, bytes("x")),
            hmac_hex(Digest::kSha512, longer, bytes("x")));

  HmacState whole = hmac_start(Digest::kSha512, bytes("key"));
  HmacState pieces = whole;  // a copy continues independently
  hmac_feed(whole, bytes("hello world"));
  hmac_feed(pieces, bytes("hello "));
  // An empty feed in mid-message has to leave the state as it was.
  hmac_feed(pieces, bytes(""));
  hmac_feed(pieces, bytes("world"));
  uint8_t a[64], b[64];
  ASSERT_EQ(hmac_finish(whole, a), 64u);
  ASSERT_EQ(hmac_finish(pieces, b), 64u);
  EXPECT_EQ(to_hex(a), to_hex(b));
}

// The output's length is the caller's choice, not the digest's, and the hex is twice as long.
// Taking string_view lets a password or salt carry zero bytes.
std::string pbkdf2_hex(Digest digest, std::string_view password, std::string_view salt,
                       uint32_t iterations, size_t length) {
  std::vector<uint8_t> out(length);
  pbkdf2_hmac(digest, bytes(password), bytes(salt), iterations, out);
  return to_hex(out);
}

// RFC 6070 (PBKDF2-HMAC-SHA1), without the 16777216-iteration case.
TEST(Pbkdf2, MatchesRfc6070) {
  EXPECT_EQ(pbkdf2_hex(Digest::kSha1, "password", "salt", 1, 20),
            "0c60c80f961f0e71f3a9b524af6012062fe037a6");
  EXPECT_EQ(pbkdf2_hex(Digest::kSha1, "password", "salt", 2, 20),
            "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957");
  EXPECT_EQ(pbkdf2_hex(Digest::kSha1, "password", "salt", 4096, 20),
            "4b007901b765489abead49d926f721d065a429c1");
  // 25 bytes need a second SHA-1 block: 20 bytes come from block 1 and 5 from block 2, so this
  // case also covers the block number and the cut.
  EXPECT_EQ(pbkdf2_hex(Digest::kSha1, "passwordPASSWORDpassword",
                       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25),
            "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
  // The explicit lengths keep the zero byte and what follows it; built from the bare literal, the
  // password would end at "pass".
  EXPECT_EQ(pbkdf2_hex(Digest::kSha1, std::string_view("pass\0word", 9),
                       std::string_view("sa\0lt", 5), 4096, 16),
            "56fa6aa75548099dcc37d7f03425e0c3");
}

// Ties PBKDF2 to the plain HMAC for a single iteration, then checks that a shorter output is a
// prefix of a longer one.
TEST(Pbkdf2, OneIterationIsTheFirstBlockAndLongOutputsCutTheLastBlock) {
  // Builds by hand what the first block hashes: the salt, then block number 1 as four big-endian
  // bytes. The length 4 is needed because the literal begins with zero bytes.
  std::string salted = std::string("salt") + std::string("\0\0\0\1", 4);
  std::string h = hmac_hex(Digest::kSha256, bytes("pw"), bytes(salted));
  EXPECT_EQ(pbkdf2_hex(Digest::kSha256, "pw", "salt", 1, 32), h);
  // Seven bytes are 14 hex digits, cut from inside the first block.
  EXPECT_EQ(pbkdf2_hex(Digest::kSha256, "pw", "salt", 1, 7), h.substr(0, 14));
  std::string two = pbkdf2_hex(Digest::kSha256, "pw", "salt", 3, 64);
  // 33 bytes are 66 digits: the whole first block and one byte of the second.
  EXPECT_EQ(pbkdf2_hex(Digest::kSha256, "pw", "salt", 3, 33), two.substr(0, 66));
  // Empty password and salt are allowed.
  EXPECT_EQ(pbkdf2_hex(Digest::kSha512, "", "", 2, 64).size(), 128u);
}

// RFC 5869 test cases 1 to 3.
TEST(Hkdf, MatchesRfc5869) {
  std::vector<uint8_t> ikm(22, 0x0b);
  // 42 bytes take one whole 32-byte block and 10 bytes of the next.
  std::vector<uint8_t> okm(42);
  hkdf_sha256(ikm, hex("000102030405060708090a0b0c"), hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");

  std::vector<uint8_t> ikm2, salt2, info2;
  // The last values are 0x4f, 0xaf and 0xff, so none wraps. The 80-byte salt is longer than
  // SHA-256's 64-byte block, so it is hashed when it keys the extract step.
  for (int i = 0; i < 80; ++i) {
    ikm2.push_back(static_cast<uint8_t>(i));
    salt2.push_back(static_cast<uint8_t>(0x60 + i));
    info2.push_back(static_cast<uint8_t>(0xb0 + i));
  }
  // 82 bytes are 32 + 32 + 18, so the counter reaches 3 and two blocks are chained into their
  // successors.
  std::vector<uint8_t> okm2(82);
  hkdf_sha256(ikm2, salt2, info2, okm2);
  EXPECT_EQ(to_hex(okm2),
            "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41"
            "c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87");

  // The empty salt takes the branch that substitutes 32 zero bytes, and the empty info adds
  // nothing to each block. okm is reused because the call overwrites all 42 bytes.
  hkdf_sha256(ikm, {}, {}, okm);
  EXPECT_EQ(to_hex(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// NIST SP 800-38A F.2.5 and F.2.6 (CBC-AES256).
TEST(Cbc, MatchesSp80038a) {
  auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a"
      "52eff69f2445df4f9b17ad2b417be66c3710";
  const std::string cipher =
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e2630423"
      "1461b2eb05e2c39be9fcda6c19078c6a9d1b";
  // Four 16-byte blocks, encrypted in place; the same buffer is then decrypted back below.
  auto buffer = hex(plain);
  CbcState enc = cbc_start(key.data(), iv.data(), Direction::kEncrypt);
  ASSERT_TRUE(enc.run(buffer));
  EXPECT_EQ(to_hex(buffer), cipher);

  CbcState dec = cbc_start(key.data(), iv.data(), Direction::kDecrypt);
  // The chain carries over between calls: two halves equal one whole.
  ASSERT_TRUE(dec.run(std::span<uint8_t>(buffer.data(), 32)));
  // Its first block is XORed with the last ciphertext block of the first call. That block has been
  // overwritten with plaintext by now, so the state must have kept it.
  ASSERT_TRUE(dec.run(std::span<uint8_t>(buffer.data() + 32, 32)));
  EXPECT_EQ(to_hex(buffer), plain);

  // restart() begins a new chain with the kept key.
  auto again = hex(plain);
  enc.restart(iv.data());
  ASSERT_TRUE(enc.run(again));
  EXPECT_EQ(to_hex(again), cipher);
}

// A length that is not a multiple of 16 returns false, while an empty run succeeds.
TEST(Cbc, RefusesPartialBlocksAndLeavesTheBufferAlone) {
  std::vector<uint8_t> key(32, 1), iv(16, 2);
  CbcState enc = cbc_start(key.data(), iv.data(), Direction::kEncrypt);
  // One byte under a block and one byte over: the 17-byte case shows that the leading whole block
  // is not processed either.
  for (size_t size : {15u, 17u}) {
    std::vector<uint8_t> buffer(size, 7);
    EXPECT_FALSE(enc.run(buffer));
    EXPECT_EQ(buffer, std::vector<uint8_t>(size, 7));
  }
  std::vector<uint8_t> empty;
  EXPECT_TRUE(enc.run(empty));
  std::vector<uint8_t> page(4096, 9), copy = page;
  // enc has not been restarted since the refused and empty runs. That a fresh decryptor, starting
  // from the IV, recovers the page shows that those runs did not move the chain.
  ASSERT_TRUE(enc.run(page));
  CbcState dec = cbc_start(key.data(), iv.data(), Direction::kDecrypt);
  ASSERT_TRUE(dec.run(page));
  EXPECT_EQ(page, copy);
}

// Decryption chains by itself in stretches of a page: lengths around and
// beyond a stretch, in one call or cut at blocks inside and across stretches,
// must all give back what encryption (one call over the whole) was given.
TEST(Cbc, DecryptsEveryLengthAndCutLikeOneCall) {
  std::vector<uint8_t> key(32), iv(16);
  ASSERT_TRUE(random_bytes(key));
  ASSERT_TRUE(random_bytes(iv));
  struct Case {
    size_t size;
    // Always a multiple of 16, since each call takes whole blocks.
    size_t cut;  // where a second call takes over; 0 for one call
  };
  // The sizes sit on, one block below and one block above 4096 bytes (4080 and 4112), and go on to
  // several times that. The cuts fall one block in, on a multiple of 4096, or one block off it.
  const Case cases[] = {{16, 0},    {32, 16},     {4080, 0},   {4096, 0},    {4096, 2048},
                        {4112, 0},  {4112, 4096}, {8192, 16},  {8240, 4112}, {12288, 8192},
                        {65536, 0}, {65536, 48},  {4096, 4080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " cut at " << c.cut);
    std::vector<uint8_t> plain(c.size);
    ASSERT_TRUE(random_bytes(plain));
    std::vector<uint8_t> buffer = plain;
    CbcState enc = cbc_start(key.data(), iv.data(), Direction::kEncrypt);
    ASSERT_TRUE(enc.run(buffer));
    // Without this, a run that did nothing in either direction would pass the round trip.
    ASSERT_NE(buffer, plain);
    CbcState dec = cbc_start(key.data(), iv.data(), Direction::kDecrypt);
    if (c.cut == 0) {
      ASSERT_TRUE(dec.run(buffer));
    } else {
      ASSERT_TRUE(dec.run(std::span<uint8_t>(buffer.data(), c.cut)));
      ASSERT_TRUE(dec.run(std::span<uint8_t>(buffer.data() + c.cut, c.size - c.cut)));
    }
    EXPECT_EQ(buffer, plain);
    // A restart begins again from the IV, whatever chain the calls left.
    std::vector<uint8_t> again = plain;
    enc.restart(iv.data());
    ASSERT_TRUE(enc.run(again));
    dec.restart(iv.data());
    ASSERT_TRUE(dec.run(again));
    EXPECT_EQ(again, plain);
  }
}

// A run from one buffer into another gives what a run in place gives, in
// both directions and across calls (the chain carries over), and leaves its
// input as it was; buffers that overlap or differ in length are refused
// with the output untouched.
TEST(Cbc, RunsApartLikeInPlace) {
  std::vector<uint8_t> key(32), iv(16);
  ASSERT_TRUE(random_bytes(key));
  ASSERT_TRUE(random_bytes(iv));
  for (size_t size : {16u, 48u, 4000u, 4096u, 8192u}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> plain(size);
    ASSERT_TRUE(random_bytes(plain));
    // Random bytes serve as input for decryption too: with no padding to check, CBC accepts any
    // whole blocks.
    for (const Direction direction : {Direction::kEncrypt, Direction::kDecrypt}) {
      CbcState in_place = cbc_start(key.data(), iv.data(), direction);
      CbcState apart = cbc_start(key.data(), iv.data(), direction);
      std::vector<uint8_t> expected = plain;
      ASSERT_TRUE(in_place.run(expected));
      const std::vector<uint8_t> input = plain;
      // A fill that differs from a cleared buffer, so output left unwritten shows up in the
      // comparison.
      std::vector<uint8_t> out(size, 0x5a);
      // Rounds half the size down to whole blocks: 48 gives 16 and 4000 gives 2000. For 16 it
      // gives 0, so the first call is empty and the second does all the work.
      const size_t cut = size / 32 * 16;  // a second call takes over here
      ASSERT_TRUE(apart.run(std::span<const uint8_t>(input.data(), cut),
                            std::span<uint8_t>(out.data(), cut)));
      ASSERT_TRUE(apart.run(std::span<const uint8_t>(input.data() + cut, size - cut),
                            std::span<uint8_t>(out.data() + cut, size - cut)));
      EXPECT_EQ(out, expected);
      // The in-place run worked on its own copy, so this compares the separate input with bytes
      // that no run was given to write.
      EXPECT_EQ(input, plain);
    }
  }
  CbcState dec = cbc_start(key.data(), iv.data(), Direction::kDecrypt);
  // Distinct fills, with copies taken first, so that one comparison after all the refusals shows
  // whether any of them wrote something.
  std::vector<uint8_t> buffer(64, 3), out(64, 9);
  const std::vector<uint8_t> buffer_before = buffer, out_before = out;
  EXPECT_FALSE(dec.run(std::span<const uint8_t>(buffer.data(), 48),
                       std::span<uint8_t>(out.data(), 32)));  // lengths differ
  EXPECT_FALSE(dec.run(std::span<const uint8_t>(buffer.data(), 32),
                       std::span<uint8_t>(buffer.data() + 16, 32)));  // overlap
  // The overlap is tried with the output starting after the input and, here, before it.
  EXPECT_FALSE(dec.run(std::span<const uint8_t>(buffer.data() + 16, 32),
                       std::span<uint8_t>(buffer.data(), 32)));  // overlap
  EXPECT_FALSE(dec.run(std::span<const uint8_t>(buffer.data(), 33),
                       std::span<uint8_t>(out.data(), 33)));  // not whole blocks
  EXPECT_EQ(buffer, buffer_before);
  EXPECT_EQ(out, out_before);
}

// Two independent 32-byte draws match with a chance of 1 in 2^256, so equal results mean that the
// buffers were not filled with fresh bytes.
TEST(Random, FillsAndDiffers) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(random_bytes(a));
  ASSERT_TRUE(random_bytes(b));
  EXPECT_NE(to_hex(a), to_hex(b));
  EXPECT_TRUE(random_bytes({}));
}

// The batched tags are the plain HMAC's (OpenSSL's, one message at a time),
// on every path the processor has, for every length around the block edges,
// every count around the four and eight lanes, and for keys of every length.
TEST(HmacBatch, MatchesThePlainHmac) {
  std::vector<uint8_t> data(5200 * 17), suffixes(128 * 17);
  // i * 131 alone repeats every 256 bytes; adding i >> 7 shifts the pattern by one every 128
  // bytes, so a block read from the wrong place in a message changes the tag.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  for (size_t i = 0; i < suffixes.size(); ++i) suffixes[i] = static_cast<uint8_t>(i * 7 + 3);
  // No key, one shorter than SHA-512's 128-byte block, and one longer that is hashed first.
  for (size_t key_size : {0u, 32u, 200u}) {
    std::vector<uint8_t> key(key_size, 0x5a);
    const HmacState keyed = hmac_start(Digest::kSha512, key);
    // The padding needs 17 bytes after the message. With no suffix, 111 bytes fit in one last
    // block (111 + 17 = 128) and 112 need two; 127 bytes with a 128-byte suffix need three, the
    // most that padded_tail has room for.
    for (size_t data_size : {0u, 1u, 111u, 112u, 127u, 128u, 129u, 4032u, 4096u, 5200u}) {
      for (size_t suffix_size : {0u, 4u, 17u, 128u}) {
        for (size_t count : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 17u}) {
          std::vector<uint8_t> tags(64 * count), expected(64 * count);
          std::vector<HmacJob> jobs;
          for (size_t j = 0; j < count; ++j) {
            // Messages of one length at uneven addresses, each different.
            const uint8_t* message = data.data() + j * 5200 + (j % 3);
            const uint8_t* suffix = suffixes.data() + j * 7;
            // The job holds a bare pointer into tags, so tags gets its full size beforehand and is
            // later refilled in place, never resized.
            jobs.push_back({message, suffix, tags.data() + 64 * j});
            HmacState state = keyed;
            hmac_feed(state, {message, data_size});
            hmac_feed(state, {suffix, suffix_size});
            hmac_finish(state, expected.data() + 64 * j);
          }
          // The same jobs go through each lane choice, so a mismatch under one value and not
          // another points to that path.
          for (BatchLanes lanes : {BatchLanes::kWidest, BatchLanes::kFour, BatchLanes::kOne}) {
            // Clears the previous path's tags, which would otherwise hide a path that wrote
            // nothing.
            std::fill(tags.begin(), tags.end(), 0);
            hmac_sha512_batch(keyed, data_size, suffix_size, jobs, lanes);
            EXPECT_EQ(tags, expected)
                << "key " << key_size << " data " << data_size << " suffix " << suffix_size
                << " count " << count << " lanes " << static_cast<int>(lanes);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qm::sqlcipher_crypto
