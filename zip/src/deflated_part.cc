/*
 * Compresses a whole part in memory and later hands the finished stream to libzip. deflate_part
 * fills a Deflated with the stream, both sizes and the checksum; deflated_source then answers
 * libzip's commands from that object, moving only its read position and its error.
 */
#include "deflated_part.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qm::zip {

// Rounds the start up and the end down to 2 MiB, so the advice stays inside the room. A 9 MiB room
// starting at 1 MiB is advised from 2 to 10 MiB; rooms under 8 MiB are left alone.
void advise_huge_pages(char* room, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 4 * kHugePage) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(room);
  const uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (start + size) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)end;
#endif
}

Result<std::unique_ptr<Deflated>, std::string> deflate_part(std::string_view content) {
  auto part = std::make_unique<Deflated>();
  zip_error_init(&part->error);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  if (!compressor) return Err(std::string("Malloc failure"));
  const size_t bound = libdeflate_deflate_compress_bound(compressor, content.size());
  part->stream.reset(static_cast<char*>(std::malloc(bound)));
  if (!part->stream) {
    libdeflate_free_compressor(compressor);
    return Err(std::string("Malloc failure"));
  }
  advise_huge_pages(part->stream.get(), bound);
  const size_t written = libdeflate_deflate_compress(compressor, content.data(), content.size(),
                                                     part->stream.get(), bound);
  libdeflate_free_compressor(compressor);
  // The bound is the worst case, so nothing written means a fault.
  if (written == 0) return Err(std::string("the part could not be compressed"));
  // A failed realloc leaves the old block valid, so the part simply keeps its larger room. On
  // success the old pointer is already dead and must be released, not freed, before the new one is
  // taken.
  if (char* shrunk = static_cast<char*>(std::realloc(part->stream.get(), written))) {
    (void)part->stream.release();
    part->stream.reset(shrunk);
  }
  part->stream_size = written;
  part->size = content.size();
  // The checksum is of the uncompressed content, as a ZIP entry records it.
  part->crc = libdeflate_crc32(0, content.data(), content.size());
  return part;
}

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
  auto* part = static_cast<Deflated*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      // Every open starts again from the first byte, so the stream can be read more than once.
      part->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // At the end of the stream this is 0, which tells libzip that the data is over.
      const size_t n = std::min<uint64_t>(length, part->stream_size - part->at);
      if (n) std::memcpy(data, part->stream.get() + part->at, n);
      part->at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD;
      st->size = part->size;
      st->comp_size = part->stream_size;
      st->crc = part->crc;
      st->comp_method = ZIP_CM_DEFLATE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&part->error, data, length);
    // The part belongs to the caller, so nothing is freed here.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&part->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace qm::zip
