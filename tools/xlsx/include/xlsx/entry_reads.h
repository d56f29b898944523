// The entries of one package read at most once between the steps of one
// check that read the same entries: the spreadsheet reader's parse and the
// part-by-part walk of an inspection each inflate the largest parts (the
// sheets) otherwise. A slot keeps exactly what the ZIP reader's read gave,
// error included, so every step sees what a read of its own would have
// seen. Not for sharing between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "zip/zip_archive.h"

namespace qm::xlsx {

class EntryReads {
 public:
  // Opens the archive over `bytes` (which must outlive this) with its local
  // headers checked, as the spreadsheet reader opens a package.
  explicit EntryReads(std::string_view bytes);

  // The archive, or nothing when it did not open (see open_error).
  const zip::ZipReader* archive() const { return archive_.get(); }
  const std::string& open_error() const { return open_error_; }

  // The whole content of entry `index` as zip::ZipReader::read gives it
  // with the entry's declared size plus one byte as the limit (so content
  // running past the declared size is the reader's error), read the first
  // time only. The caller holds the declared size to its own cap first.
  const Result<std::string, std::string>& read(uint64_t index);
  // The content of entry `index` a read has given already; nothing when it
  // has not been read or its read failed.
  const std::string* content(uint64_t index) const;

  // Takes over the contents `from` has read of the entries `same` marks,
  // instead of inflating them again: `from` is the package these bytes were
  // rebuilt from, the rebuild keeping those entries' contents as read. An
  // entry is taken only where this archive records it under the same name
  // and with that content's size and CRC-32, and what is taken is not held
  // against this archive's compressed data: a caller vouches for that with
  // a check of its own that inflates every entry or finds it stored as the
  // stream the rebuild deflated that very content to, and reads afresh when
  // anything refuses. The rest is read from this archive as ever.
  void take_as_read(const EntryReads& from, const std::vector<bool>& same);

 private:
  using Slot = std::shared_ptr<const Result<std::string, std::string>>;
  std::unique_ptr<zip::ZipReader> archive_;
  std::string open_error_;
  std::vector<Slot> slots_;  // shared with the reads that took them over
  Result<std::string, std::string> no_entry_ = Err(std::string("the archive has no such entry"));
};

}  // namespace qm::xlsx
