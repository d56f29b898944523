// A part deflated here by libdeflate at zlib's default level 6 (about
// three times faster than zlib at the same level, and as small within a
// few per cent) and handed to libzip as data already compressed: the
// source states its method, sizes and CRC-32, so libzip writes the stream
// as it is, the way it copies an entry raw. Shared by the archive rewriter
// and the writer of new archives.
#pragma once

#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::zip {

struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};

struct Deflated {
  // Raw deflate. Compressed into room of the worst-case size left
  // uninitialised, then shrunk to what was written (in place, or by
  // remapping for large parts): zero-filling a part's size first costs more
  // than deflating it.
  std::unique_ptr<char, FreeBytes> stream;
  size_t stream_size = 0;
  uint64_t size = 0;  // of the content
  uint32_t crc = 0;
  size_t at = 0;  // read position in the stream
  zip_error_t error;
};

Result<std::unique_ptr<Deflated>, std::string> deflate_part(std::string_view content);

// Asks for fresh room of many megabytes that is about to be written through
// to be backed by huge pages, where the system leaves that to the program
// (Linux's "madvise" mode of transparent huge pages): the first touch of
// each of its thousands of ordinary pages costs more than the inflate or
// deflate that fills them. Only a hint; the room is the same either way.
void advise_huge_pages(char* room, size_t size);

// A libzip source over a Deflated part, which must outlive the archive's
// writing: zip_source_function(archive, deflated_source, part).
zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command);

}  // namespace qm::zip
