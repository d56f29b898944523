// Uuid: a 128-bit identifier of chats and projects, written as 36-character
// hyphenated lowercase text everywhere (database, SQL parameters, JSON).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Uuid {
 public:
  Uuid() = default;  // the nil id
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) id from the system's random source.
  static Uuid random();
  // Reads hyphenated text in either letter case; nothing for any other form.
  static std::optional<Uuid> parse(std::string_view text);

  std::string text() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace qm
