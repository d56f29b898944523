// The reading side of Outlook mail over Microsoft Graph, in the pieces the
// connector's operations are made of: the `$batch` forms (the sub-request
// JSON, the reply read by id, one item's outcome), whole conversations
// read page by page into a thread, the folder tree read level by level,
// the search's page tokens, query, grouping and thread summaries, and the
// message JSON of drafts and sends with the checks of a saved draft.
//
// Graph's answers are outside input. They are read leniently: a member of
// the wrong type counts as missing, an id that fails the Outlook id rule is
// absent, and nothing here throws; every walk is bounded by the reply's
// own size, which the request layer caps. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "connectors_microsoft/graph.h"
#include "mail/calendar_time.h"
#include "mail/error.h"
#include "mail/records.h"

namespace qm::connectors::microsoft {

// ---- $batch ----

inline constexpr size_t kBatchChunk = 20;
inline constexpr uint64_t kBatchWaitMin = 1;   // seconds
inline constexpr uint64_t kBatchWaitMax = 10;  // seconds
inline constexpr const char* kBatchUnanswered = "Microsoft Graph did not answer this request";

// One sub-request: `url` relative to Graph's root (path and query).
struct BatchRequest {
  std::string url;
  std::optional<Json> body;
  std::string method = "GET";
};

// What one sub-request came to: its JSON body (a 2xx; null when none),
// a 404, or any other failure, an unanswered request included.
struct BatchOutcome {
  enum class Kind { answer, not_found, failed };
  Kind kind = Kind::failed;
  Json body;
  MicrosoftError error;

  static BatchOutcome answer(Json body) { return {Kind::answer, std::move(body), {}}; }
  static BatchOutcome failure(Kind kind, MicrosoftError error) {
    return {kind, Json(), std::move(error)};
  }
  bool ok() const { return kind == Kind::answer; }
};

// The batch body of the requests at `positions`, each sub-request's id
// its position in the whole list, with the mail `Prefer` header (and the
// JSON content type when it has a body).
Json batch_request_json(const std::vector<BatchRequest>& requests,
                        const std::vector<size_t>& positions);
// The items of a batch reply's `responses` by id (none when it is not an
// array).
BatchReplies collect_batch_answers(const Json& reply);
// One answered sub-request: 2xx gives its body; otherwise "Microsoft Graph
// returned <status>: <code>: <message>", the code "unknown" when Graph
// names none, cut to 300 characters with "…".
BatchOutcome batch_result(uint16_t status, const Json& body);
// How long a chunk waits before its second pass, from the longest
// Retry-After of its held requests.
uint64_t batch_wait_seconds(uint64_t longest_retry_after);

// The path and the pairs form-encoded after "?" (the path alone for none).
std::string relative_url(std::string_view path, const QueryPairs& pairs);

// ---- Threads ----

inline constexpr size_t kThreadCap = 250;
// Pages of one conversation followed at most: five of 50 hold the cap,
// and Graph may answer fewer a page, but a chain that never ends (empty
// pages that each name a next one) must.
inline constexpr size_t kThreadMostPages = 25;
inline constexpr const char* kThreadSelect =
    "id,conversationId,receivedDateTime,from,toRecipients,ccRecipients,replyTo,subject,body,"
    "hasAttachments,isDraft";
inline constexpr const char* kReplySelect =
    "id,receivedDateTime,from,toRecipients,replyTo,subject,isDraft";

// `$filter` on the conversation (apostrophes doubled), `$select`, `$top` 50.
QueryPairs thread_query(std::string_view conversation_id, std::string_view select);

// "Name" <address>, the address alone when the name is empty or the same;
// none without an address.
std::optional<std::string> format_address(const Json& recipient);
// The present addresses of an array, joined by ", "; none when there are none.
std::optional<std::string> join_addresses(const Json& recipients);
// `receivedDateTime` in `zone` as "Mon 3 Feb 2025, 9:05 am"; text that does
// not read, cut to 40 characters; none when it is not a string.
std::optional<std::string> received_date_text(const Json& message, const mail::Zone& zone);
// The computer's zone: TZ, else the system's.
const mail::Zone& computer_zone();

// One message, with the attachment listing of its message when it has one.
mail::ThreadMessage thread_message(const Json& message, const Json* attachments,
                                   const mail::Zone& zone);
mail::ReplyContext reply_context_from_message(const Json& message);

// A conversation's listing pages, taken in order.
class ThreadPages {
 public:
  // The first page also gives the count Graph reported.
  void add(const Json& page);
  // The next page's address, while one is left, more are wanted and fewer
  // than kThreadMostPages were taken.
  std::optional<std::string> next_link() const;
  // Why the pages cannot be read as the conversation: a page that holds
  // no list of messages, or a chain of pages that did not end.
  std::optional<std::string> fault() const;
  // The first 250 in Graph's order, then oldest first; cut when a link
  // was left or more came.
  std::vector<Json> finish(mail::ListingCompleteness& completeness);

