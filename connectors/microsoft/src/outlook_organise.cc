// Organising Outlook threads: the mailbox read once per call (its folder
// map, the destination walked and its missing folders created, the new
// categories created), then each thread's messages changed one by one,
// two threads at a time: an update only where something changes, sent
// before the moves, and a move only from the folder it is meant from.
#include <algorithm>

#include "base/ascii.h"
#include "base/unicode.h"
#include "connectors_microsoft/connector.h"
#include "connectors_microsoft/outlook_mail.h"
#include "mail/json_members.h"
#include "mail/rendering.h"
#include "mail/text.h"

namespace qm::connectors::microsoft {
namespace {

namespace jm = mail::json_members;
using mail::MailError;
using router::HttpMethod;

// A missing or null list reads as empty, so a message without categories needs no case of its own.
std::vector<std::string> text_elements(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& element : value)
    if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

bool holds_name(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& each) { return same_name(each, name); });
}

}  // namespace

// Ignores case for ASCII letters alone: "Work" matches "WORK", but "É" does not match "é".
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_iequals(a, b);
}

// Keeps the current order, drops the removed names and appends the added ones not yet there. From
// [Red, Blue], removing "red" and adding "blue" and "Green" gives [Blue, Green], with the existing
// spelling kept. A name both removed and added ends up present, because removal comes first.
std::vector<std::string> new_category_list(const std::vector<std::string>& current,
                                           const ChangeSet& changes) {
  std::vector<std::string> out;
  for (const auto& category : current)
    if (!holds_name(changes.remove, category)) out.push_back(category);
  for (const auto& name : changes.add)
    if (!holds_name(out, name)) out.push_back(name);
  return out;
}

// Plans a thread's requests without sending any, so an error on the last message still leaves the
// whole thread untouched. Updates and moves are kept apart because organise_thread sends them in
// that order.
Result<ThreadChanges, std::string> thread_changes(const ChangeSet& changes,
                                                  const std::vector<Json>& messages) {
  ThreadChanges out;
  for (const Json& message : messages) {
    // An element that is no object is read as an empty one, and the missing id below then refuses
    // the thread.
    const Json& m = message.is_object() ? message : Json::object();
    auto id = outlook_id(jm::member_or_null(m, "id"));
    if (!id) {
      return Err(std::string(
          "Outlook listed a message of this thread without an id; nothing in the thread was "
          "changed"));
    }
    Json update = Json::object();
    // The read mark and the flag are written whenever they are asked for, without a look at their
    // present value; the categories are compared first.
    if (changes.mark) update["isRead"] = *changes.mark == mail::MarkChange::read;
    if (changes.star) update["flag"] = {{"flagStatus", *changes.star ? "flagged" : "notFlagged"}};
    if (!changes.add.empty() || !changes.remove.empty()) {
      // A PATCH replaces the whole category list, so the full new list is sent and not just the
      // difference. An unchanged list is left out, which may leave the message with no update at
      // all.
      const auto current = text_elements(jm::member_or_null(m, "categories"));
      auto next = new_category_list(current, changes);
      if (next != current) update["categories"] = std::move(next);
    }
    if (!update.empty()) out.updates.push_back({"/me/messages/" + *id, std::move(update), "PATCH"});
    if (!changes.destination) continue;
    auto parent = outlook_id(jm::member_or_null(m, "parentFolderId"));
    if (!parent) {
      return Err(std::string(
          "could not tell which folder a message of this thread is in, so it could be in one "
          "Outlook keeps for itself; nothing in the thread was changed"));
    }
    // A message stays where it is if it is already in the destination, if it lies in a special
    // folder, or if a source is set and it lies elsewhere. Archiving sets the Inbox as source, so
    // the thread's messages in other folders are not moved.
    if (*parent == *changes.destination) continue;
    if (std::find(changes.special_ids.begin(), changes.special_ids.end(), *parent) !=
        changes.special_ids.end())
      continue;
    if (changes.source && *parent != *changes.source) continue;
    out.moves.push_back(
        {"/me/messages/" + *id + "/move", Json{{"destinationId", *changes.destination}}, "POST"});
  }
  return out;
}

