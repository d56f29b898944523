// An Outlook mailbox's folder map: the well-known folders and the
// categories in one batch, then the folder tree breadth first, at most four
// child listings out at once and their results taken in level order, so
// the map never depends on which listing answers first.
#include <algorithm>

#include "base/ascii.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "mail/json_members.h"
#include "mail/text.h"

namespace qm::connectors::microsoft {
namespace {

namespace jm = mail::json_members;

// True just for an integer zero. A missing or odd count gives false, so the folder is listed
// rather than taken for a leaf. The getter follows the stored kind because is_number_integer holds
// for unsigned values too.
bool zero_children(const Json& item) {
  const Json* count = jm::member(item, "childFolderCount");
  return count && count->is_number_integer() &&
         (count->is_number_unsigned() ? count->get<uint64_t>() == 0 : count->get<int64_t>() == 0);
}

// An absent, negative or non-integer count becomes 1, in line with zero_children, which treats
// such a folder as possibly having children.
uint64_t child_count(const Json& item) {
  const Json* count = jm::member(item, "childFolderCount");
  if (count && count->is_number_unsigned()) return count->get<uint64_t>();
  if (count && count->is_number_integer() && count->get<int64_t>() >= 0)
    return static_cast<uint64_t>(count->get<int64_t>());
  return 1;
}

bool is_special(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

MicrosoftError own_folders_error() {
  return MicrosoftError(
      "could not look up the mailbox's own folders: Outlook gave no usable id for one");
}

}  // namespace

// A page goes whole into one list, chosen by the size of main_ before it is added, so main_ can
// pass the cap by part of a page. Were the cap 250, pages of 100 would bring main_ to 300 and the
// fourth would go to overflow_. FolderWalk::finish trims the excess.
void FolderPages::add(const Json& page) {
  ++pages_;
  const Json& value = jm::member_or_null(page, "value");
  if (value.is_array()) {
    auto& into = main_.size() < kFolderCap ? main_ : overflow_;
    for (const Json& item : value) into.push_back(item);
  }
  // Overwritten by each page, so a page without a link ends the listing.
  next_ = jm::text_member(page, "@odata.nextLink");
}

// Gives the link while there is one, overflow_ is below the cap and the page limit is not reached;
// the loop in folder_listing ends on the first of these to fail.
std::optional<std::string> FolderPages::next_link() const {
  if (next_ && overflow_.size() < kFolderCap && pages_ < kFolderMostPages) return next_;
  return std::nullopt;
}

// Merges one parent's listing into the walk. Folders from the main list get a path and, unless
// they surely have no children, a place in the next level; those in the overflow are merely
// counted. A special folder, or one without id or name, is dropped before it reaches `next`, so
// its subtree is not walked either.
void FolderWalk::take(const FolderPages& pages, const std::string& parent) {
  for (const Json& item : pages.main()) {
    auto id = outlook_id(jm::member_or_null(item, "id"));
    auto name = jm::text_member(item, "displayName");
    if (!id || !name || is_special(special_ids, *id)) continue;
    // Under the parent "Work", a folder "Q1" becomes "Work/Q1". destination_folder cleans and
    // joins names the same way, and its lookup depends on that.
    const std::string cleaned = mail::clean_field(*name);
    std::string path = parent.empty() ? cleaned : parent + "/" + cleaned;
    // Has to come before the next statement, which moves the id and the path away.
    if (!zero_children(item)) next.push_back({*id, path, child_count(item)});
    collected.push_back({std::move(*id), std::move(path)});
  }
  // With pages left unread no total can be given, so the overflow is not counted.
  if (pages.stopped_early()) {
    exact = false;
    return;
  }
  // Each overflow folder adds one to the count of folders left out. One that may have children
  // also makes the total inexact, because its subtree is not listed.
  for (const Json& item : pages.overflow()) {
    const Json& id = jm::member_or_null(item, "id");
    if (id.is_string() && is_special(special_ids, id.get<std::string>())) continue;
    ++left;
    if (!zero_children(item)) exact = false;
  }
}

// Gives up the levels not yet walked. Pending folders with 3 and 2 children add 5 to `left`, but
// what lies below those children is unknown, so the total is no longer exact.
void FolderWalk::stop_at_level() {
  for (const auto& pending : next) left += pending.child_count;
  next.clear();
  exact = false;
}

// Closes the walk and moves `collected` out, so it is meant to be called once, at the end. The cut
// comes before the sort: the folders kept are the first in walk order, which favours the upper
// levels, and sorting just arranges them.
std::vector<FolderEntry> FolderWalk::finish(const std::optional<std::string>& inbox_id,
                                            mail::ListingCompleteness& completeness) {
  std::vector<FolderEntry> out = std::move(collected);
  // Counted before the resize below, which would hide the excess. Were the cap 500, with 620
  // collected and `left` at 30, `left` would become 150 and the total reported 500 + 150 = 650.
  if (out.size() >= kFolderCap) left += out.size() - kFolderCap;
  if (out.size() > kFolderCap) out.resize(kFolderCap);
  const uint64_t shown = out.size();
  if (!exact) {
    completeness = mail::ListingCompleteness::cut_at(shown);
  } else if (left != 0) {
    completeness = mail::ListingCompleteness::cut_at(shown, left + shown);
  } else {
    completeness = mail::ListingCompleteness::complete();
  }
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(out.size());
  // std::move is a mere cast here: the entry is emptied when the pair is built inside
  // emplace_back, after the key has been made from its path.
  for (auto& entry : out) keyed.emplace_back(mail::lower_unicode(entry.path), std::move(entry));
  // Puts the Inbox first and the rest by lower-case path. Equal keys keep their walk order, and
  // without an Inbox id the path alone decides.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const bool a_inbox = inbox_id && a.second.id == *inbox_id;
    const bool b_inbox = inbox_id && b.second.id == *inbox_id;
    if (a_inbox != b_inbox) return a_inbox;
    return a.first < b.first;
  });
  out.clear();
  for (auto& [key, entry] : keyed) out.push_back(std::move(entry));
  return out;
}

