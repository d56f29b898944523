#include "xlsx/stored_check.h"

#include "file-guard/check.h"
#include "xlsx/package.h"

namespace qm::xlsx {
namespace {

XStatus reparse(std::string_view stored, const Workbook& parsed, const EntryReads* reads,
                const std::vector<bool>* kept) {
  EntryReads again(stored);
  if (reads != nullptr) again.take_as_read(*reads, *kept);
  if (auto reparsed = parse_workbook(again, &parsed); !reparsed) {
    return fail_with_cause("workbook failed to re-parse after normalisation",
                           std::move(reparsed).error());
  }
  return {};
}

// The contents `reads` hold of the entries the normalisation stored as
// read, with the streams it stored them as, by the name it stored them
// under: the guard takes each whose stream and record the stored bytes
// still carry instead of inflating it again.
fileguard::HeldEntries held_entries(const EntryReads& reads, const std::vector<bool>& kept,
                                    const zip::DeflatedStreams& streams,
                                    const std::vector<bool>* scanned) {
  fileguard::HeldEntries held;
  const zip::ZipReader* archive = reads.archive();
  if (archive == nullptr) return held;
  for (uint64_t i = 0; i < kept.size(); ++i) {
    const std::string* content = kept[i] ? reads.content(i) : nullptr;
    if (content == nullptr) continue;
    auto info = archive->entry(i);
    if (!info) continue;
    const auto stream = streams.find(info->name);
    if (!stream) continue;
    const bool was_scanned = scanned != nullptr && i < scanned->size() && (*scanned)[i];
    held.emplace(std::move(info->name), fileguard::HeldEntry{*content, *stream, was_scanned});
  }
  return held;
}

// With no held contents the guard inflates every entry.
XStatus guard(std::string_view stored, const fileguard::HeldEntries& held = {}) {
  auto guarded = fileguard::check_file(fileguard::DocKind::xlsx, stored, held);
  if (guarded) return {};
  std::string cause = guarded.error().sentence;
  if (!guarded.error().cause.empty()) cause += ": " + guarded.error().cause;
  return fail_with_cause("workbook failed the file guard", std::move(cause));
}

}  // namespace

XStatus check_stored_package(std::string_view stored, const Workbook& parsed) {
  if (auto reparsed = reparse(stored, parsed, nullptr, nullptr); !reparsed) return reparsed;
  return guard(stored);
}

XStatus check_stored_package(std::string_view stored, const Workbook& parsed,
                             const EntryReads& reads, const std::vector<bool>& kept,
                             const zip::DeflatedStreams* streams,
                             const std::vector<bool>* scanned) {
  const XStatus quick = reparse(stored, parsed, &reads, &kept);
  if (quick) {
    const fileguard::HeldEntries held = streams != nullptr
                                            ? held_entries(reads, kept, *streams, scanned)
                                            : fileguard::HeldEntries{};
    XStatus guarded = guard(stored, held);
    if (guarded) return {};
    // The guard inflated what the quick re-parse took as read, or found it
    // stored as the very stream it was deflated to: the fresh re-parse
    // decides whether its refusal or the guard's is the answer.
    if (auto fresh = reparse(stored, parsed, nullptr, nullptr); !fresh) return fresh;
    return guarded;
  }
  return check_stored_package(stored, parsed);
}

}  // namespace qm::xlsx
