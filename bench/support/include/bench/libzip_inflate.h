// The anchor of the benchmarks that read whole Office packages: libzip
// itself inflating every entry of one in memory (only those benchmarks link
// libzip, so only they include this).
#pragma once

#include <zip.h>

#include <cstddef>
#include <string>

namespace qm::bench {

// The inflated bytes of every entry, counted.
inline size_t libzip_inflate_all(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  size_t total = 0;
  std::string buffer(1 << 16, '\0');
  zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_int64_t got;
    while ((got = zip_fread(f, buffer.data(), buffer.size())) > 0)
      total += static_cast<size_t>(got);
    zip_fclose(f);
  }
  zip_discard(archive);
  return total;
}

}  // namespace qm::bench
