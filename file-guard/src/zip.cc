#include "file-guard/zip.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "file-guard/inflate.h"
#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr uint32_t kLocalSig = 0x04034B50;
constexpr uint32_t kDescriptorSig = 0x08074B50;

class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  uint64_t size() const { return b_.size(); }
  // Whether [pos, pos + n) lies inside the input, without overflow.
  bool has(uint64_t pos, uint64_t n) const { return pos <= b_.size() && n <= b_.size() - pos; }
  uint16_t u16(uint64_t pos) const { return static_cast<uint16_t>(byte(pos) | byte(pos + 1) << 8); }
  uint32_t u32(uint64_t pos) const {
    return static_cast<uint32_t>(byte(pos) | byte(pos + 1) << 8 | byte(pos + 2) << 16) |
           static_cast<uint32_t>(byte(pos + 3)) << 24;
  }
  uint64_t u64(uint64_t pos) const { return u32(pos) | static_cast<uint64_t>(u32(pos + 4)) << 32; }
  std::string_view view(uint64_t pos, uint64_t n) const { return b_.substr(pos, n); }

 private:
  uint32_t byte(uint64_t pos) const { return static_cast<unsigned char>(b_[pos]); }
  std::string_view b_;
};

bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

bool name_reaches_outside(std::string_view name) {
  if (name.empty() || name.size() > 1024) return true;
  if (name[0] == '/') return true;
  for (unsigned char c : name) {
    if (c == 0 || c == ':' || c == '\\' || c < 0x20 || c == 0x7F) return true;
  }
  // C1 controls are two bytes in UTF-8: C2 80 to C2 9F.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) == 0xC2 &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      return true;
    }
  }
  std::string_view path = name;
  if (path.back() == '/') path.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

struct Directory {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t end = 0;  // where the directory must end
};

Checked<Directory> read_end_records(const Bytes& in) {
  uint64_t len = in.size();
  auto newline = [&](uint64_t pos) {
    std::string_view c = in.view(pos, 1);
    return c == "\r" || c == "\n";
  };
  uint64_t search = len;
  if (search > 0 && newline(search - 1)) {
    --search;
    if (search > 0 && newline(search - 1)) --search;
  }
  if (search < 22) return refuse("the ZIP archive is truncated");
  uint64_t max_comment = std::min<uint64_t>(65535, search - 22);
  uint64_t end_pos = 0;
  bool found = false;
  for (uint64_t comment = 0; comment <= max_comment; ++comment) {
    uint64_t pos = search - 22 - comment;
    if (in.u32(pos) == kEndSig && in.u16(pos + 20) == comment) {
      end_pos = pos;
      found = true;
      break;
    }
  }
  if (!found) return refuse("the ZIP archive is truncated or has data after its end");

  if (in.u16(end_pos + 4) != 0 || in.u16(end_pos + 6) != 0)
    return refuse("the ZIP archive spans several disks");
  uint64_t on_disk = in.u16(end_pos + 8);
  uint64_t total = in.u16(end_pos + 10);
  uint64_t dir_size = in.u32(end_pos + 12);
  uint64_t dir_offset = in.u32(end_pos + 16);
  Directory dir;
  dir.end = end_pos;
  if (on_disk == 0xFFFF || total == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
    if (end_pos < 20) return refuse("the ZIP archive is missing its zip64 record");
    uint64_t locator = end_pos - 20;
    if (in.u32(locator) != kZip64LocatorSig)
      return refuse("the ZIP archive is missing its zip64 record");
    if (in.u32(locator + 4) != 0 || in.u32(locator + 16) != 1)
      return refuse("the ZIP archive spans several disks");
    uint64_t record = in.u64(locator + 8);
    if (!in.has(record, 4) || in.u32(record) != kZip64EndSig) {
      return refuse("the ZIP archive is missing its zip64 record");
    }
    uint64_t record_end = 0;
    if (!in.has(record, 12) || add_overflows(record + 12, in.u64(record + 4), record_end) ||
        record_end != locator) {
      return refuse("the ZIP archive has data after its end");
    }
    if (!in.has(record, 56)) return refuse("the ZIP archive has data after its end");
    if (in.u32(record + 16) != 0 || in.u32(record + 20) != 0)
      return refuse("the ZIP archive spans several disks");
    on_disk = in.u64(record + 24);
    total = in.u64(record + 32);
    dir_size = in.u64(record + 40);
    dir_offset = in.u64(record + 48);
    if (on_disk != total) return refuse("the ZIP archive spans several disks");
    dir.end = record;
  } else if (on_disk != total) {
    return refuse("the ZIP archive spans several disks");
  }
  if (total > kMaxZipEntries) {
    return refuse("the ZIP archive has more than " + std::to_string(kMaxZipEntries) + " entries");
  }
  uint64_t dir_end = 0;
  if (add_overflows(dir_offset, dir_size, dir_end) || dir_end != dir.end) {
    return refuse("the ZIP archive has data between its directory and its end");
  }
  dir.entries = total;
  dir.size = dir_size;
  dir.offset = dir_offset;
  return dir;
}

