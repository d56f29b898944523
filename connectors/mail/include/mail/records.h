// The provider-neutral records that the mail and calendar back ends answer
// and the tools read: search criteria and pages, threads and their messages,
// drafts and sent messages, folder listings, organising requests, attachment
// descriptions and calendar events. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::mail {

// An instant, UTC, to the nanosecond.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The kind of id a back end's `check_id` looks at.
enum class IdKind : uint8_t { thread = 0, message = 1, attachment = 2 };

// The fixed description of a mail back end.
struct MailProviderInfo {
  std::string id;               // "gmail", "outlook"
  std::string display_name;     // "Gmail", "Outlook"
  std::string web_link;         // the web mail view
  std::string organising_hint;  // one sentence for the model
  bool operator==(const MailProviderInfo&) const = default;
};

// One of the well-known folders every back end maps to its own, or a folder
// named as the user gave it.
class SearchFolder {
 public:
  enum class Known { inbox, sent, drafts, archive };

  SearchFolder(Known known) : value_(known) {}  // NOLINT: a folder is its kind
  static SearchFolder named(std::string name) { return SearchFolder(std::move(name)); }
  // "inbox", "sent", "drafts" and "archive" in any ASCII case are the known
  // folders; any other name is a named folder, kept unchanged.
  static SearchFolder parse(std::string_view name);

  const Known* known() const { return std::get_if<Known>(&value_); }
  const std::string* name() const { return std::get_if<std::string>(&value_); }
  bool operator==(const SearchFolder&) const = default;

 private:
  explicit SearchFolder(std::string name) : value_(std::move(name)) {}
  std::variant<Known, std::string> value_;
};

// The criteria of one e-mail search. An absent field does not narrow it;
// when both dates are present, `after` is the earlier.
struct SearchCriteria {
  std::optional<std::string> text;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> subject;
  std::optional<SearchFolder> folder;
  std::optional<std::chrono::year_month_day> after;   // on or after
  std::optional<std::chrono::year_month_day> before;  // the day itself excluded
  std::optional<bool> unread;
  std::optional<bool> has_attachment;
  std::optional<bool> starred;
  bool identifiers_masked = false;
  bool operator==(const SearchCriteria&) const = default;
};

struct ThreadSummary {
  std::string thread_id;
  std::string date;
  std::string from;
  std::string subject;
  std::string snippet;
  uint64_t message_count = 0;
  bool more_messages = false;  // the thread may hold more than counted
  bool operator==(const ThreadSummary&) const = default;
};

struct SearchPage {
  std::vector<ThreadSummary> threads;
  std::optional<std::string> next_page_token;  // passed back as page_token
  bool filtered_after_search = false;          // matches were removed after the service answered
  bool operator==(const SearchPage&) const = default;
};

// Complete, or cut after `shown` items; `total` only when the service said
// and it is greater than `shown`.
struct ListingCompleteness {
  bool cut = false;
  uint64_t shown = 0;
  std::optional<uint64_t> total;

  static ListingCompleteness complete() { return {}; }
  static ListingCompleteness cut_at(uint64_t shown, std::optional<uint64_t> total = {}) {
    if (total && *total <= shown) total.reset();
    return {true, shown, total};
  }
  bool operator==(const ListingCompleteness&) const = default;
};

struct ThreadAttachment {
  std::string id;
  std::string name;  // as the sender gave it
  uint64_t size = 0;
  bool operator==(const ThreadAttachment&) const = default;
};

struct ThreadMessage {
  std::string id;
  std::optional<std::string> from, to, cc, date, subject;
  std::string body;  // plain text
  std::vector<ThreadAttachment> attachments;
  bool operator==(const ThreadMessage&) const = default;
};

struct MailThread {
  ListingCompleteness completeness;
  std::vector<ThreadMessage> messages;  // oldest first
  bool operator==(const MailThread&) const = default;
};

// The thread's latest message as a reply needs it. `in_reply_to` names that
// message in the back end's own terms (a Graph id, a Message-ID header).
struct ReplyContext {
  std::optional<std::string> from, to, reply_to, subject, in_reply_to;
  bool operator==(const ReplyContext&) const = default;
};

