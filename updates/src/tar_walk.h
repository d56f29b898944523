// A walk over the entries of a gzip-compressed tar held in memory, through
// libarchive's reader (gzip and tar only). Entry paths are split into
// components without the first (the bundle's top folder). Not thread-safe;
// one walk per thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm::updates {

class TarWalk {
 public:
  explicit TarWalk(std::string_view bytes);
  ~TarWalk();
  TarWalk(const TarWalk&) = delete;
  TarWalk& operator=(const TarWalk&) = delete;

  bool opened() const { return opened_; }
  // The next entry; false at the end or on damage (then failed() is true).
  bool next();
  bool failed() const { return failed_; }
  archive_entry* entry() const { return entry_; }
  // The raw path and the path's components after the first; an empty
  // component ("a//b", a trailing "/") is left out.
  const std::string& path() const { return path_; }
  const std::vector<std::string>& below_top() const { return below_top_; }
  const std::string& top() const { return top_; }
  // The next block of the entry's data: false at its end or on damage.
  bool read_block(std::string_view& out);

 private:
  archive* archive_ = nullptr;
  archive_entry* entry_ = nullptr;
  bool opened_ = false;
  bool failed_ = false;
  size_t data_end_ = 0;
  std::string path_;
  std::string top_;
  std::vector<std::string> below_top_;
};

}  // namespace qm::updates
