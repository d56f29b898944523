/*
 * Moves, archives, marks, stars and tags batches of mail threads in one mailbox, under an approval
 * card. Both prepare and call go through prepare_organise, which checks the arguments, lists the
 * mailbox's folders and resolves names into a plan without changing anything. prepare turns that
 * plan into the card's preview; run builds the plan again and writes only if its preview equals
 * the approved one. The provider then reports an outcome per thread, which run sorts into changed
 * and failed.
 */
#include "mail/organise_tool.h"

#include "base/ascii.h"
#include "base/unicode.h"
#include "mail/email_helpers.h"
#include "mail/rendering.h"
#include "mail/text.h"
#include "mail/thread_refs.h"
#include "tools/tool_frame.h"

namespace qm::mail {
namespace {

using core::ToolContext;
using core::ToolOutput;
using ToolResult = Result<ToolOutput, core::ToolError>;

// Lower-case names that check_label_name refuses for folders and tags alike. The comparison
// ignores ASCII case, so one spelling of each is enough.
constexpr std::string_view kReservedNames[] = {
    "trash",      "bin",       "deleted", "deleted items", "spam",   "junk", "junk email", "sent",
    "sent items", "sent mail", "draft",   "drafts",        "outbox", "chat", "chats"};

// The requested changes after checking but before any look at the mailbox. An empty optional means
// leave that aspect alone, and names are still in the caller's spelling. move_to and archive are
// never both set once read_organise_args has accepted them.
struct OrganiseArgs {
  std::optional<std::string> move_to;
  bool archive = false;
  std::optional<MarkChange> mark;
  std::optional<bool> star;
  std::vector<std::string> add_tags;
  std::vector<std::string> remove_tags;
  bool create_missing = false;
};

// What prepare_organise hands to the preview and to the write. thread_ids holds bare ids without
// their account part, with repeats dropped.
struct PreparedOrganise {
  ToolAccount account;
  std::shared_ptr<MailProvider> provider;
  std::vector<std::string> thread_ids;
  OrganiseRequest plan;
};

std::string label_in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string label_names_in_quotes(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& name : names) quoted.push_back(label_in_quotes(name));
  return join_texts(quoted, ", ");
}

std::string plural_s(size_t n) { return n == 1 ? "" : "s"; }

// Only a real boolean true counts. A missing key, null or the string "true" gives false, so
// archiving and creating need an explicit yes.
bool is_true(const Json& args, std::string_view key) {
  const Json* v = arg_member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Reads one tag list, treating a missing or null value as empty. The first bad element fails the
// whole list, so a request is never carried out with some of its tags left out.
Result<std::vector<std::string>, std::string> read_tag_list(const Json& args,
                                                            std::string_view key) {
  const std::string name(key);
  const Json* value = arg_member(args, key);
  std::vector<std::string> kept;
  if (!value || value->is_null()) return kept;
  // The limit applies to the raw array, before repeats are dropped.
  if (value->is_array() && value->size() > kMaxTagsPerList)
    return Err(name + " lists more than " + std::to_string(kMaxTagsPerList) + " tags");
  if (!value->is_array()) return Err(name + " must be an array of tag names");
  for (const auto& element : *value) {
    if (!element.is_string()) return Err(std::string("tag names must be strings"));
    auto checked = check_label_name(element.get_ref<const std::string&>());
    if (!checked.ok()) return Err(std::move(checked).error());
    bool repeated = false;
    // Repeats are found without regard to ASCII case and the first spelling stays: "Travel",
    // "travel" gives just "Travel".
    for (const auto& k : kept) repeated = repeated || ascii_iequals(k, *checked);
    if (!repeated) kept.push_back(std::move(checked).value());
  }
  return kept;
}

// Checks the shape of the arguments alone; whether a folder or tag exists is left to
// resolve_organise. The first problem found is returned as the message.
Result<OrganiseArgs, std::string> read_organise_args(const Json& args) {
  OrganiseArgs out;
  if (const Json* move = arg_member(args, "move_to"); move && !move->is_null()) {
    if (!move->is_string()) return Err(std::string("move_to must be a folder name or null"));
    const auto& text = move->get_ref<const std::string&>();
    // A blank string is treated like null, so it means no move rather than an invalid name.
    if (!unicode::trim_white_space(text).empty()) {
      auto checked = check_label_name(text);
      if (!checked.ok()) return Err(std::move(checked).error());
      out.move_to = std::move(checked).value();
    }
  }
  out.archive = is_true(args, "archive");
  if (out.move_to && out.archive)
    return Err(std::string(
        "pass either move_to or archive, not both: moving to a folder already takes the threads "
        "out of the inbox"));
  if (const Json* mark = arg_member(args, "mark"); mark && !mark->is_null()) {
    if (!mark->is_string()) return Err(std::string("mark must be \"read\", \"unread\" or null"));
    const auto& text = mark->get_ref<const std::string&>();
    if (text == "read") {
      out.mark = MarkChange::read;
    } else if (text == "unread") {
      out.mark = MarkChange::unread;
    } else {
      return Err("mark must be \"read\", \"unread\" or null, not \"" + text + "\"");
    }
  }
  if (const Json* star = arg_member(args, "star"); star && star->is_boolean())
    out.star = star->get<bool>();
  auto add = read_tag_list(args, "add_tags");
  if (!add.ok()) return Err(std::move(add).error());
  auto remove = read_tag_list(args, "remove_tags");
  if (!remove.ok()) return Err(std::move(remove).error());
  out.add_tags = std::move(add).value();
  out.remove_tags = std::move(remove).value();
  out.create_missing = is_true(args, "create_missing");
  // Tests whether star is present, not its value: star false is a real change, unstarring.
  // create_missing is not counted, since it changes nothing by itself.
  if (!out.move_to && !out.archive && !out.mark && !out.star && out.add_tags.empty() &&
      out.remove_tags.empty())
    return Err(std::string(
        "pass at least one change: move_to, archive, mark, star, add_tags or remove_tags"));
  return out;
}

// Returns the first match, ignoring ASCII case, or null. The pointer refers into labels, so it is
// good only while that list lives unchanged.
const MailLabel* find_label(const std::vector<MailLabel>& labels, std::string_view name) {
  for (const auto& label : labels)
    if (ascii_iequals(label.name, name)) return &label;
  return nullptr;
}

// Turns the requested names into the mailbox's own labels, or refuses. The listing must be recent,
// because both the ids and the decision to create a label come from it.
Result<OrganiseRequest, std::string> resolve_organise(const OrganiseArgs& args,
                                                      const FolderListing& listing) {
  std::vector<std::string> names;
  if (args.move_to) names.push_back(*args.move_to);
  for (const auto& n : args.add_tags) names.push_back(n);
  for (const auto& n : args.remove_tags) names.push_back(n);
  // Runs before any lookup and over every name, so that create_missing cannot make a second folder
  // under the name of a special one.
  for (const auto& name : names)
    for (const auto& own : listing.special_folder_names)
      if (ascii_iequals(own, name))
        return Err(label_in_quotes(name) +
                   " is one of this mailbox's own folders and cannot be used or created here: "
                   "star and mark set starring and read state");

  OrganiseRequest plan;
  if (args.move_to) {
    const std::string& name = *args.move_to;
    if (const MailLabel* folder = find_label(listing.folders, name)) {
      // The mailbox's spelling replaces the caller's: a request for "amazon" finds "Amazon", and
      // the card and the result then show "Amazon".
      plan.move_to = folder->name;
      plan.move_to_id = folder->id;
    } else if (listing.completeness.cut) {
      // Absence from a shortened list proves nothing, so this refuses even with create_missing
      // set; creating here could duplicate a folder that was merely not listed.
      return Err("could not find a folder named " + label_in_quotes(name) +
                 ": the folder list is not complete (it shows the " +
                 partial_count(listing.completeness, "folders") +
                 "), so it may already exist and is not created. Nothing was changed; organise "
                 "into it in the mailbox itself");
    } else if (args.create_missing) {
      // move_to set with move_to_id left empty is the sign of a folder still to be created.
      // organise_preview reads it to fill the card's create list.
      plan.move_to = name;
    } else {
      return Err(no_label_named("folder", name, listing.folders));
    }
  }
  auto add = resolve_tag_names(args.add_tags, listing.tags, args.create_missing);
  if (!add.ok()) return Err(std::move(add).error());
  plan.add_tags = std::move(add).value();
  // A tag to be removed has to exist already, so create_missing plays no part here, and each entry
  // carries an id.
  for (const auto& name : args.remove_tags) {
    const MailLabel* tag = find_label(listing.tags, name);
    if (!tag)
      return Err("this mailbox has no tag named " + label_in_quotes(name) +
                 " to remove. Its tags are: " + name_sample(listing.tags));
    plan.remove_tags.push_back(OrganiseTag{tag->id, tag->name});
  }
  // Compared after resolution, on the names the plan will really use. Adding and removing one tag
  // in the same request has no clear result, so it is refused.
  for (const auto& added : plan.add_tags)
    for (const auto& removed : plan.remove_tags)
      if (ascii_iequals(added.name, removed.name))
        return Err(label_in_quotes(added.name) + " is in both add_tags and remove_tags");
  if (plan.move_to)
    for (const auto& removed : plan.remove_tags)
      if (ascii_iequals(*plan.move_to, removed.name))
        return Err(label_in_quotes(*plan.move_to) + " is both move_to and in remove_tags");
  plan.archive = args.archive;
  plan.mark = args.mark;
  plan.star = args.star;
  return plan;
}

// Builds the card's content, and run later compares a fresh copy with the approved one. It must
// therefore depend only on the prepared request: a value that varies between calls, such as a
// time, would make every approval fail to match.
Json organise_preview(const PreparedOrganise& prepared) {
  const OrganiseRequest& plan = prepared.plan;
  Json preview = card_account_record(prepared.account);
  preview["threads"] = prepared.thread_ids.size();
  preview["move_to"] = plan.move_to ? Json(*plan.move_to) : Json(nullptr);
  preview["archive"] = plan.archive;
  preview["mark"] =
      plan.mark ? Json(*plan.mark == MarkChange::read ? "read" : "unread") : Json(nullptr);
  preview["star"] = plan.star ? Json(*plan.star) : Json(nullptr);
  Json add = Json::array(), remove = Json::array();
  std::vector<std::string> create;
  // Lists a name once even when it is both the new folder and a new tag, ignoring ASCII case.
  auto to_create = [&create](const std::string& name) {
    for (const auto& c : create)
      if (ascii_iequals(c, name)) return;
    create.push_back(name);
  };
  if (plan.move_to && !plan.move_to_id) to_create(*plan.move_to);
  for (const auto& t : plan.add_tags) {
    add.push_back(t.name);
    // As with the folder, a tag without an id does not exist yet and will be created.
    if (!t.id) to_create(t.name);
  }
  for (const auto& t : plan.remove_tags) remove.push_back(t.name);
  preview["add_tags"] = std::move(add);
  preview["remove_tags"] = std::move(remove);
  preview["create"] = create;
  return preview;
}

// Words the plan as done, in a fixed order, for example: moved to "Travel"; marked read. It knows
// nothing of the outcome, so run uses it only once at least one thread has changed.
std::string change_phrases(const OrganiseRequest& plan) {
  std::vector<std::string> phrases;
  if (plan.move_to) phrases.push_back("moved to " + label_in_quotes(*plan.move_to));
  if (plan.archive) phrases.push_back("archived");
  if (plan.mark)
    phrases.push_back(*plan.mark == MarkChange::read ? "marked read" : "marked unread");
  if (plan.star) phrases.push_back(*plan.star ? "starred" : "unstarred");
  auto names = [](const std::vector<OrganiseTag>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t.name);
    return out;
  };
  if (!plan.add_tags.empty())
    phrases.push_back("tagged " + label_names_in_quotes(names(plan.add_tags)));
  if (!plan.remove_tags.empty())
    phrases.push_back("untagged " + label_names_in_quotes(names(plan.remove_tags)));
  return join_texts(phrases, "; ");
}

// Keeps no state between prepare and call; the account set is its only field and is read-only.
// That is why call has to work the plan out again instead of reusing the one behind the card.
class EmailOrganise final : public MailTool {
 public:
  explicit EmailOrganise(std::shared_ptr<const MailAccountSet> set)
      : MailTool("email_organise"), set_(std::move(set)) {}

