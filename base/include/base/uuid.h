// Uuid: a 128-bit identifier of chats and projects, written as 36-character
// hyphenated lowercase text everywhere (database, SQL parameters, JSON).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm {

class Uuid {
 public:
  Uuid() = default;  // the nil id
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random (version 4) id from the system's random source.
  static Uuid random();
  // Reads hyphenated text in either letter case; nothing for any other form.
  static std::optional<Uuid> parse(std::string_view text);
  // Reads any of the standard forms, in either letter case: hyphenated, 32
  // plain hexadecimal digits, in braces, or as a urn:uuid: name. Ids that
  // come from outside (the page, a project file, the model) are read so.
  static std::optional<Uuid> parse_any(std::string_view text);

  std::string text() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// An id from outside read with `Uuid::parse_any`, or the sentence that says
// which forms are read.
Result<Uuid, std::string> read_uuid(std::string_view text);
std::string uuid_parse_error(std::string_view text);

}  // namespace qm