// Turns the category answer into labels sorted by lower-case name. Items without id or name are
// skipped, and an answer without a list gives none.
std::vector<mail::MailLabel> category_entries(const Json& answer) {
  std::vector<std::pair<std::string, mail::MailLabel>> keyed;
  const Json& value = jm::member_or_null(answer, "value");
  if (value.is_array()) {
    for (const Json& item : value) {
      auto id = jm::text_member(item, "id");
      auto name = jm::text_member(item, "displayName");
      if (!id || !name) continue;
      std::string cleaned = mail::clean_field(*name);
      // The key first: arguments are evaluated in no set order, and the
      // label takes the name away.
      std::string key = mail::lower_unicode(cleaned);
      keyed.emplace_back(std::move(key), mail::MailLabel{*id, std::move(cleaned)});
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<mail::MailLabel> out;
  for (auto& [key, label] : keyed) out.push_back(std::move(label));
  return out;
}

// Compares the whole path without regard to ASCII case, and the first match wins: "work/q1" finds
// "Work/Q1", "Q1" alone does not. The error lists up to 40 paths, so that whoever asked can pick a
// real one.
Result<std::string, std::string> find_folder(const std::vector<FolderEntry>& folders,
                                             std::string_view name) {
  for (const auto& folder : folders)
    if (ascii_iequals(folder.path, name)) return folder.id;
  std::string message =
      "this mailbox has no folder named \"" + std::string(name) + "\". Its folders are: ";
  for (size_t i = 0; i < folders.size() && i < 40; ++i)
    message += (i == 0 ? "" : ", ") + folders[i].path;
  return Err(std::move(message));
}

// Reads a folder's direct children page by page. The first request sets page size and fields;
// later ones use Graph's next link as it stands, since that carries the query with it. A failed
// page fails the whole listing, and the pages already read are dropped.
Result<FolderPages, MicrosoftError> MicrosoftConnector::folder_listing(
    const store::ConnectedAccount& account, const std::string& path,
    const CancellationToken& stop) const {
  auto page = graph_request(account, router::HttpMethod::get, path,
                            {{"$top", "100"}, {"$select", kFolderSelect}}, std::nullopt, stop);
  if (!page.ok()) return Err(std::move(page).error());
  FolderPages pages;
  pages.add(*page);
  while (auto next = pages.next_link()) {
    auto more = graph_send_guarded(account, *next, stop);
    if (!more.ok()) return Err(std::move(more).error());
    pages.add(*more);
  }
  if (pages.endless()) {
    return Err(MicrosoftError(
        "Microsoft Graph still named another page of the mailbox's folders after " +
        std::to_string(pages.pages()) + " pages (" +
        std::to_string(pages.main().size() + pages.overflow().size()) +
        " folders), so Quenmoor stopped asking and the folders could not be listed; try again "
        "later"));
  }
  return pages;
}

// Builds the map in two stages, and the order matters: the batch yields the special ids that the
// walk needs in order to leave those folders out.
Result<MailboxFolders, MicrosoftError> MicrosoftConnector::mailbox_folders(
    const store::ConnectedAccount& account, const CancellationToken& stop) const {
  // The answers are read back by position: 0 is taken as the Inbox, 1 as the archive, the last as
  // the categories, and those between as special folders. Reordering kWellKnownFolders would
  // change what each id is used for.
  std::vector<BatchRequest> requests;
  for (const char* name : kWellKnownFolders)
    requests.push_back(
        {"/me/mailFolders/" + std::string(name) + "?$select=id,displayName", std::nullopt, "GET"});
  requests.push_back({"/me/outlook/masterCategories", std::nullopt, "GET"});
  auto batch = graph_batch(account, requests, stop);
  if (!batch.ok()) return Err(std::move(batch).error());
  // Everything below indexes the answers by request, so a batch of another length can't be used.
  if (batch->size() != requests.size()) return Err(MicrosoftError("no category listing"));
  const BatchOutcome& categories = batch->back();
  if (!categories.ok())
    return Err(MicrosoftError("could not list the mailbox's categories", categories.error.text()));

  MailboxFolders map;
  for (size_t i = 0; i + 1 < batch->size(); ++i) {
    const BatchOutcome& outcome = (*batch)[i];
    // A mailbox may lack one of these folders, which just leaves its entry out; any other failure
    // ends the map.
    if (outcome.kind == BatchOutcome::Kind::not_found) continue;
    if (!outcome.ok())
      return Err(
          MicrosoftError("could not look up the mailbox's own folders", outcome.error.text()));
    auto id = outlook_id(jm::member_or_null(outcome.body, "id"));
    // An unusable id fails the map, because a special folder left out unnoticed would be walked
    // and offered like an ordinary one.
    if (!id) return Err(own_folders_error());
    if (i == 0) {
      map.inbox_id = std::move(id);
    } else if (i == 1) {
      map.archive_id = std::move(id);
    } else {
      map.special_folders.push_back(
          {std::move(*id),
           mail::clean_field(jm::text_member(outcome.body, "displayName").value_or(""))});
    }
  }

  FolderWalk walk;
  // Filled before the first `take`, which filters against it.
  for (const auto& special : map.special_folders) walk.special_ids.push_back(special.id);
  auto top = folder_listing(account, "/me/mailFolders", stop);
  if (!top.ok()) return Err(std::move(top).error());
  walk.take(*top, "");

  auto self = twin();
  // Each round handles one level of the tree. The cap is tested between levels, so a level once
  // begun is merged in full and may overshoot; `finish` trims that.
  while (!walk.next.empty()) {
    if (walk.collected.size() >= kFolderCap) {
      walk.stop_at_level();
      break;
    }
    // `take` appends to walk.next while this level is still being read, so the level is moved out
    // first. The clear then makes the moved-from vector surely empty.
    const std::vector<PendingFolder> level = std::move(walk.next);
    walk.next.clear();
    using Listing = Result<FolderPages, MicrosoftError>;
    std::optional<MicrosoftError> failed;
    // The tasks just return their pages; merging happens in the second callback, so the walk is
    // not shared between them. Returning false ends the window, and `failed` then tells a failed
    // listing from a stop, where `whole` is false with no error set.
    const bool whole = mail::ordered_window<Listing>(
        level.size(), kFolderListings,
        [&](size_t i) {
          const std::string path = "/me/mailFolders/" + level[i].id + "/childFolders";
          return runtime_.long_task([self, account, path](const CancellationToken& token) {
            return self->folder_listing(account, path, token);
          });
        },
        [&](size_t i, StepOutcome<Listing>&& outcome) {
          if (!outcome.ok()) {
            failed = MicrosoftError("a folder listing did not finish (it was stopped or failed)");
            return false;
          }
          if (!outcome.value().ok()) {
            failed = std::move(outcome.value()).error();
            return false;
          }
          walk.take(*outcome.value(), level[i].path);
          return true;
        },
        stop);
    if (failed) return Err(std::move(*failed));
    if (!whole) return Err(MicrosoftError("the request was stopped"));
  }
  map.folders = walk.finish(map.inbox_id, map.completeness);
  map.categories = category_entries(categories.body);
  return map;
}

// Reshapes the map for callers: categories become tags, and special folders are given by name
// alone because the walk left them out of `folders`.
mail::MailResult<mail::FolderListing> MicrosoftConnector::list_folders(
    const mail::ConnectedAccount& account, const CancellationToken& stop) {
  auto map = mailbox_folders(account, stop);
  if (!map.ok()) return Err(mail_error(map.error()));
  mail::FolderListing listing;
  listing.completeness = map->completeness;
  for (auto& folder : map->folders) listing.folders.push_back({folder.id, folder.path});
  listing.tags = std::move(map->categories);
  for (auto& special : map->special_folders) listing.special_folder_names.push_back(special.name);
  return listing;
}

}  // namespace qm::connectors::microsoft