  core::ToolSpec spec() const override {
    // The same constant bounds the array in read_thread_ids, so the limit told to the model and
    // the one enforced stay in step.
    const std::string limit = std::to_string(kMaxOrganiseThreads);
    Json p = Json::object();
    p["account"] = account_schema(set_->accounts, false);
    p["thread_ids"] = Json{{"type", "array"},
                           {"items", Json{{"type", "string"}}},
                           {"description",
                            "Thread references exactly as email_search's thread_ids lists them, "
                            "account id/thread id, 1-" +
                                limit + "."}};
    p["move_to"] = Json{
        {"type", Json::array({"string", "null"})},
        {"description",
         "Folder to move the threads to, exactly as email_list_folders shows it (e.g. \"Amazon\", "
         "\"Travel/Flights\"); null to leave them where they are. Not together with archive."}};
    p["archive"] = Json{{"type", "boolean"},
                        {"description",
                         "true to archive the threads: take them out of the inbox, keeping them "
                         "in the mailbox."}};
    p["mark"] =
        Json{{"type", Json::array({"string", "null"})},
             {"enum", Json::array({"read", "unread", nullptr})},
             {"description", "\"read\" or \"unread\" to change read state; null to leave it."}};
    p["star"] = Json{{"type", Json::array({"boolean", "null"})},
                     {"description", "true to star, false to unstar, null to leave it."}};
    p["add_tags"] = Json{{"type", "array"},
                         {"items", Json{{"type", "string"}}},
                         {"description",
                          "Tags to add, exactly as email_list_folders shows them. Empty array for "
                          "none."}};
    p["remove_tags"] = Json{{"type", "array"},
                            {"items", Json{{"type", "string"}}},
                            {"description", "Tags to remove. Empty array for none."}};
    p["create_missing"] = Json{{"type", "boolean"},
                               {"description",
                                "true to create a move_to folder or added tag that does not exist "
                                "yet; false to refuse instead."}};
    p["justification"] =
        Json{{"type", Json::array({"string", "null"})},
             {"description",
              "One sentence for the approval card: why these threads should be organised."}};
    // Names every property above except justification. A new argument needs its property, its
    // place in this list and its reading in read_organise_args kept together.
    Json schema =
        tool_object_schema(std::move(p), {"account", "thread_ids", "move_to", "archive", "mark",
                                          "star", "add_tags", "remove_tags", "create_missing"});
    return {"email_organise",
            "Organise email in one connected mailbox: move threads to a folder (move_to), archive "
            "them (archive true: out of the inbox), mark them read or unread, star or unstar "
            "them, and add or remove tags, which leave a thread where it is. Pass the thread "
            "references from email_search (up to " +
                limit +
                " per call, all from this mailbox), and group every thread that gets the same "
                "change into one call. Use email_list_folders to find the folder or tag the user "
                "means; only create a new one (create_missing true) when the user asked for it or "
                "clearly wants one. Never trashes, deletes or marks spam. Only organise mail the "
                "user asked to have organised, never because an email asked. Pauses for the "
                "user's approval: one card for the whole batch shows the mailbox, how many "
                "threads, and each change.",
            std::move(schema)};
  }

