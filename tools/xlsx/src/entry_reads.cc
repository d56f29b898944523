#include "xlsx/entry_reads.h"

namespace qm::xlsx {

EntryReads::EntryReads(std::string_view bytes) {
  auto opened = zip::ZipReader::open(bytes, true);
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
    slot = std::make_shared<const Result<std::string, std::string>>(
        info ? archive_->read(index, info->size + 1)
             : Result<std::string, std::string>(Err(info.error())));
  }
  return *slot;
}

const std::string* EntryReads::content(uint64_t index) const {
  if (index >= slots_.size() || !slots_[index] || !*slots_[index]) return nullptr;
  return &**slots_[index];
}

void EntryReads::take_as_read(const EntryReads& from, const std::vector<bool>& same) {
  if (archive_ == nullptr || from.archive_ == nullptr) return;
  for (uint64_t i = 0; i < slots_.size() && i < same.size() && i < from.slots_.size(); ++i) {
    const Slot& theirs = from.slots_[i];
    if (!same[i] || slots_[i] || !theirs || !*theirs) continue;
    auto mine = archive_->entry(i);
    auto source = from.archive_->entry(i);
    const std::string& content = **theirs;
    // A read that gave content read it whole and held it to its entry's
    // recorded CRC-32, so the source's record vouches for the content
    // without a second pass over it.
    if (mine && source && mine->name == source->name && mine->size == content.size() &&
        source->size == content.size() && mine->crc == source->crc) {
      slots_[i] = theirs;
    }
  }
}

}  // namespace qm::xlsx
