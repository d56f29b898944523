// ZIP archives held in memory, over libzip: the reader and the rewriter that
// the Word engine and the other Office writers share. Opening reads only the
// central directory (and, when asked, every local header, checked against
// it); nothing is inflated until an entry is read, and every read is bounded
// and checked against the entry's recorded size and CRC-32. Names read as
// UTF-8 when their bytes are valid UTF-8, else as code page 437. Errors are
// the ZIP reader's own texts. A ZipReader is used by one thread at a time;
// separate readers over the same bytes may run on any threads.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct zip zip_t;

namespace qm::zip {

struct ZipEntryInfo {
  std::string name;   // decoded as described above
  uint64_t size = 0;  // recorded uncompressed size
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;  // ZIP compression method
  std::optional<std::time_t> mtime;
};

// `bytes` as UTF-8 text when valid, else decoded from code page 437.
std::string zip_name_text(std::string_view bytes);

class ZipReader {
 public:
  // Opens `bytes`, which must outlive the reader. With `check_local_headers`
  // every local header is read and compared with its central record.
  static Result<std::unique_ptr<ZipReader>, std::string> open(std::string_view bytes,
                                                              bool check_local_headers);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  uint64_t count() const;
  Result<ZipEntryInfo, std::string> entry(uint64_t index) const;
  // The first entry whose decoded name equals `name` exactly.
  std::optional<uint64_t> find(std::string_view name) const;
  // At most `limit` bytes of the entry's content. Content running past the
  // recorded size, ending short of it, or failing its CRC-32 is an error.
  // A whole entry (a limit past its recorded size) that is stored or
  // deflated is inflated in one call into room of its recorded size, when
  // zip_whole_read_room allows that room; any other read, and any whole
  // read that does not come out exactly as recorded, goes through libzip's
  // stream, so the answer (its error text included) is the stream's.
  Result<std::string, std::string> read(uint64_t index, uint64_t limit) const;
  // The entry's compressed data as stored, at most `limit` bytes.
  Result<std::string, std::string> read_compressed(uint64_t index, uint64_t limit) const;

 private:
  ZipReader(zip_t* archive, std::string_view bytes) : archive_(archive), bytes_(bytes) {}
  Result<std::string, std::string> read_stream(uint64_t index, uint64_t limit,
                                               bool compressed) const;
  std::optional<std::string> read_whole(uint64_t index, uint64_t limit) const;

  zip_t* archive_;                          // owns the source over the caller's bytes
  std::string_view bytes_;                  // the archive: no entry's data is larger
  mutable std::vector<std::string> names_;  // decoded names, filled on first find
};

// The bytes a whole read of an entry recording `size` bytes, `compressed`
// of them stored in the archive by `method` (a ZIP method number), may
// allocate before it has inflated anything; nothing when that read must go
// through the stream instead. The recorded sizes are the archive's word
// only, so the room is bounded by what the stored bytes can give (stored:
// exactly their size; Deflate: 1032 bytes a byte, its greatest ratio) and
// by 256 MiB: an entry lying about its size never makes the reader
// allocate more than its data could fill.
std::optional<uint64_t> zip_whole_read_room(uint16_t method, uint64_t size, uint64_t compressed);

// A new archive: every entry of `bytes` in its order, those whose index is
// a key of `replacements` holding the mapped bytes, deflated, with the
// replaced entry's own modification time (1980-01-01 00:00:00 when it has
// none); every other entry is copied with its compressed data untouched.
Result<std::string, std::string> rewrite_zip(
    std::string_view bytes, const std::map<uint64_t, std::string_view>& replacements);

}  // namespace qm::zip