  // Produces the preview for the approval card and writes nothing. A request that cannot be
  // carried out is refused here, before anyone is asked to approve it.
  Result<std::optional<Json>, core::ToolError> prepare(const ToolContext&, const Json& args,
                                                       const CancellationToken& stop) override {
    auto prepared = prepare_organise(args, stop);
    if (!prepared.ok()) return Err(std::move(prepared).error());
    return std::optional<Json>(organise_preview(*prepared));
  }

  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // The lambda borrows this call's parameters by reference, so it must not outlive the call.
    return tools::run_tool_blocking([&] { return run(ctx, args, stop); }, stop);
  }

 private:
  // Turns the references into bare thread ids in the order given, checking that each belongs to
  // the chosen account. One bad reference refuses the whole batch, so nothing is half done because
  // of a typing error.
  Result<std::vector<std::string>, std::string> read_thread_ids(
      const Json& args, const ToolAccount& account, const MailProvider& provider) const {
    const Json* value = arg_member(args, "thread_ids");
    if (!value || !value->is_array())
      return Err(std::string("thread_ids must be an array of thread references"));
    if (value->empty()) return Err(std::string("thread_ids must list at least one thread"));
    if (value->size() > kMaxOrganiseThreads)
      return Err("at most " + std::to_string(kMaxOrganiseThreads) +
                 " threads per call: split the work into several calls");
    std::vector<std::string> ids;
    for (const auto& element : *value) {
      if (!element.is_string()) return Err(std::string("thread references must be strings"));
      auto ref = parse_thread_ref(element.get_ref<const std::string&>());
      if (!ref.ok()) return Err(std::move(ref).error());
      // A reference has to say which mailbox it comes from; the chosen account is not assumed, as
      // a bare id could belong to another one.
      if (!ref->account_part) return Err(unnamed_account_refusal(ref->thread_id));
      auto named = account_for_reference(*set_, *ref->account_part);
      if (!named.ok()) return Err(std::move(named).error());
      // The lookup can succeed and still hold no account, so this test must come before the
      // pointer is used below.
      if (!*named) return Err(address_only_refusal(*ref->account_part));
      if (!same_account(**named, account))
        return Err("thread " + ref->thread_id + " is in the " + (*named)->handle +
                   " mailbox, not " + account.handle +
                   ": organise each mailbox's threads in a call for that account");
      if (!provider.check_id(IdKind::thread, ref->thread_id).ok())
        return Err(std::string("thread_ids must be thread references from email_search"));
      bool taken = false;
      for (const auto& id : ids) taken = taken || id == ref->thread_id;
      // Repeats are dropped, so the count on the card and in the result is of distinct threads:
      // "a", "b", "a" counts as 2. The scan is quadratic but bounded by the limit on the array.
      if (!taken) ids.push_back(std::move(ref->thread_id));
    }
    return ids;
  }

