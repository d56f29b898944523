/*
 * Holds one token with its expiry so that readers can copy it without taking a lock. A sequence
 * counter guards the fields: a writer makes it odd, changes them and makes it even again, and
 * read() keeps a copy only if it saw the same even number before and after. The counter's load and
 * store are separate steps, so writers must be serialised by their caller.
 */
#include "account/fresh_token.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace qm::account {

void FreshToken::begin_write() {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Keeps the field writes that follow from being seen ahead of the odd count.
  std::atomic_thread_fence(std::memory_order_release);
}

void FreshToken::end_write() {
  sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Zeroes the words of the token held, from `from` bytes on: what a shorter
// token or none leaves of the one before must not stay in memory.
void FreshToken::zero_from(size_t from) {
  // This is the old length, so callers must store the new one only afterwards. Going from 20 bytes
  // to 10, word 1 keeps 2 bytes and loses 6, and word 2 is zeroed whole.
  const size_t held = std::min<size_t>(length_.load(std::memory_order_relaxed), kMaxBytes);
  for (size_t i = from / 8; i * 8 < held; ++i) {
    if (i * 8 < from) {
      // The word the new token ends in keeps its first bytes.
      uint64_t word = words_[i].load(std::memory_order_relaxed);
      unsigned char bytes[8];
      std::memcpy(bytes, &word, 8);
      std::memset(bytes + (from - i * 8), 0, 8 - (from - i * 8));
      std::memcpy(&word, bytes, 8);
      words_[i].store(word, std::memory_order_relaxed);
    } else {
      words_[i].store(0, std::memory_order_relaxed);
    }
  }
}

void FreshToken::store(std::string_view token, TimePoint expires_at) {
  begin_write();
  if (token.size() > kMaxBytes) {
    // A token too long to hold isn't an error: the holder ends up empty and read() returns
    // nothing.
    present_.store(false, std::memory_order_relaxed);
    zero_from(0);
    length_.store(0, std::memory_order_relaxed);
  } else {
    for (size_t i = 0; i * 8 < token.size(); ++i) {
      uint64_t word = 0;
      std::memcpy(&word, token.data() + i * 8, std::min<size_t>(8, token.size() - i * 8));
      words_[i].store(word, std::memory_order_relaxed);
    }
    zero_from(token.size());
    length_.store(static_cast<uint32_t>(token.size()), std::memory_order_relaxed);
    expires_.store(expires_at.time_since_epoch().count(), std::memory_order_relaxed);
    present_.store(true, std::memory_order_relaxed);
  }
  end_write();
}

void FreshToken::clear() {
  begin_write();
  present_.store(false, std::memory_order_relaxed);
  zero_from(0);
  length_.store(0, std::memory_order_relaxed);
  end_write();
}

std::optional<std::string> FreshToken::read(TimePoint after) const {
  std::string token;
  for (;;) {
    const uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    const bool present = present_.load(std::memory_order_relaxed);
    const int64_t expires = expires_.load(std::memory_order_relaxed);
    const size_t length = std::min<size_t>(length_.load(std::memory_order_relaxed), kMaxBytes);
    // A token that expires exactly at `after` no longer counts as fresh.
    const bool fresh = present && expires > after.time_since_epoch().count();
    if (fresh) {
      token.resize(length);
      for (size_t i = 0; i * 8 < length; ++i) {
        const uint64_t word = words_[i].load(std::memory_order_relaxed);
        std::memcpy(token.data() + i * 8, &word, std::min<size_t>(8, length - i * 8));
      }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    // A changed count means the copy may mix two tokens, so it is dropped and read again.
    if (sequence_.load(std::memory_order_relaxed) != before) continue;
    if (!fresh) return std::nullopt;
    return token;
  }
}

}  // namespace qm::account