 private:
  std::vector<Json> messages_;
  std::optional<uint64_t> total_;
  std::optional<std::string> next_;
  bool first_ = true;
  bool malformed_ = false;
  size_t pages_ = 0;
};

// ---- Folders ----

inline constexpr size_t kFolderCap = 500;
// Pages of one folder listing followed at most: ten of 100 hold the main
// part and its overflow, and Graph may answer fewer a page.
inline constexpr size_t kFolderMostPages = 30;
inline constexpr size_t kFolderListings = 4;
inline constexpr const char* kFolderSelect = "id,displayName,childFolderCount";
// The well-known folders, Inbox and Archive first, then those kept by
// Outlook for itself.
inline constexpr const char* kWellKnownFolders[] = {
    "inbox", "archive", "deleteditems", "junkemail", "drafts", "sentitems", "outbox", "syncissues"};

// One paged folder listing: the main part (pages while it holds fewer than
// 500), then an overflow of up to 500 more that is only counted.
class FolderPages {
 public:
  void add(const Json& page);
  std::optional<std::string> next_link() const;
  // Whether the listing stopped with pages left (the overflow is dropped).
  bool stopped_early() const { return next_ && overflow_.size() >= kFolderCap; }
  // Whether kFolderMostPages pages were taken and the last still named
  // another, short of the folders wanted: a chain that would not end.
  bool endless() const {
    return next_ && overflow_.size() < kFolderCap && pages_ >= kFolderMostPages;
  }
  size_t pages() const { return pages_; }
  const std::vector<Json>& main() const { return main_; }
  const std::vector<Json>& overflow() const { return overflow_; }

 private:
  std::vector<Json> main_;
  std::vector<Json> overflow_;
  std::optional<std::string> next_;
  size_t pages_ = 0;
};

struct FolderEntry {
  std::string id;
  std::string path;
  bool operator==(const FolderEntry&) const = default;
};
struct PendingFolder {
  std::string id;
  std::string path;
  uint64_t child_count = 1;
};
struct SpecialFolder {
  std::string id;
  std::string name;
};

// The breadth-first walk's state.
struct FolderWalk {
  std::vector<std::string> special_ids;
  std::vector<FolderEntry> collected;
  std::vector<PendingFolder> next;
  uint64_t left = 0;
  bool exact = true;