struct OutgoingMessage {
  std::vector<std::string> to;  // "a@b.example" or "Name <a@b.example>"
  std::vector<std::string> cc;
  std::string subject;
  std::string body;  // plain text
  bool operator==(const OutgoingMessage&) const = default;
};

struct ReplyDraft {
  std::string from;             // the mailbox's own address
  std::vector<std::string> to;  // bare addresses
  std::string subject;
  std::optional<std::string> in_reply_to;  // as in ReplyContext
  bool operator==(const ReplyDraft&) const = default;
};

struct SentMessage {
  std::string message_id;
  std::string thread_id;  // "unknown" when the back end did not name one
  bool operator==(const SentMessage&) const = default;
};

// A folder or a tag: the back end's id and its name ("a/b" for a nested
// folder).
struct MailLabel {
  std::string id;
  std::string name;
  bool operator==(const MailLabel&) const = default;
};

struct FolderListing {
  ListingCompleteness completeness;
  std::vector<MailLabel> folders;
  std::vector<MailLabel> tags;
  std::vector<std::string> special_folder_names;  // kept by the service for itself
  bool operator==(const FolderListing&) const = default;
};

// A tag of an organise request: without an id it is to be created.
struct OrganiseTag {
  std::optional<std::string> id;
  std::string name;
  bool operator==(const OrganiseTag&) const = default;
};

enum class MarkChange { read, unread };

struct OrganiseRequest {
  std::vector<OrganiseTag> add_tags;
  std::vector<OrganiseTag> remove_tags;
  std::optional<std::string> move_to;     // the folder's path as written
  std::optional<std::string> move_to_id;  // when the folder exists
  bool archive = false;
  std::optional<MarkChange> mark;
  std::optional<bool> star;
  bool operator==(const OrganiseRequest&) const = default;
};

struct ThreadOutcome {
  std::string thread_id;             // as passed
  std::optional<std::string> error;  // the error's whole text
  bool operator==(const ThreadOutcome&) const = default;
};

struct OrganiseResult {
  std::vector<std::string> created;     // in order
  std::vector<ThreadOutcome> outcomes;  // in the order of the call's threads
  bool operator==(const OrganiseResult&) const = default;
};

// Where an attachment's bytes are: behind the back end's id, or carried here.
struct AttachmentHandle {
  struct ById {
    std::string id;
    bool operator==(const ById&) const = default;
  };
  struct Inline {
    std::string bytes;
    bool operator==(const Inline&) const = default;
  };
  std::variant<ById, Inline> form;
  bool operator==(const AttachmentHandle&) const = default;
};

struct AttachmentInfo {
  AttachmentHandle handle;
  std::string thread_id;
  std::string name;
  std::optional<std::string> from;
  std::optional<std::string> subject;
  uint64_t size = 0;
  bool in_spam = false;
  bool in_trash = false;
  bool operator==(const AttachmentInfo&) const = default;
};

// A time a back end could not read.
struct UnreadableTime {
  bool operator==(const UnreadableTime&) const = default;
};

// An instant, the day of an all-day event (an end day is the day after the
// last), or a time the back end failed to read.
using EventTime = std::variant<Instant, std::chrono::year_month_day, UnreadableTime>;

struct CalendarEvent {
  std::string id;  // may be empty
  std::optional<std::string> summary;
  std::optional<std::string> location;
  EventTime start = UnreadableTime{};
  EventTime end = UnreadableTime{};
  bool operator==(const CalendarEvent&) const = default;
};

struct EventList {
  std::vector<CalendarEvent> events;  // in the back end's order
  bool more = false;                  // the service has further events
  bool operator==(const EventList&) const = default;
};

struct BusyInterval {
  Instant start;  // before end
  Instant end;
  bool operator==(const BusyInterval&) const = default;
};

// An event to create on the account's own calendar, without attendees. The
// times are instants meant in the calendar's zone `time_zone` (its IANA
// name), which the back end hands on with them.
struct NewEvent {
  std::string summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::string idempotency_key;  // 32 lower-case hexadecimal digits
  Instant start;
  Instant end;
  std::string time_zone;
  bool operator==(const NewEvent&) const = default;
};

}  // namespace qm::mail
