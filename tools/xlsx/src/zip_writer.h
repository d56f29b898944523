// A new ZIP archive built in memory over libzip: the entries the stored
// workbooks are rebuilt from, every one with the same settings (Deflate at
// level 6, the time 1980-01-01 00:00:00, no encryption). One thread.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct zip zip_t;
typedef struct zip_source zip_source_t;

namespace qm::xlsx {

class NewZip {
 public:
  NewZip();
  ~NewZip();
  NewZip(const NewZip&) = delete;
  NewZip& operator=(const NewZip&) = delete;

  // Errors are libzip's own texts.
  Result<void, std::string> add_folder(const std::string& name);
  Result<void, std::string> add_file(const std::string& name, std::string content);
  // The archive's bytes; the writer is spent afterwards.
  Result<std::string, std::string> finish();

 private:
  zip_source_t* source_ = nullptr;
  zip_t* archive_ = nullptr;
  std::string open_error_;
  std::deque<std::string> contents_;  // alive until the archive is written
};

}  // namespace qm::xlsx
