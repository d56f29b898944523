/*
 * Steps through a gzip-compressed tar with libarchive. next() moves to an entry and splits its
 * path, then read_block() hands out that entry's data until it returns false. Damage found by
 * either one sets failed_, which ends the walk for good.
 */
#include "tar_walk.h"

namespace qm::updates {

TarWalk::TarWalk(std::string_view bytes) : archive_(archive_read_new()) {
  if (!archive_ || bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
      static_cast<unsigned char>(bytes[1]) != 0x8b) {
    return;
  }
  archive_read_support_filter_gzip(archive_);
  archive_read_support_format_tar(archive_);
  // libarchive reads from `bytes` in place, so the caller's buffer must outlive the walk.
  opened_ = archive_read_open_memory(archive_, bytes.data(), bytes.size()) == ARCHIVE_OK;
}

TarWalk::~TarWalk() {
  if (archive_) archive_read_free(archive_);
}

bool TarWalk::next() {
  if (!opened_ || failed_) return false;
  const int r = archive_read_next_header(archive_, &entry_);
  if (r == ARCHIVE_EOF) return false;
  if (r != ARCHIVE_OK) {
    failed_ = true;
    return false;
  }
  const char* raw = archive_entry_pathname(entry_);
  path_ = raw ? raw : "";
  data_end_ = 0;
  below_top_.clear();
  top_.clear();
  bool first = true;
  size_t start = 0;
  // "q//bin/app/" gives top_ "q" and below_top_ {"bin", "app"}. Components "." and ".." are kept
  // like other names.
  for (;;) {
    const size_t slash = path_.find('/', start);
    std::string part = path_.substr(start, slash == std::string::npos ? slash : slash - start);
    if (!part.empty()) {
      if (first) {
        top_ = std::move(part);
        first = false;
      } else {
        below_top_.push_back(std::move(part));
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

bool TarWalk::read_block(std::string_view& out) {
  const void* data = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(archive_, &data, &size, &offset);
    if (r == ARCHIVE_EOF) return false;
    if (r != ARCHIVE_OK) {
      failed_ = true;
      return false;
    }
    // A sparse entry's holes would skip bytes; bundles hold none.
    if (offset != static_cast<la_int64_t>(data_end_)) {
      failed_ = true;
      return false;
    }
    data_end_ += size;
    if (size == 0) continue;
    // The view points into libarchive's buffer and holds only until the next read or next().
    out = std::string_view(static_cast<const char*>(data), size);
    return true;
  }
}

}  // namespace qm::updates
