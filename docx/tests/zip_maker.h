// Builds ZIP archives byte by byte for the tests, so that a test can state
// every field an archive records: names that are not UTF-8, sizes that lie,
// damaged local headers, thousands of entries.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zip_writer.h"

namespace qm::docx::testing {

using fileguard::testing::put16;
using fileguard::testing::put32;

struct ZipMakerEntry {
  std::string name;
  std::string content;
  bool deflate = true;
  std::optional<uint32_t> recorded_size;  // the uncompressed size to record instead of the true one
  std::optional<uint32_t> recorded_crc;
  uint16_t dos_time = 0x6000;      // 12:00:00
  uint16_t dos_date = 0x5A21;      // 2025-01-01
  bool damage_local_name = false;  // the local header names another file
};

class ZipMaker {
 public:
  ZipMaker& add(ZipMakerEntry entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }
  ZipMaker& add(std::string name, std::string content) {
    return add(ZipMakerEntry{std::move(name), std::move(content)});
  }

  std::string bytes() const {
    std::string out, central;
    for (const auto& e : entries_) {
      const std::string data = e.deflate ? fileguard::testing::deflate_raw(e.content) : e.content;
      const uint32_t crc = e.recorded_crc.value_or(
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.content.data()),
                                      static_cast<uInt>(e.content.size()))));
      const uint32_t size = e.recorded_size.value_or(static_cast<uint32_t>(e.content.size()));
      const uint32_t offset = static_cast<uint32_t>(out.size());
      std::string local_name = e.damage_local_name ? "X" + e.name.substr(1) : e.name;
      // Both headers share every field from the version needed on.
      auto common = [&](std::string& to, const std::string& name) {
        put16(to, 20);
        put16(to, 0);
        put16(to, e.deflate ? 8 : 0);
        put16(to, e.dos_time);
        put16(to, e.dos_date);
        put32(to, crc);
        put32(to, static_cast<uint32_t>(data.size()));
        put32(to, size);
        put16(to, name.size());
        put16(to, 0);
      };
      out += "PK\x03\x04";
      common(out, local_name);
      out += local_name;
      out += data;
      central += "PK\x01\x02";
      put16(central, 20);
      common(central, e.name);
      put16(central, 0);
      put16(central, 0);
      put16(central, 0);
      put32(central, 0);
      put32(central, offset);
      central += e.name;
    }
    const uint32_t central_offset = static_cast<uint32_t>(out.size());
    out += central;
    out += "PK\x05\x06";
    put32(out, 0);
    put16(out, entries_.size());
    put16(out, entries_.size());
    put32(out, central.size());
    put32(out, central_offset);
    put16(out, 0);
    return out;
  }

 private:
  std::vector<ZipMakerEntry> entries_;
};

inline constexpr const char* kMinimalDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>"
    "<w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>";

}  // namespace qm::docx::testing
