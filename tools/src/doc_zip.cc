// libzip in memory: a buffer source kept alive across zip_close so the
// written archive can be read back out of it.
#include "doc_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>

namespace qm::tools {
namespace {

// 2001-01-01 00:00 as a DOS date and time: a fixed stamp keeps the bytes of
// a package a function of its parts alone.
constexpr uint16_t kDosDate = ((2001 - 1980) << 9) | (1 << 5) | 1;
constexpr uint16_t kDosTime = 0;
constexpr uint32_t kFileAttributes = (S_IFREG | 0644u) << 16;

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

TResult<std::string> read_index(::zip* archive, zip_uint64_t index, std::string_view name,
                                uint64_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return Err(archive_failure(archive));
  if (!(st.valid & ZIP_STAT_SIZE) || st.size > limit) {
    return Err(
        Error::plain(std::string(name) + " is larger than " + std::to_string(limit) + " bytes"));
  }
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return Err(archive_failure(archive));
  std::string out(static_cast<size_t>(st.size), '\0');
  uint64_t have = 0;
  while (have < st.size) {
    const zip_int64_t n = zip_fread(file, out.data() + have, st.size - have);
    if (n < 0) {
      Error e = Error::plain(zip_file_strerror(file));
      zip_fclose(file);
      return Err(std::move(e));
    }
    if (n == 0) break;
    have += static_cast<uint64_t>(n);
  }
  char extra;
  const bool longer = zip_fread(file, &extra, 1) > 0;
  const int closed = zip_fclose(file);
  if (have != st.size || longer)
    return Err(Error::plain(std::string(name) + " is not as long as its entry says"));
  if (closed != 0) return Err(Error::plain("the ZIP entry " + std::string(name) + " is damaged"));
  return out;
}

std::optional<zip_uint64_t> locate(::zip* archive, std::string_view name) {
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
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
    if (zip_set_file_compression(w->archive, i, ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_dostime(w->archive, i, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(w->archive, i, 0, ZIP_OPSYS_UNIX, kFileAttributes) != 0) {
      Error e = archive_failure(w->archive);
      zip_discard(w->archive);
      return Err(std::move(e));
    }
  }
  return close_and_take(*w);
}

TResult<ZipReader> ZipReader::open(std::string_view bytes) {
  auto copy = std::make_unique<std::string>(bytes);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(copy->data(), copy->size(), 0, &error);
  if (!source) return Err(zip_failure(&error));
  ::zip* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    zip_source_free(source);
    return Err(zip_failure(&error));
  }
  zip_error_fini(&error);
  return ZipReader(std::move(copy), archive);
}

ZipReader::ZipReader(ZipReader&& other) noexcept
    : bytes_(std::move(other.bytes_)), archive_(other.archive_) {
  other.archive_ = nullptr;
}

ZipReader::~ZipReader() {
  if (archive_) zip_discard(archive_);
}

bool ZipReader::has(std::string_view name) const { return locate(archive_, name).has_value(); }

TResult<std::string> ZipReader::read(std::string_view name, uint64_t limit) const {
  const auto index = locate(archive_, name);
  if (!index) return Err(Error::plain(zip_strerror(archive_)));
  return read_index(archive_, *index, name, limit);
}

TResult<std::string> zip_rewrite_entry(
    std::string_view bytes, std::string_view name, uint64_t limit,
    const std::function<TResult<std::string>(std::string)>& edit) {
  // libzip writes the new archive into fresh buffers of the source; the
  // caller's bytes are only read.
  auto w = open_writable(bytes.data(), bytes.size(), ZIP_CHECKCONS);
  if (!w) return Err(std::move(w).error());
  const auto discard = [&](Error e) {
    zip_discard(w->archive);
    return Err(std::move(e));
  };
  const auto index = locate(w->archive, name);
  std::string replacement;
  if (index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(w->archive, *index, 0, &st) != 0)
      return discard(archive_failure(w->archive));
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(w->archive, *index, 0, &opsys, &attributes) != 0)
      return discard(archive_failure(w->archive));
    auto content = read_index(w->archive, *index, name, limit);
    if (!content) return discard(std::move(content).error());
    auto edited = edit(std::move(*content));
    if (!edited) return discard(std::move(edited).error());
    replacement = std::move(*edited);
    zip_source_t* data = zip_source_buffer(w->archive, replacement.data(), replacement.size(), 0);
    if (!data) return discard(archive_failure(w->archive));
    if (zip_file_replace(w->archive, *index, data, 0) != 0) {
      zip_source_free(data);
      return discard(archive_failure(w->archive));
    }
    const auto method = static_cast<zip_int32_t>(st.comp_method);
    if (zip_set_file_compression(w->archive, *index, method, 0) != 0 ||
        zip_file_set_mtime(w->archive, *index, st.mtime, 0) != 0 ||
        zip_file_set_external_attributes(w->archive, *index, 0, opsys, attributes) != 0)
      return discard(archive_failure(w->archive));
  }
  return close_and_take(*w);
}

}  // namespace qm::tools
