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
    return docx::fail_with_cause("workbook failed to re-parse after normalisation",
                                 std::move(reparsed).error());
  }
  return {};
}

XStatus guard(std::string_view stored) {
  auto guarded = fileguard::check_file(fileguard::DocKind::xlsx, stored);
  if (guarded) return {};
  std::string cause = guarded.error().sentence;
  if (!guarded.error().cause.empty()) cause += ": " + guarded.error().cause;
  return docx::fail_with_cause("workbook failed the file guard", std::move(cause));
}

}  // namespace

XStatus check_stored_package(std::string_view stored, const Workbook& parsed) {
  if (auto reparsed = reparse(stored, parsed, nullptr, nullptr); !reparsed) return reparsed;
  return guard(stored);
}

XStatus check_stored_package(std::string_view stored, const Workbook& parsed,
                             const EntryReads& reads, const std::vector<bool>& kept) {
  const XStatus quick = reparse(stored, parsed, &reads, &kept);
  if (quick) {
    XStatus guarded = guard(stored);
    if (guarded) return {};
    // The guard inflated what the quick re-parse took as read: the fresh
    // re-parse decides whether its refusal or the guard's is the answer.
    if (auto fresh = reparse(stored, parsed, nullptr, nullptr); !fresh) return fresh;
    return guarded;
  }
  return check_stored_package(stored, parsed);
}

}  // namespace qm::xlsx
