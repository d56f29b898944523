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

namespace qm::docx {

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
  Result<std::string, std::string> read(uint64_t index, uint64_t limit) const;
  // The entry's compressed data as stored, at most `limit` bytes.
  Result<std::string, std::string> read_compressed(uint64_t index, uint64_t limit) const;

 private:
  explicit ZipReader(zip_t* archive) : archive_(archive) {}
  Result<std::string, std::string> read_stream(uint64_t index, uint64_t limit,
                                               bool compressed) const;

  zip_t* archive_;                          // owns the source over the caller's bytes
  mutable std::vector<std::string> names_;  // decoded names, filled on first find
};

// A new archive: every entry of `bytes` in its order, those whose index is
// a key of `replacements` holding the mapped bytes, deflated, with the
// replaced entry's own modification time (1980-01-01 00:00:00 when it has
// none); every other entry is copied with its compressed data untouched.
Result<std::string, std::string> rewrite_zip(
    std::string_view bytes, const std::map<uint64_t, std::string_view>& replacements);

}  // namespace qm::docx
