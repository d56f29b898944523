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

std::vector<std::optional<std::string>> EntryReads::take() {
  std::vector<std::optional<std::string>> out(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] && *slots_[i]) out[i] = std::move(*slots_[i]).value();
    slots_[i].reset();
  }
  return out;
}

}  // namespace qm::xlsx
