// libzip in memory: a buffer source kept alive across zip_close so the
// written archive can be read back out of it.
#include "doc_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <memory>

namespace qm::tools {
namespace {

// 2001-01-01 00:00 as a DOS date and time: a fixed stamp keeps the bytes of
// a package a function of its parts alone.
constexpr uint16_t kDosDate = ((2001 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kDosTime = 0;
constexpr uint32_t kFileAttributes = (S_IFREG | 0644u) << 16;
// zlib's own default, as the Word engine's rewrite uses: libzip's default
// of 9 costs several times the time for a few per cent of size.
constexpr zip_uint32_t kLevel = 6;

Error zip_failure(zip_error_t* error) {
  Error out = Error::plain(zip_error_strerror(error));
  zip_error_fini(error);
  return out;
}
Error archive_failure(::zip* archive) { return Error::plain(zip_strerror(archive)); }

struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using Source = std::unique_ptr<zip_source_t, SourceDeleter>;

// An archive over a buffer source; the source outlives zip_close.
struct Writable {
  Source source;
  ::zip* archive = nullptr;
};

TResult<Writable> open_writable(const void* data, uint64_t size, int flags) {
  zip_error_t error;
  zip_error_init(&error);
  Source source(zip_source_buffer_create(data, size, 0, &error));
  if (!source) return Err(zip_failure(&error));
  zip_source_keep(source.get());
  ::zip* archive = zip_open_from_source(source.get(), flags, &error);
  if (!archive) {
    zip_source_free(source.get());  // drops the reference zip_open would have taken
    return Err(zip_failure(&error));
  }
  zip_error_fini(&error);
  return Writable{std::move(source), archive};
}

// Closes the archive (writing it into the source) and answers the bytes.
TResult<std::string> close_and_take(Writable& w) {
  // libzip removes the data of an archive left without entries, and its
  // buffer source cannot be read after that; no package is ever empty.
  if (zip_get_num_entries(w.archive, 0) <= 0) {
    zip_discard(w.archive);
    return Err(Error::plain("the ZIP archive holds no entries"));
  }
  if (zip_close(w.archive) != 0) {
    Error e = archive_failure(w.archive);
    zip_discard(w.archive);
    return Err(std::move(e));
  }
  zip_source_t* src = w.source.get();
  if (zip_source_open(src) != 0)
    return Err(Error::plain(zip_error_strerror(zip_source_error(src))));
  std::string out;
  if (zip_source_seek(src, 0, SEEK_END) == 0) {
    const zip_int64_t size = zip_source_tell(src);
    if (size > 0 && zip_source_seek(src, 0, SEEK_SET) == 0) {
      out.resize(static_cast<size_t>(size));
      const zip_int64_t got = zip_source_read(src, out.data(), out.size());
      if (got != size) out.clear();
    }
  }
  zip_source_close(src);
  if (out.empty()) return Err(Error::plain("the ZIP writer produced no archive"));
  return out;
}

}  // namespace

TResult<std::string> zip_pack(const std::vector<ZipPart>& parts) {
  auto w = open_writable(nullptr, 0, ZIP_CREATE | ZIP_TRUNCATE);
  if (!w) return Err(std::move(w).error());
  for (const ZipPart& part : parts) {
    zip_source_t* data = zip_source_buffer(w->archive, part.data.data(), part.data.size(), 0);
    const zip_int64_t index =
        data ? zip_file_add(w->archive, part.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (data) zip_source_free(data);
      Error e = archive_failure(w->archive);
      zip_discard(w->archive);
      return Err(std::move(e));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(w->archive, i, ZIP_CM_DEFLATE, kLevel) != 0 ||
        zip_file_set_dostime(w->archive, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(w->archive, i, 0, ZIP_OPSYS_UNIX, kFileAttributes) != 0) {
      Error e = archive_failure(w->archive);
      zip_discard(w->archive);
      return Err(std::move(e));
    }
  }
  return close_and_take(*w);
}

}  // namespace qm::tools
