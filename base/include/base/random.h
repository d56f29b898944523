// The system's random source (getrandom(2)). Failure to read it is fatal:
// nothing in this program may go on with guessable randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qm {

void fill_random(std::span<uint8_t> out);
// `bytes` random bytes as lowercase hexadecimal text.
std::string random_hex(size_t bytes);

}  // namespace qm
