// The crypto operations of the encrypted database and of the keys derived for
// it: HMAC over SHA-1, SHA-256 and SHA-512, PBKDF2 and HKDF over those HMACs,
// AES-256 in CBC mode without padding, SHA-256 and the system's random bytes.
//
// Every operation is a plain function of its arguments; states belong to one
// caller and keep no shared mutable data, so the functions may be called from
// any number of threads at once. Key material inside a state is overwritten
// with zero bytes when the state is finished, re-keyed or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::sqlcipher_crypto {

// The digests, numbered as the database cipher numbers them.
enum class Digest : uint8_t { kSha1 = 0, kSha256 = 1, kSha512 = 2 };

// 20, 32 or 64.
size_t digest_size(Digest digest);

// A running HMAC (RFC 2104). A value of fixed size: copying it copies the
// computation so far, which is how a keyed state is reused without keying
// again. Destroying it wipes it.
class HmacState {
 public:
  HmacState() = default;
  HmacState(const HmacState&) = default;
  HmacState& operator=(const HmacState&) = default;
  ~HmacState();

  Digest digest() const { return digest_; }
  // The keyed hash states, for the batched HMAC.
  const void* inner_state() const { return inner_; }
  const void* outer_state() const { return outer_; }

 private:
  friend HmacState hmac_start(Digest, std::span<const uint8_t>);
  friend void hmac_feed(HmacState&, std::span<const uint8_t>);
  friend size_t hmac_finish(HmacState&, uint8_t*);

  Digest digest_ = Digest::kSha512;
  // The inner and outer hash states, already keyed (OpenSSL's SHA*_CTX).
  alignas(16) unsigned char inner_[224] = {};
  alignas(16) unsigned char outer_[224] = {};
};

// A new HMAC state over `digest` keyed with `key` (any length, empty included).
HmacState hmac_start(Digest digest, std::span<const uint8_t> key);
// Appends `bytes` to the message.
void hmac_feed(HmacState& state, std::span<const uint8_t> bytes);
// Writes the tag (digest_size bytes) to `out`, wipes the state and returns the
// tag's size. `out` must hold at least digest_size(state.digest()) bytes.
size_t hmac_finish(HmacState& state, uint8_t* out);

// One message of a batch: `data` (the batch's data_size bytes) followed by
// `suffix` (suffix_size bytes); its tag goes to `tag` (64 bytes).
struct HmacJob {
  const uint8_t* data;
  const uint8_t* suffix;
  uint8_t* tag;
};

// How many messages a batch hashes side by side: the widest the processor
// has (eight with AVX-512, else four with AVX2, else one), or a narrower
// path forced for tests and benchmarks (a path the processor lacks falls
// back to the next narrower one).
enum class BatchLanes : uint8_t { kWidest, kFour, kOne };

// The HMAC-SHA-512 tags of many messages of one length under one keyed
// state (as hmac_start made it): exactly what feeding each message to a copy
// of `keyed` gives, computed several at a time where the processor allows.
// Precondition: keyed.digest() is kSha512 and suffix_size <= 128.
void hmac_sha512_batch(const HmacState& keyed, size_t data_size, size_t suffix_size,
                       std::span<const HmacJob> jobs, BatchLanes lanes = BatchLanes::kWidest);

// Whether the processor runs the four-lane path (AVX2).
bool batch_has_four_lanes();

// PBKDF2 (RFC 8018) with HMAC over `digest`, keyed once: fills `out`.
// Precondition: iterations >= 1 and out is not empty.
void pbkdf2_hmac(Digest digest, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                 uint32_t iterations, std::span<uint8_t> out);

// HKDF (RFC 5869) with HMAC-SHA-256: extract with `salt` (empty means the
// all-zero salt of the hash's length), expand with `info` into `out`.
// Precondition: out.size() <= 255 * 32.
void hkdf_sha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

// SHA-256 of `data` into out (32 bytes).
void sha256(std::span<const uint8_t> data, uint8_t out[32]);

enum class Direction : uint8_t { kEncrypt, kDecrypt };

// AES-256 in CBC mode (SP 800-38A) without padding: the key schedule, the
// chaining value and the direction. Move-only; destroying it wipes it.
class CbcState {
 public:
  CbcState() = default;
  CbcState(CbcState&& other) noexcept;
  CbcState& operator=(CbcState&& other) noexcept;
  CbcState(const CbcState&) = delete;
  CbcState& operator=(const CbcState&) = delete;
  ~CbcState();

  bool valid() const { return ctx_ != nullptr; }

  // Processes `buffer` in place, continuing the chain of earlier calls. A
  // length that is not a multiple of 16 fails and leaves the buffer as it was;
  // an empty buffer succeeds.
  bool run(std::span<uint8_t> buffer);
  // The same from `in` into `out`, which must not overlap and must be as long;
  // `in` is left as it was. Decryption this way needs no buffer between the
  // two, so a page read as ciphertext is decrypted straight to where it goes.
  bool run(std::span<const uint8_t> in, std::span<uint8_t> out);
  // Starts a new chain from `iv` with the same key and direction; cheaper than
  // a new state because the key schedule is kept.
  void restart(const uint8_t iv[16]);

 private:
  friend CbcState cbc_start(const uint8_t[32], const uint8_t[16], Direction);
  void* ctx_ = nullptr;  // CbcContext (cbc.cc)
};

CbcState cbc_start(const uint8_t key[32], const uint8_t iv[16], Direction direction);

// Fills `out` from the system's random number generator (getrandom(2)).
// Returns false only when the generator reports a failure.
bool random_bytes(std::span<uint8_t> out);

// Overwrites memory with zero bytes in a way the compiler keeps.
void wipe(void* data, size_t size);

// Compares in time that does not depend on where the inputs differ.
bool equal_constant_time(const uint8_t* a, const uint8_t* b, size_t size);

}  // namespace qm::sqlcipher_crypto