// Replaces the saturated fields from the zip64 extra block (id 0x0001).
CheckStatus read_zip64_extra(const Bytes& in, uint64_t extra, uint64_t extra_len, ZipEntry& e,
                             uint32_t& disk_start) {
  bool need_expanded = e.expanded_size == 0xFFFFFFFF;
  bool need_compressed = e.compressed_size == 0xFFFFFFFF;
  bool need_offset = e.local_header_offset == 0xFFFFFFFF;
  bool need_disk = disk_start == 0xFFFF;
  if (!need_expanded && !need_compressed && !need_offset && !need_disk) return {};
  auto malformed = [] { return refuse("the ZIP archive has a malformed entry"); };
  if (extra_len < 4) return malformed();
  uint64_t pos = 0;
  while (true) {
    if (extra_len - pos < 4) return malformed();
    uint16_t id = in.u16(extra + pos);
    uint16_t size = in.u16(extra + pos + 2);
    if (size > extra_len - pos - 4) return malformed();
    if (id == 0x0001) {
      uint64_t needed = (need_expanded + need_compressed + need_offset) * 8 + (need_disk ? 4 : 0);
      if (size < needed) return malformed();
      uint64_t p = extra + pos + 4;
      if (need_expanded) {
        e.expanded_size = in.u64(p);
        p += 8;
      }
      if (need_compressed) {
        e.compressed_size = in.u64(p);
        p += 8;
      }
      if (need_offset) {
        e.local_header_offset = in.u64(p);
        p += 8;
      }
      if (need_disk) disk_start = in.u32(p);
      return {};
    }
    pos += 4 + size;
  }
}

CheckStatus read_directory(const Bytes& in, const Directory& dir, std::vector<ZipEntry>& entries) {
  entries.reserve(dir.entries);
  std::unordered_set<std::string> seen;
  seen.reserve(dir.entries);
  uint64_t total_expanded = 0;
  uint64_t p = dir.offset;
  for (uint64_t i = 0; i < dir.entries; ++i) {
    if (!in.has(p, 4) || in.u32(p) != kCentralSig)
      return refuse("the ZIP archive's directory is malformed");
    if (!in.has(p, 46)) return refuse("the ZIP archive is truncated");
    ZipEntry e;
    e.flags = in.u16(p + 8);
    e.method = in.u16(p + 10);
    e.crc32 = in.u32(p + 16);
    e.compressed_size = in.u32(p + 20);
    e.expanded_size = in.u32(p + 24);
    uint64_t name_len = in.u16(p + 28);
    uint64_t extra_len = in.u16(p + 30);
    uint64_t comment_len = in.u16(p + 32);
    uint32_t disk_start = in.u16(p + 34);
    e.local_header_offset = in.u32(p + 42);
    if (!in.has(p + 46, name_len + extra_len)) return refuse("the ZIP archive is truncated");
    FG_TRY(read_zip64_extra(in, p + 46 + name_len, extra_len, e, disk_start));
    uint64_t header_end = p + 46 + name_len + extra_len + comment_len;
    if (header_end > dir.end) return refuse("the ZIP archive's directory is malformed");
    e.name = std::string(in.view(p + 46, name_len));
    if (!is_valid_utf8(e.name)) return refuse("the ZIP archive has an entry name that is not text");
    if (name_reaches_outside(e.name))
      return refuse("the ZIP archive has an entry name that could reach outside its folder");
    if (disk_start != 0) return refuse("the ZIP archive spans several disks");
    if (e.flags & 0x0041) return refuse("the ZIP archive is encrypted");
    if (e.method == 0 && e.compressed_size != e.expanded_size)
      return refuse("the ZIP archive has a malformed entry");
    if (e.method != 0 && e.method != 8)
      return refuse("the ZIP archive uses a compression method Office does not");
    if (!seen.insert(to_lower_full(e.name)).second)
      return refuse("the ZIP archive names the same entry twice");
    if (e.expanded_size > kMaxZipEntryBytes) return refuse("an entry expands to more than 128 MB");
    if (e.expanded_size > 1'048'576) {
      uint64_t compressed = e.compressed_size == 0 ? 1 : e.compressed_size;
      if (e.expanded_size / compressed > 250) {
        return refuse("an entry is compressed more than real documents are (a zip bomb)");
      }
    }
    total_expanded += e.expanded_size;  // each is at most 128 MiB and there are at most 5,000
    if (total_expanded > kMaxZipTotalBytes)
      return refuse("the archive expands to more than 384 MB");
    entries.push_back(std::move(e));
    p = header_end;
  }
  if (p != dir.end) return refuse("the ZIP archive's directory is malformed");
  if (entries.empty()) return refuse("the ZIP archive is empty");
  return {};
}