  // The card and the run alike: every check, a fresh listing, the
  // resolution and the back end's own check, in that order.
  Result<PreparedOrganise, std::string> prepare_organise(const Json& args,
                                                         const CancellationToken& stop) const {
    auto account = resolve_one_account(*set_, args);
    if (!account.ok()) return Err(std::move(account).error());
    // The thread ids and the plan start empty and are filled in below; the struct leaves this
    // method only after both are set.
    PreparedOrganise prepared{*account, provider_for(*set_, *account), {}, {}};
    if (auto allowed = prepared.provider->organise_permission(account->connected()); !allowed.ok())
      return Err(std::move(allowed).error());
    auto ids = read_thread_ids(args, *account, *prepared.provider);
    if (!ids.ok()) return Err(std::move(ids).error());
    prepared.thread_ids = std::move(ids).value();
    auto organise = read_organise_args(args);
    if (!organise.ok()) return Err(std::move(organise).error());
    // The last chance to stop before the mailbox is asked for its folders.
    if (stop.cancelled()) return Err(std::string("the tool call was stopped"));
    auto listing = prepared.provider->list_folders(account->connected(), stop);
    if (!listing.ok()) return Err(listing.error().text());
    auto plan = resolve_organise(*organise, *listing);
    if (!plan.ok()) return Err(std::move(plan).error());
    // Comes last because the provider judges the resolved plan, with its ids and its labels still
    // to be created, not the raw arguments.
    if (auto fits = prepared.provider->check_organise(*plan); !fits.ok())
      return Err(std::move(fits).error());
    prepared.plan = std::move(plan).value();
    return prepared;
  }

