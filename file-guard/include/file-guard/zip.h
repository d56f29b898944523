// The strict ZIP reader of the Office checks. `audit_zip` accepts an archive
// only when its end record, central directory and local entries agree and
// tile the file exactly; it expands nothing. `read_entry` expands one entry,
// never past its declared size, and checks its length and CRC-32.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "file-guard/refusal.h"

namespace qm::fileguard {

struct ZipEntry {
  std::string name;  // as stored, trailing "/" kept
  uint64_t compressed_size = 0;
  uint64_t expanded_size = 0;
  uint64_t local_header_offset = 0;
  uint64_t data_offset = 0;
  uint32_t crc32 = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
};

// An entry's content as the caller that wrote the archive holds it, and the
// raw Deflate stream it wrote that content as. A writer that checks its own
// archive need not have the guard inflate again what it deflated a moment
// ago; the guard takes the content as the entry's only when the archive's
// data for it is this very stream and the content has the size and CRC-32
// the directory records.
struct HeldEntry {
  std::string_view content;
  std::string_view stream;
  // The caller fed a DocumentScanner (file-guard/office_scan.h) every event
  // of a walk of `content` that passed in full, and the scanner passed: the
  // part scan takes that for its own walk of the part.
  bool scanned = false;
};
// By entry name as stored; views the caller keeps alive through the check.
using HeldEntries = std::map<std::string, HeldEntry, std::less<>>;

struct AuditedZip {
  std::string_view bytes;             // the caller's bytes, which must outlive this
  std::vector<ZipEntry> entries;      // in central-directory order
  const HeldEntries* held = nullptr;  // see read_entry
};

inline constexpr size_t kMaxZipEntries = 5'000;
inline constexpr uint64_t kMaxZipEntryBytes = 134'217'728;
inline constexpr uint64_t kMaxZipTotalBytes = 402'653'184;

Checked<AuditedZip> audit_zip(std::string_view bytes);

// The caller's held entry that read_entry takes for `entry`, if any.
const HeldEntry* held_entry(const AuditedZip& zip, const ZipEntry& entry);

// The first entry whose name equals `name` with A-Z folded to a-z.
const ZipEntry* lookup_entry(const AuditedZip& zip, std::string_view name);

// One entry's expanded bytes: for a stored entry the archive's own bytes,
// seen in place, for a compressed one the bytes inflated into this. Parts of
// many megabytes are read this way without a copy; a view lives as long as
// the archive's bytes, owned bytes as long as this.
class EntryBytes {
 public:
  EntryBytes() = default;
  static EntryBytes in_place(std::string_view bytes) {
    EntryBytes e;
    e.view_ = bytes;
    return e;
  }
  // Room of its own for `size` bytes, not zero-filled: the inflater writes
  // every byte the view then shows (see shorten_to).
  static EntryBytes owned(size_t size) {
    EntryBytes e;
    e.owned_ = std::make_unique_for_overwrite<char[]>(size);
    e.view_ = std::string_view(e.owned_.get(), size);
    return e;
  }
  char* owned_data() { return owned_.get(); }
  // The view cut to its first `size` bytes (those written).
  void shorten_to(size_t size) { view_ = view_.substr(0, size); }
  // A move keeps the owned bytes where they are, so the view stays good.
  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }

 private:
  std::unique_ptr<char[]> owned_;
  std::string_view view_;
};

// A Deflate entry whose data is the stream of the zip's held entry of its
// name is that entry's content, seen in place, once its size and CRC-32 are
// the directory's; any other entry, or a held one that differs from the
// archive in any of these, is inflated.
Checked<EntryBytes> read_entry(const AuditedZip& zip, const ZipEntry& entry);

// Local-header walk order: by local header offset.
inline bool zip_entry_order(const ZipEntry& a, const ZipEntry& b) {
  return a.local_header_offset < b.local_header_offset;
}

bool ascii_iequal(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace qm::fileguard
