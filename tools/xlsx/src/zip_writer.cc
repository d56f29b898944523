/*
 * Builds a ZIP archive in memory. The constructor opens an empty libzip archive over a buffer
 * source, the add calls queue entries, and finish has zip_close compress and write them into that
 * source, then reads the bytes back out. A constructor failure is kept in open_error_ and comes
 * back from the later calls.
 */
#include "zip_writer.h"

#include <zip.h>

#include <ctime>

#include "xlsx/normalise.h"

namespace qm::xlsx {
std::time_t stored_entry_time() {
  // libzip writes local time into the DOS fields, so the time is made in
  // local time too.
  std::tm t{};
  // tm_year counts from 1900, so 80 is 1980, the first year DOS fields can hold; tm_mon stays 0
  // for January, and -1 leaves daylight saving for mktime to settle.
  t.tm_year = 80;
  t.tm_mday = 1;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

NewZip::NewZip() {
  zip_error_t error;
  zip_error_init(&error);
  source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (source_ == nullptr) {
    open_error_ = zip_error_strerror(&error);
    zip_error_fini(&error);
    return;
  }
  zip_source_keep(source_);  // the archive writes its bytes back into it
  archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  if (archive_ == nullptr) {
    open_error_ = zip_error_strerror(&error);
    // A failed open takes no reference, so this gives back the one added above; the destructor
    // drops the other.
    zip_source_free(source_);
  }
  zip_error_fini(&error);
}

NewZip::~NewZip() {
  if (archive_ != nullptr) zip_discard(archive_);
  if (source_ != nullptr) zip_source_free(source_);
}

Result<void, std::string> NewZip::add_folder(const std::string& name) {
  if (archive_ == nullptr) return Err(open_error_);
  const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0 ||
      zip_file_set_mtime(archive_, static_cast<zip_uint64_t>(index), stored_entry_time(), 0) != 0) {
    return Err(std::string(zip_strerror(archive_)));
  }
  return {};
}

Result<void, std::string> NewZip::add_file(const std::string& name, std::string content) {
  if (archive_ == nullptr) return Err(open_error_);
  // libzip keeps a pointer to these bytes, not a copy, and a deque's emplace_back leaves earlier
  // elements where they are.
  const std::string& kept = contents_.emplace_back(std::move(content));
  zip_source_t* data = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
  if (data == nullptr) return Err(std::string(zip_strerror(archive_)));
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // zip_file_add takes over the source only when it succeeds.
    zip_source_free(data);
    return Err(std::string(zip_strerror(archive_)));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_mtime(archive_, i, stored_entry_time(), 0) != 0) {
    return Err(std::string(zip_strerror(archive_)));
  }
  return {};
}

Result<std::string, std::string> NewZip::finish() {
  if (archive_ == nullptr) return Err(open_error_);
  if (zip_get_num_entries(archive_, 0) == 0) {
    // libzip removes an archive left empty; its bytes are the end record alone.
    return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  }
  if (zip_close(archive_) != 0) return Err(std::string(zip_strerror(archive_)));
  // A successful zip_close has freed the archive, so the destructor must not discard it; after a
  // failed one it still must.
  archive_ = nullptr;
  contents_.clear();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(source_, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      zip_source_open(source_) != 0) {
    return Err(std::string(zip_error_strerror(zip_source_error(source_))));
  }
  std::string out(static_cast<size_t>(st.size), '\0');
  const zip_int64_t n = out.empty() ? 0 : zip_source_read(source_, out.data(), out.size());
  std::string error = n < 0 ? zip_error_strerror(zip_source_error(source_)) : "";
  zip_source_close(source_);
  if (n < 0) return Err(error);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace qm::xlsx