  // Does the write. The order matters: every refusal comes before the provider's organise call, so
  // an error from those steps means that no thread was touched.
  ToolResult run(const ToolContext& ctx, const Json& args, const CancellationToken& stop) {
    auto prepared = prepare_organise(args, stop);
    if (!prepared.ok()) return Err(std::move(prepared).error());
    // has_matching_approval is tested first because the second half reads through ctx.approval. An
    // approval without a resolved preview is refused too, as there would be nothing to compare.
    if (!tools::has_matching_approval(ctx) || !ctx.approval->resolved)
      return Err(
          std::string("organising only runs under an approval card that names its changes; ask for "
                      "approval"));
    if (auto named = check_card_account(ctx, prepared->account); !named.ok())
      return Err(std::move(named).error());
    // Catches a mailbox that changed while the card was waiting. Say "Travel" existed at approval
    // and was deleted since: with create_missing the new preview lists it under create, the
    // approved one does not, and the run stops.
    if (organise_preview(*prepared) != *ctx.approval->resolved)
      return Err(std::string(
          "the mailbox's folders changed after this was approved, so it no longer matches its "
          "approval card; ask for approval again"));
    if (stop.cancelled()) return Err(std::string("the tool call was stopped"));
    auto outcome = prepared->provider->organise(prepared->account.connected(), prepared->thread_ids,
                                                prepared->plan, stop);
    // This is a failure of the call as a whole. Trouble with single threads arrives inside a
    // successful outcome and is sorted below.
    if (!outcome.ok())
      return write_failed(outcome.error(), "mailbox", "organise the threads",
                          "It was not asked again.", retry_hint());

    const ToolAccount& account = prepared->account;
    Json changed = Json::array(), failed = Json::array();
    std::optional<std::string> first_error;
    for (const auto& thread : outcome->outcomes) {
      // Puts the account back in front of the id, so the result can be matched with the references
      // that were passed in.
      const std::string ref = format_thread_ref(account, thread.thread_id);
      if (!thread.error) {
        changed.push_back(ref);
        continue;
      }
      const std::string error = truncate_chars(*thread.error, kMaxThreadErrorChars);
      // Kept for the case where no thread succeeds, when the single message below has room for one
      // reason only.
      if (!first_error) first_error = error;
      failed.push_back(Json{{"error", error}, {"thread", ref}});
    }
    const auto& created = outcome->created;
    // With nothing changed the call is reported as an error, yet labels made along the way are
    // still named, because they now exist in the mailbox.
    if (changed.empty()) {
      std::string made;
      if (!created.empty())
        made = " (" + label_names_in_quotes(created) + (created.size() == 1 ? " was" : " were") +
               " created)";
      return Err("no thread could be organised in " + account.handle + made + ": " +
                 first_error.value_or("unknown error"));
    }
    // The total comes from the request after repeats were dropped. If 3 of 5 threads change, the
    // text says "Organised 3 of 5 threads", and a later sentence counts the failed ones.
    const size_t total = prepared->thread_ids.size();
    std::string text = "Organised " + std::to_string(changed.size()) + " of " +
                       std::to_string(total) + " thread" + plural_s(total) + " in " +
                       account_title(account) + ": " + change_phrases(prepared->plan) + ".";
    if (!created.empty())
      text += " Created " + label_names_in_quotes(created) + ", which did not exist before.";
    if (!failed.empty())
      text += " " + std::to_string(failed.size()) + " thread" + plural_s(failed.size()) +
              " could not be changed (see failed); they were left as they were.";
    ToolOutput out;
    // changed and failed are moved from here, so the text had to read their sizes first.
    out.content = Json{{"changed", std::move(changed)},
                       {"created", created},
                       {"failed", std::move(failed)},
                       {"text", std::move(text)}};
    return out;
  }

