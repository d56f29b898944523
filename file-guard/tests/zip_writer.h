// A small ZIP writer for tests, with knobs for the layouts the audit must
// accept or refuse: data descriptors, zip64 records, stubs, gaps, lying
// sizes and trailing bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::fileguard::testing {

// Each optional field replaces one computed value and leaves the rest true, so a header can lie
// about a single thing.
struct ZipFile {
  std::string name;
  std::string data;
  uint16_t method = 8;
  uint16_t flags = 0;
  bool descriptor = false;  // flag bit 3 and a descriptor after the data
  bool descriptor_signature = true;
  bool descriptor_64 = false;  // the 20-byte form
  bool zip64 = false;          // sizes and offset in a zip64 extra field
  // The declared sizes and CRC go wherever the writer puts that value, so the headers agree with
  // one another while contradicting the data.
  std::optional<uint64_t> declared_expanded;
  std::optional<uint64_t> declared_compressed;
  std::optional<uint32_t> declared_crc;
  std::optional<uint32_t> descriptor_crc;
  std::optional<std::string> local_name;
  std::optional<uint16_t> local_method;
  std::optional<uint64_t> offset_override;  // local header offset in the directory
  std::string gap_after;                    // bytes after this entry's data
  // The CRC and the expanded size still come from data.
  std::optional<std::string> stored_data;   // written in place of `data` as the method makes it
};

struct ZipOptions {
  std::string stub;      // bytes before the first entry
  std::string trailing;  // bytes after the end record
  std::string comment;
  // Added to the real comment length in the end record, so the length can lie without changing the
  // comment's bytes.
  int comment_length_delta = 0;
  bool zip64_end = false;  // zip64 end record and locator, saturated end record
  bool drop_zip64_locator = false;
  uint16_t disk_number = 0;
  std::optional<uint16_t> total_entries;  // in the end record
};

// Window bits of -15 make zlib emit a raw stream without its header and checksum, the form that
// ZIP method 8 holds.
inline std::string deflate_raw(const std::string& data, int level = 6,
                               int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  // Sized by deflateBound so that the single Z_FINISH call below can complete; total_out then
  // trims the spare bytes.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes little-endian and drops higher bits, so 5001 (0x1389) becomes 89 13.
inline void put16(std::string& s, uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& s, uint64_t v) {
  put32(s, v & 0xFFFFFFFF);
  put32(s, v >> 32);
}

// Writes the entries and gathers their directory records in a second string, since the directory
// must follow all entries but needs each one's offset. Nothing is validated: an inconsistent
// combination is written as asked.
inline std::string build_zip(const std::vector<ZipFile>& files, const ZipOptions& options = {}) {
  std::string out = options.stub;
  std::string dir;
  for (const ZipFile& f : files) {
    // Without stored_data, any method other than 8 writes the data unchanged, which lets a test
    // choose the payload's exact length.
    std::string payload = f.stored_data   ? *f.stored_data
                          : f.method == 8 ? deflate_raw(f.data)
                                          : f.data;
    uint32_t crc = static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(f.data.data()),
                                                 static_cast<uInt>(f.data.size())));
    uint64_t expanded = f.declared_expanded.value_or(f.data.size());
    uint64_t compressed = f.declared_compressed.value_or(payload.size());
    uint32_t dir_crc = f.declared_crc.value_or(crc);
    uint16_t flags = static_cast<uint16_t>(f.flags | (f.descriptor ? 0x0008 : 0));
    uint64_t offset = out.size();
    const std::string& local_name = f.local_name ? *f.local_name : f.name;
    out += "PK\x03\x04";
    put16(out, 20);
    put16(out, flags);
    put16(out, f.local_method.value_or(f.method));
    put32(out, 0);  // time and date
    // With a descriptor the local header holds zeros, and the real values follow the payload.
    put32(out, f.descriptor ? 0 : dir_crc);
    put32(out, f.descriptor ? 0 : (f.zip64 ? 0xFFFFFFFF : compressed));
    put32(out, f.descriptor ? 0 : (f.zip64 ? 0xFFFFFFFF : expanded));
    put16(out, local_name.size());
    put16(out, 0);
    out += local_name;
    out += payload;
    if (f.descriptor) {
      if (f.descriptor_signature) put32(out, 0x08074B50);
      put32(out, f.descriptor_crc.value_or(dir_crc));
      if (f.descriptor_64) {
        put64(out, compressed);
        put64(out, expanded);
      } else {
        put32(out, compressed);
        put32(out, expanded);
      }
    }
    out += f.gap_after;
    // Overrides only what the directory says; the entry itself stays where it was written.
    uint64_t dir_offset_field = f.offset_override.value_or(offset);
    std::string extra;
    if (f.zip64) {
      put16(extra, 0x0001);
      // Three 8-byte values follow. They stand in for the saturated fields of this record.
      put16(extra, 24);
      put64(extra, expanded);
      put64(extra, compressed);
      put64(extra, dir_offset_field);
    }
    dir += "PK\x01\x02";
    put16(dir, 45);
    put16(dir, 20);
    put16(dir, flags);
    put16(dir, f.method);
    put32(dir, 0);
    put32(dir, dir_crc);
    put32(dir, f.zip64 ? 0xFFFFFFFF : compressed);
    put32(dir, f.zip64 ? 0xFFFFFFFF : expanded);
    put16(dir, f.name.size());
    put16(dir, extra.size());
    put16(dir, 0);
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, f.zip64 ? 0xFFFFFFFF : dir_offset_field);
    dir += f.name;
    dir += extra;
  }
  uint64_t dir_offset = out.size();
  out += dir;
  // Used for both count fields, so total_entries overrides the two together.
  uint64_t count = options.total_entries.value_or(files.size());
  if (options.zip64_end) {
    uint64_t record = out.size();
    put32(out, 0x06064B50);
    // The record's size without its signature and this field: two 2-byte, two 4-byte and four
    // 8-byte fields make 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, dir.size());
    put64(out, dir_offset);
    if (!options.drop_zip64_locator) {
      put32(out, 0x07064B50);
      put32(out, 0);
      put64(out, record);
      put32(out, 1);
    }
  }
  out += "PK\x05\x06";
  put16(out, options.disk_number);
  put16(out, 0);
  // Saturated fields send the reader to the zip64 record for the real values.
  put16(out, options.zip64_end ? 0xFFFF : count);
  put16(out, options.zip64_end ? 0xFFFF : count);
  put32(out, options.zip64_end ? 0xFFFFFFFF : dir.size());
  put32(out, options.zip64_end ? 0xFFFFFFFF : dir_offset);
  put16(out, static_cast<uint16_t>(options.comment.size() + options.comment_length_delta));
  out += options.comment;
  out += options.trailing;
  return out;
}

}  // namespace qm::fileguard::testing