// Takes the data descriptor at `pos` when it agrees with the directory and
// ends by `limit`; answers where it ends.
Checked<uint64_t> read_descriptor(const Bytes& in, uint64_t pos, uint64_t limit,
                                  const ZipEntry& e) {
  if (in.has(pos, 4) && in.u32(pos) == kDescriptorSig) pos += 4;
  if (pos + 12 <= limit && in.has(pos, 12) && in.u32(pos) == e.crc32 &&
      in.u32(pos + 4) == e.compressed_size && in.u32(pos + 8) == e.expanded_size) {
    return pos + 12;
  }
  if (pos + 20 <= limit && in.has(pos, 20) && in.u32(pos) == e.crc32 &&
      in.u64(pos + 4) == e.compressed_size && in.u64(pos + 12) == e.expanded_size) {
    return pos + 20;
  }
  return refuse("an entry's data descriptor disagrees with the ZIP archive's directory");
}

CheckStatus walk_local_headers(const Bytes& in, uint64_t dir_offset,
                               std::vector<ZipEntry>& entries) {
  std::vector<size_t> order(entries.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return zip_entry_order(entries[a], entries[b]); });
  uint64_t expected = 0;
  for (size_t index : order) {
    ZipEntry& e = entries[index];
    uint64_t at = e.local_header_offset;
    if (at != expected) return refuse("the ZIP archive has data hidden between its entries");
    if (!in.has(at, 4) || in.u32(at) != kLocalSig)
      return refuse("the ZIP archive's entries are malformed");
    if (!in.has(at, 30)) return refuse("the ZIP archive is truncated");
    uint16_t flags = in.u16(at + 6);
    uint16_t method = in.u16(at + 8);
    uint64_t name_len = in.u16(at + 26);
    uint64_t extra_len = in.u16(at + 28);
    if (name_len != e.name.size() || !in.has(at + 30, name_len) ||
        in.view(at + 30, name_len) != e.name || method != e.method ||
        (flags & 0x0049) != (e.flags & 0x0049)) {
      return refuse("an entry's header disagrees with the ZIP archive's directory");
    }
    e.data_offset = at + 30 + name_len + extra_len;
    uint64_t data_end = 0;
    if (add_overflows(e.data_offset, e.compressed_size, data_end) || data_end > dir_offset) {
      return refuse("the ZIP archive is truncated");
    }
    if (e.flags & 0x0008) {
      auto end = read_descriptor(in, data_end, dir_offset, e);
      if (!end.ok()) return Err(std::move(end).error());
      expected = *end;
    } else {
      expected = data_end;
    }
  }
  if (expected != dir_offset) return refuse("the ZIP archive has data hidden between its entries");
  return {};
}

}  // namespace

Checked<AuditedZip> audit_zip(std::string_view bytes) {
  Bytes in(bytes);
  auto dir = read_end_records(in);
  if (!dir.ok()) return Err(std::move(dir).error());
  AuditedZip zip;
  zip.bytes = bytes;
  FG_TRY(read_directory(in, *dir, zip.entries));
  FG_TRY(walk_local_headers(in, dir->offset, zip.entries));
  return zip;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

const ZipEntry* lookup_entry(const AuditedZip& zip, std::string_view name) {
  for (const ZipEntry& e : zip.entries) {
    if (ascii_iequal(e.name, name)) return &e;
  }
  return nullptr;
}

namespace {

// The content the caller holds for `entry`, when the archive stores it as
// the caller's stream and the directory records that content's size and
// CRC-32.
const HeldEntry* held_entry_for(const AuditedZip& zip, const ZipEntry& entry,
                                std::string_view data) {
  if (zip.held == nullptr || entry.method != 8) return nullptr;
  const auto it = zip.held->find(entry.name);
  if (it == zip.held->end()) return nullptr;
  const HeldEntry& held = it->second;
  if (held.stream != data || held.content.size() != entry.expanded_size ||
      crc32(held.content) != entry.crc32)
    return nullptr;
  return &held;
}

}  // namespace

const HeldEntry* held_entry(const AuditedZip& zip, const ZipEntry& entry) {
  return held_entry_for(zip, entry, zip.bytes.substr(entry.data_offset, entry.compressed_size));
}

Checked<EntryBytes> read_entry(const AuditedZip& zip, const ZipEntry& entry) {
  std::string_view data = zip.bytes.substr(entry.data_offset, entry.compressed_size);
  if (const HeldEntry* held = held_entry_for(zip, entry, data))
    return EntryBytes::in_place(held->content);
  EntryBytes out = EntryBytes::in_place(data);
  if (entry.method != 0) {
    // The recorded size is the cap: the output is never more.
    out = EntryBytes::owned(entry.expanded_size);
    size_t written = 0;
    if (inflate_raw_into(data, out.owned_data(), entry.expanded_size, written) != InflateStatus::ok)
      return refuse("an entry in the ZIP archive is corrupt or larger than it says");
    out.shorten_to(written);
  }
  if (out.size() != entry.expanded_size || crc32(out.view()) != entry.crc32) {
    return refuse("an entry in the ZIP archive is corrupt");
  }
  return out;
}

}  // namespace qm::fileguard