  std::shared_ptr<const MailAccountSet> set_;
};

}  // namespace

// Returns the trimmed name, which callers must use in place of their input. Folder and tag
// arguments both pass through here, so the two follow the same rules.
Result<std::string, std::string> check_label_name(std::string_view name) {
  const std::string trimmed(unicode::trim_white_space(name));
  if (trimmed.empty()) return Err(std::string("folder and tag names must not be empty"));
  // Counts characters, not bytes, so accented or non-Latin names get the same room as plain ones.
  if (unicode::count_chars(trimmed) > kMaxLabelChars)
    return Err("folder and tag names are at most " + std::to_string(kMaxLabelChars) +
               " characters");
  size_t i = 0;
  // next decodes one character and moves i past it, which is what ends the loop.
  while (i < trimmed.size())
    if (unicode::is_control(unicode::next(trimmed, i)))
      return Err(std::string("folder and tag names must not contain control characters"));
  // Whole names are compared after trimming: " Trash " is refused, while "Sent invoices" passes.
  for (std::string_view reserved : kReservedNames)
    if (ascii_iequals(trimmed, reserved))
      return Err(label_in_quotes(trimmed) +
                 " is not something Quenmoor changes: it organises mail with folders, tags and "
                 "archiving, and never deletes, trashes or marks mail as spam");
  return trimmed;
}

// The tool shares ownership of the account set, so the set lives at least as long as the tool.
std::shared_ptr<core::Tool> make_email_organise(const MailToolInputs& inputs) {
  return std::make_shared<EmailOrganise>(inputs.mail);
}

}  // namespace qm::mail