// Splits at slashes and drops blank pieces: "/Work//Q1 /" gives "Work" and "Q1". A path of nothing
// but slashes and spaces gives no segments, which destination_folder reports as an empty name.
std::vector<std::string> destination_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t at = path.find('/', from);
    const std::string_view piece =
        path.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    const std::string_view trimmed = unicode::trim_white_space(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// Walks the path from the top, taking known folders from the map and creating the others, each
// below the one before. With just "Work" present, "Work/Q1/May" creates Q1 in Work and then May in
// Q1. If a later creation fails, the folders made before it stay.
Result<std::string, MicrosoftError> MicrosoftConnector::destination_folder(
    const store::ConnectedAccount& account, const MailboxFolders& map, const std::string& path,
    const CancellationToken& stop) const {
  std::optional<std::string> current;
  std::string walked;
  for (const auto& segment : destination_segments(path)) {
    // The cleaned name serves the lookup, since the map's paths are cleaned too; a new folder is
    // created under the segment as it was given.
    const std::string name = mail::clean_field(segment);
    walked = walked.empty() ? name : walked + "/" + name;
    auto found = std::find_if(map.folders.begin(), map.folders.end(),
                              [&](const FolderEntry& f) { return same_name(f.path, walked); });
    if (found != map.folders.end()) {
      current = found->id;
      continue;
    }
    const std::string where =
        current ? "/me/mailFolders/" + *current + "/childFolders" : "/me/mailFolders";
    auto made = graph_write(account, HttpMethod::post, where, Json{{"displayName", segment}}, stop);
    if (!made.result.ok()) return Err(std::move(made.result).error());
    // The id goes into the next path: it is held to Outlook's shape.
    auto id = outlook_id(jm::member_or_null(*made.result, "id"));
    if (!id) return Err(MicrosoftError("Outlook created a folder without an id"));
    current = std::move(*id);
  }
  if (!current) return Err(MicrosoftError("the folder name is empty"));
  return std::move(*current);
}

// Returns nothing on success, otherwise the reason to show for this thread. A thread that could
// not be read in full is refused before planning, as changing just the messages that were read
// would leave it half organised.
std::optional<std::string> MicrosoftConnector::organise_thread(
    const store::ConnectedAccount& account, const std::string& thread_id, const ChangeSet& changes,
    const CancellationToken& stop) const {
  mail::ListingCompleteness completeness;
  auto messages = list_thread_messages(account, thread_id, kOrganiseSelect, completeness, stop);
  if (!messages.ok()) return messages.error().text();
  if (completeness.cut) {
    return "this thread is too long to read in full (" +
           mail::partial_count(completeness, "messages") +
           "), so nothing in it was changed; organise it in Outlook";
  }
  if (messages->empty()) return std::string("this mailbox has no such thread");
  auto planned = thread_changes(changes, *messages);
  if (!planned.ok()) return planned.error();
  // Updates go first because a move can give a message a new id, and the planned paths hold the
  // old ones.
  for (const auto* requests : {&planned->updates, &planned->moves}) {
    if (requests->empty()) continue;
    if (stop.cancelled()) return std::string("the request was stopped");
    auto outcomes = graph_batch(account, *requests, stop);
    if (!outcomes.ok()) return outcomes.error().text();
    // The first failure ends the thread and skips the moves if it came from the updates. Requests
    // that already succeeded are not undone.
    for (const auto& outcome : *outcomes)
      if (!outcome.ok()) return outcome.error.text();
  }
  return std::nullopt;
}

// Settles everything the threads share before the first one starts: the map, the destination and
// the categories. From then on the tasks just read the ChangeSet, and the shared pointer keeps it
// alive for a task that outlasts this call.
mail::MailResult<mail::OrganiseResult> MicrosoftConnector::organise(
    const mail::ConnectedAccount& account, const std::vector<std::string>& thread_ids,
    const mail::OrganiseRequest& request, const CancellationToken& stop) {
  auto map = mailbox_folders(account, stop);
  if (!map.ok()) return Err(mail_error(map.error()));
  mail::OrganiseResult result;
  auto changes = std::make_shared<ChangeSet>();
  // An explicit destination wins over archiving. Archiving needs the Inbox id because, without a
  // source, messages would be moved from other folders as well.
  if (!request.move_to && request.archive) {
    if (!map->inbox_id)
      return Err(
          MailError::failure("could not find the Inbox to archive from; nothing was changed"));
    changes->source = *map->inbox_id;
    // With no archive id in the map, Graph's well-known name "archive" stands in, which it accepts
    // in place of a folder id.
    changes->destination = map->archive_id.value_or("archive");
  } else if (request.move_to) {
    // A destination that comes with an id is used directly, without walking the path or creating
    // folders.
    if (request.move_to_id) {
      changes->destination = *request.move_to_id;
    } else {
      auto folder = destination_folder(account, *map, *request.move_to, stop);
      if (!folder.ok()) {
        return Err(MailError::failure(
            "could not create the folder \"" + *request.move_to + "\"; nothing was moved",
            {folder.error().text()}));
      }
      changes->destination = std::move(*folder);
      result.created.push_back(*request.move_to);
    }
  }
  // New categories are created before any message is changed, so a failure here returns with every
  // thread as it was.
  for (const auto& tag : request.add_tags) {
    changes->add.push_back(tag.name);
    if (tag.id || holds_name(result.created, tag.name)) continue;
    auto made = graph_write(account, HttpMethod::post, "/me/outlook/masterCategories",
                            Json{{"displayName", tag.name}, {"color", "none"}}, stop);
    if (!made.result.ok()) {
      return Err(MailError::failure(
          "could not create the category \"" + tag.name + "\"; nothing was changed",
          {made.result.error().text()}));
    }
    result.created.push_back(tag.name);
  }
  for (const auto& tag : request.remove_tags) changes->remove.push_back(tag.name);
  changes->mark = request.mark;
  changes->star = request.star;
  // Carried along so that thread_changes leaves messages in these folders where they are.
  for (const auto& special : map->special_folders) changes->special_ids.push_back(special.id);

  auto self = twin();
  const store::ConnectedAccount who = account;
  using Outcome = std::optional<std::string>;
  // Each thread gets an outcome of its own, so one that fails does not fail the call or hide the
  // others' results. The text for a stop leaves open whether changes were made, because requests
  // may already have gone out.
  result.outcomes = mail::thread_outcomes<Outcome>(
      thread_ids, kOrganiseThreads,
      [&](size_t i) {
        // Copied, as are the account and the pointer to the changes, so the task holds no
        // reference to this call's arguments.
        const std::string thread = thread_ids[i];
        return runtime_.long_task([self, who, thread, changes](const CancellationToken& token) {
          return self->organise_thread(who, thread, *changes, token);
        });
      },
      [](StepOutcome<Outcome>&& outcome) -> Outcome {
        if (!outcome.ok())
          return "this thread's changes did not finish (they were stopped or failed)";
        return std::move(outcome.value());
      },
      "stopped before this thread's changes were confirmed; some may have been made", stop);
  return result;
}

}  // namespace qm::connectors::microsoft
