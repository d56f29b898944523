#include "xlsx/entry_reads.h"

namespace qm::xlsx {

EntryReads::EntryReads(std::string_view bytes) {
  auto opened = docx::ZipReader::open(bytes, true);
  if (!opened) {
    open_error_ = opened.error();
    return;
  }
  archive_ = std::move(*opened);
  slots_.resize(archive_->count());
}

const Result<std::string, std::string>& EntryReads::read(uint64_t index) {
  if (index >= slots_.size()) return no_entry_;
  auto& slot = slots_[index];
  if (!slot) {
    auto info = archive_->entry(index);
    if (!info) {
      slot = Err(info.error());
    } else {
      slot = archive_->read(index, info->size + 1);
    }
  }
  return *slot;
}

}  // namespace qm::xlsx
