/*
 * Lets libzip read one archive from memory and write another through a single source. The two
 * sides are separate: reads use `in` with its position `in_at`, writes use `out` with `out_at`,
 * and `in` is never changed, so old entries can still be read while the new archive is written.
 * Beginning a write empties `out`, and only a commit marks it as finished.
 */
#include "memory_archive.h"

#include <algorithm>
#include <cstring>

namespace qm::zip {
namespace {

// The new offset is worked out and checked against `size` first, so a refused seek leaves the
// position as it was.
zip_int64_t seek_to(std::uint64_t& at, std::uint64_t size, void* data, zip_uint64_t length,
                    zip_error_t* error) {
  const zip_int64_t to = zip_source_seek_compute_offset(at, size, data, length, error);
  if (to < 0) return -1;
  at = static_cast<std::uint64_t>(to);
  return 0;
}

// libzip writes each local header, then its data, and seeks back to mend
// the header: a write may land inside what is already written.
zip_int64_t write_at(MemoryArchive& a, const char* bytes, std::uint64_t length) {
  // With 100 bytes written, a position of 90 and 30 bytes to write, 10 replace old bytes and 20
  // are appended, leaving the position at 120. Seeks are held within `out`, so no gap can arise
  // before the appended bytes.
  const std::uint64_t inside =
      std::min<std::uint64_t>(length, a.out_at < a.out.size() ? a.out.size() - a.out_at : 0);
  if (inside) a.out.replace(a.out_at, inside, bytes, inside);
  if (length > inside) a.out.append(bytes + inside, length - inside);
  a.out_at += length;
  return static_cast<zip_int64_t>(length);
}

}  // namespace

zip_int64_t memory_archive_source(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t command) {
  auto& a = *static_cast<MemoryArchive*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      a.in_at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Comparing first keeps the unsigned subtraction from wrapping round.
      const std::uint64_t left = a.in_at < a.in.size() ? a.in.size() - a.in_at : 0;
      const std::uint64_t n = std::min<std::uint64_t>(length, left);
      if (n) std::memcpy(data, a.in.data() + a.in_at, n);
      a.in_at += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_SEEK:
      return seek_to(a.in_at, a.in.size(), data, length, &a.error);
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(a.in_at);
    case ZIP_SOURCE_STAT: {
      if (length < sizeof(zip_stat_t)) {
        zip_error_set(&a.error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = a.in.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      a.out.clear();
      // Reserving the expected size spares repeated copying as the archive grows; a larger archive
      // still fits, since the string can grow.
      a.out.reserve(static_cast<std::size_t>(a.expected));
      a.out_at = 0;
      a.committed = false;
      return 0;
    case ZIP_SOURCE_WRITE:
      return write_at(a, static_cast<const char*>(data), length);
    case ZIP_SOURCE_SEEK_WRITE:
      return seek_to(a.out_at, a.out.size(), data, length, &a.error);
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(a.out_at);
    case ZIP_SOURCE_COMMIT_WRITE:
      // The bytes are already in `out`, so committing only sets the flag.
      a.committed = true;
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // Drops what was written so far and clears the flag; the input stays readable.
      a.out.clear();
      a.committed = false;
      return 0;
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      // Nothing is released here, so the finished bytes outlive libzip's source.
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&a.error, data, length);
    case ZIP_SOURCE_SUPPORTS:
      // The list must match the commands handled above, and -1 ends it.
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&a.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace qm::zip
