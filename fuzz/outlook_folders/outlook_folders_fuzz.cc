// The pages of an Outlook folder listing: the bytes are read as JSON and
// taken as each page of a listing, walked as the folder tree's levels are,
// and as a category listing. Nothing may crash or throw; the map never
// holds more than 500 folders, every folder's id passes the Outlook id
// rule, and a cut listing with a count counts more than it shows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::connectors::microsoft;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = qm::parse_json_bounded(input);
  if (!value.ok()) return 0;

  FolderWalk walk;
  walk.special_ids = {"junk", "deleted"};
  FolderPages top;
  for (int i = 0; i < 12 && (i == 0 || top.next_link()); ++i) top.add(*value);
  walk.take(top, "");
  // One more level below every pending folder, from the same page.
  const auto level = walk.next;
  walk.next.clear();
  for (const auto& pending : level) {
    FolderPages children;
    children.add(*value);
    walk.take(children, pending.path);
    if (walk.collected.size() >= kFolderCap) break;
  }
  if (!walk.next.empty()) walk.stop_at_level();
  qm::mail::ListingCompleteness completeness;
  const auto folders = walk.finish(std::string("inbox"), completeness);
  if (folders.size() > kFolderCap) std::abort();
  for (const auto& folder : folders)
    if (!check_outlook_id(qm::mail::IdKind::message, folder.id).ok()) std::abort();
  if (completeness.total && *completeness.total <= completeness.shown) std::abort();
  if (!folders.empty()) (void)find_folder(folders, folders.back().path);
  (void)category_entries(*value);
  return 0;
}
