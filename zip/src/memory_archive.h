// A libzip source over archives in memory: it reads an existing archive
// where it lies (no copy of it for libzip to own) and writes the archive
// libzip makes into a string of its own, grown into a reservation rather
// than zero-filled. A buffer source would instead copy the input, write the
// result in fragments and have it copied out once more; on packages of
// several MiB those copies and the page faults of their fresh buffers cost
// more than deflating the edited parts.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::zip {

struct MemoryArchive {
  std::string_view in;     // the archive read, empty for a new one; outlives the source
  std::uint64_t expected;  // bytes reserved when writing starts (a hint)
  std::string out;         // the archive written, complete once `committed`
  bool committed = false;
  std::uint64_t in_at = 0;
  std::uint64_t out_at = 0;
  zip_error_t error;

  explicit MemoryArchive(std::string_view bytes, std::uint64_t expected_size = 0)
      : in(bytes), expected(expected_size) {
    zip_error_init(&error);
  }
  ~MemoryArchive() { zip_error_fini(&error); }
  MemoryArchive(const MemoryArchive&) = delete;
  MemoryArchive& operator=(const MemoryArchive&) = delete;
};

// The source's callback: zip_source_function_create(memory_archive_source,
// &archive, &error). The MemoryArchive must outlive the source.
zip_int64_t memory_archive_source(void* state, void* data, zip_uint64_t length,
                                  zip_source_cmd_t command);

}  // namespace qm::zip
