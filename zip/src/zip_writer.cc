// libzip in memory: a source kept alive across zip_close that collects the
// written archive in a string of its own.
#include "zip/zip_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include "deflated_part.h"
#include "memory_archive.h"

namespace qm::zip {
namespace {

constexpr zip_uint32_t kLevel = 6;
constexpr zip_uint32_t kFileAttributes = (S_IFREG | 0644u) << 16;
constexpr zip_uint32_t kFolderAttributes = (S_IFDIR | 0755u) << 16;

bool in_range(const ZipTime& t) {
  return t.year >= 1980 && t.year <= 2107 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 59;
}

}  // namespace

DeflatedStreams::DeflatedStreams() = default;
DeflatedStreams::~DeflatedStreams() = default;
DeflatedStreams::DeflatedStreams(DeflatedStreams&&) noexcept = default;
DeflatedStreams& DeflatedStreams::operator=(DeflatedStreams&&) noexcept = default;

std::optional<std::string_view> DeflatedStreams::find(std::string_view name) const {
  const auto it = parts_.find(name);
  if (it == parts_.end()) return std::nullopt;
  return std::string_view(it->second->stream.get(), it->second->stream_size);
}

ZipWriter::ZipWriter(ZipTime time) {
  if (!in_range(time)) {
    open_error_ = "the ZIP entry time is out of range";
    return;
  }
  dos_date_ = static_cast<uint16_t>(((time.year - 1980) << 9) | (time.month << 5) | time.day);
  dos_time_ = static_cast<uint16_t>((time.hour << 11) | (time.minute << 5) | (time.second / 2));
  zip_error_t error;
  zip_error_init(&error);
  io_ = std::make_unique<MemoryArchive>(std::string_view());
  source_ = zip_source_function_create(memory_archive_source, io_.get(), &error);
  if (source_ == nullptr) {
    open_error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
    return;
  }
  zip_source_keep(source_);  // the archive writes its bytes back into it
  archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  if (archive_ == nullptr) {
    open_error_ = zip_error_strerror(&error);
    zip_source_free(source_);  // the reference zip_open would have taken
  }
  zip_error_fini(&error);
}

ZipWriter::~ZipWriter() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (source_ != nullptr) zip_source_free(source_);
}

Result<void, std::string> ZipWriter::stamp(long long index, bool folder) {
  if (index < 0) return Err(std::string(zip_strerror(archive_)));
  const auto i = static_cast<zip_uint64_t>(index);
  if ((!folder && zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, kLevel) != 0) ||
      zip_file_set_dostime(archive_, i, dos_time_, dos_date_, 0) != 0 ||
      zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX,
                                       folder ? kFolderAttributes : kFileAttributes) != 0) {
    return Err(std::string(zip_strerror(archive_)));
  }
  return {};
}

Result<void, std::string> ZipWriter::add_folder(const std::string& name) {
  if (archive_ == nullptr) return Err(open_error_);
  io_->expected += 2 * name.size() + 128;
  return stamp(zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8), true);
}

Result<void, std::string> ZipWriter::add_file(const std::string& name, std::string_view content) {
  if (archive_ == nullptr) return Err(open_error_);
  // Deflated now, so the content itself is not kept until the end; the
  // stamp's Deflate setting matches the source's, so libzip writes the
  // stream as it is.
  auto deflated = deflate_part(content);
  if (!deflated) return Err(std::move(deflated).error());
  Deflated* part = parts_.emplace_back(std::move(*deflated)).get();
  // Room for the stream and its two headers (the name twice, and the
  // headers' fixed fields with room to spare).
  io_->expected += part->stream_size + 2 * name.size() + 128;
  zip_source_t* data = zip_source_function(archive_, deflated_source, part);
  if (data == nullptr) return Err(std::string(zip_strerror(archive_)));
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(data);
  } else {
    files_.emplace_back(name, parts_.size() - 1);
  }
  return stamp(index, false);
}

Result<std::string, std::string> ZipWriter::finish(DeflatedStreams* streams) {
  if (archive_ == nullptr) return Err(open_error_);
  if (zip_get_num_entries(archive_, 0) == 0) {
    // libzip removes an archive left empty rather than writing it; an
    // empty archive is its end record.
    zip_discard(archive_);
    archive_ = nullptr;
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  io_->expected += 22;  // the end record
  if (zip_close(archive_) != 0) return Err(std::string(zip_strerror(archive_)));
  archive_ = nullptr;
  if (streams != nullptr) {
    for (auto& [name, part] : files_) streams->parts_.emplace(name, std::move(parts_[part]));
  }
  parts_.clear();
  if (!io_->committed) return Err(std::string("the archive was not written"));
  return std::move(io_->out);
}

}  // namespace qm::zip