  // The folders of one listing below `parent` ("" for the top level).
  void take(const FolderPages& pages, const std::string& parent);
  // The walk stopped at a level it does not list.
  void stop_at_level();
  // The first 500 folders, Inbox first, then by lower-cased path; and
  // whether the walk saw them all.
  std::vector<FolderEntry> finish(const std::optional<std::string>& inbox_id,
                                  mail::ListingCompleteness& completeness);
};

struct MailboxFolders {
  mail::ListingCompleteness completeness;
  std::vector<FolderEntry> folders;
  std::vector<mail::MailLabel> categories;
  std::vector<SpecialFolder> special_folders;
  std::optional<std::string> inbox_id;
  std::optional<std::string> archive_id;
};

// The categories of a masterCategories answer, by lower-cased name.
std::vector<mail::MailLabel> category_entries(const Json& answer);
// The id of the first folder whose path is `name`, ASCII case ignored;
// else "this mailbox has no folder named ...".
Result<std::string, std::string> find_folder(const std::vector<FolderEntry>& folders,
                                             std::string_view name);

// ---- Search ----

inline constexpr const char* kSearchSelect =
    "id,conversationId,receivedDateTime,from,subject,bodyPreview,isRead,flag,parentFolderId";
inline constexpr const char* kSummarySelect = "id,receivedDateTime,from,subject,bodyPreview";
inline constexpr size_t kMaxSkipToken = 95;
inline constexpr const char* kSpecialFoldersMissing =
    "could not find the Junk Email and Deleted Items folders to leave out of the search";

// Where a page starts: the first, after a skip count, or at a skip token.
struct PagePosition {
  std::optional<uint64_t> skip;
  std::optional<std::string> skip_token;
  bool operator==(const PagePosition&) const = default;
};
// "s<count>" or "k<hex of the skip token's bytes>".
Result<PagePosition, MicrosoftError> decode_page_token(std::string_view token);
// The token of a next link's last `$skiptoken` (1 to 95 bytes), else its
// last `$skip`; none for anything else.
std::optional<std::string> next_page_token_from_link(std::string_view link);

struct SearchQuery {
  std::string path;
  QueryPairs pairs;
  bool local_check = false;  // unread and starred are tested here
};
// `folder_segment`: the well-known name or the folder id; empty for all.
SearchQuery search_query(const mail::SearchCriteria& criteria, const std::string& folder_segment,
                         uint32_t max_results, const PagePosition& position);

// Keeps the messages whose `parentFolderId` is a usable id other than
// these.
void drop_special_folder_messages(std::vector<Json>& messages, const std::vector<std::string>& ids);
bool matches_flags(const mail::SearchCriteria& criteria, const Json& message);

struct ConversationGroup {
  std::string conversation_id;
  std::vector<Json> messages;  // newest first
};
std::vector<ConversationGroup> group_by_conversation(std::vector<Json> messages);
std::vector<BatchRequest> thread_listing_requests(const std::vector<ConversationGroup>& groups);
// From the thread's own listing when it answered, else from its messages
// on the page.
mail::ThreadSummary summarise_thread(const ConversationGroup& group, const Json* answer,
                                     const mail::Zone& zone);

// ---- Organising ----

inline constexpr size_t kOrganiseThreads = 2;
inline constexpr const char* kOrganiseSelect = "id,parentFolderId,categories";

// One call's changes, the same for every thread.
struct ChangeSet {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  std::optional<std::string> destination;
  std::optional<std::string> source;  // archiving: only from the Inbox
  std::optional<mail::MarkChange> mark;
  std::optional<bool> star;
  std::vector<std::string> special_ids;  // folders Outlook keeps for itself
};
struct ThreadChanges {
  std::vector<BatchRequest> updates;
  std::vector<BatchRequest> moves;
};
// Names equal with ASCII case ignored.
bool same_name(std::string_view a, std::string_view b);
// The current categories without those removed, then those added that
// are not there yet.
std::vector<std::string> new_category_list(const std::vector<std::string>& current,
                                           const ChangeSet& changes);
// A PATCH only where something changes; a move only from the right
// folder. Nothing when a message cannot be read.
Result<ThreadChanges, std::string> thread_changes(const ChangeSet& changes,
                                                  const std::vector<Json>& messages);
// The segments of a destination path, trimmed, the empty ones left out.
std::vector<std::string> destination_segments(std::string_view path);

// ---- Attachments ----

inline constexpr const char* kFileAttachmentType = "#microsoft.graph.fileAttachment";
inline constexpr const char* kNoAttachmentContent = "Outlook gave no content for that attachment";

// The four lookups of one attachment, in the order they are checked.
std::vector<BatchRequest> attachment_lookups(const std::string& message_id,
                                             const std::string& attachment_id);
// A special folder's id; none when the mailbox has no such folder.
Result<std::optional<std::string>, mail::MailError> special_folder_id(const BatchOutcome& outcome,
                                                                      const std::string& name);
Result<mail::AttachmentInfo, mail::MailError> attachment_info_from_answers(
    const Json& message, const Json& attachment, const std::optional<std::string>& junk_id,
    const std::optional<std::string>& deleted_id);
// The batch's outcomes, checked in that order: message, attachment, Junk
// Email, Deleted Items, then the file type and the folder.
Result<mail::AttachmentInfo, mail::MailError> attachment_info_from_outcomes(
    const std::vector<BatchOutcome>& outcomes);

// ---- Drafts and sends ----

inline constexpr const char* kRecipientsNotApproved =
    "Outlook did not set the draft's recipients as approved, so nothing was sent; the draft is in "
    "Drafts";
inline constexpr const char* kDraftNotApproved =
    "Outlook did not save the draft as approved, so nothing was sent; the draft is in Drafts";
inline constexpr const char* kSendUnknown =
    "Outlook may have sent the message although it did not confirm it; check the Sent Items "
    "folder before sending it again";
inline constexpr const char* kDraftSelect =
    "id,conversationId,isDraft,subject,body,toRecipients,ccRecipients,bccRecipients";
// The most attachments of a draft that are looked at; a draft with more
// is refused.
inline constexpr size_t kDraftAttachmentsCap = 20;

// {emailAddress: {address, name}}, the name only when the text gives one.
Json recipient_json(std::string_view text);
Json recipients_json(const std::vector<std::string>& texts);
Json new_message_json(const mail::OutgoingMessage& message);
Json reply_update_json(const mail::ReplyDraft& reply, const std::string& body);
void set_internet_message_id(Json& message, const std::optional<std::string>& message_id);
// Trimmed, ASCII letters lower-cased; elements without a text address
// skipped.
std::vector<std::string> recipient_addresses(const Json& recipients);
std::vector<std::string> approved_addresses(const std::vector<std::string>& texts);
Result<void, std::string> check_saved_recipients(const Json& saved,
                                                 const std::vector<std::string>& to,
                                                 const std::vector<std::string>& cc);

// What the user approved of a message about to go out.
struct ApprovedMessage {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body;
};
// The saved draft against the approved message: its recipients, then its
// subject and its text body (line ends read as LF).
Result<void, std::string> check_saved_draft(const Json& saved, const ApprovedMessage& approved);

}  // namespace qm::connectors::microsoft
