// Organising threads over scripted Gmail and Outlook mailboxes: every
// refusal of the arguments and the resolution before the card, the card's
// preview, a run that finds the mailbox changed since the card, and the
// summary of a batch in which some threads failed.
#include <gtest/gtest.h>

#include "mail/organise_tool.h"
#include "testing/fake_mail/scripted_backends.h"
#include "two_mailboxes.h"

namespace qm::mail::email_organise_test {
namespace {

using qm::testing::ScriptedMailProvider;

// One scripted account as a call names it and as the tool reports it. The tests tell the two
// instances below apart by address, so they must be passed by pointer or reference and not copied.
struct Mailbox {
  const char* account;  // the argument naming it
  // Provider, account id and a slash. Joined to a bare id it gives a whole reference, so
  // "google:g-1/" and "t0" make "google:g-1/t0".
  const char* prefix;   // of its thread references
  // How the run's summary sentence names the mailbox. It equals the account here, but it is held
  // apart because the card and the summary are checked against separate fields.
  const char* title;
};
const Mailbox kGmail{"ann@example.com", "google:g-1/", "ann@example.com"};
const Mailbox kOutlook{"bob@example.org", "microsoft:m-1/", "bob@example.org"};

// Both providers serve the one `listing` and write to the one `organised` log, so a test sets up
// its mailbox once whichever account it uses. The handlers capture `this`, so a copied or moved
// turn would leave them pointing at the old object.
struct OrganiseTurn : two_mailboxes::TwoMailboxes {
  FolderListing listing;
  // One entry for each organise request that reached either provider. Empty means nothing was
  // asked to change.
  std::vector<std::pair<std::vector<std::string>, OrganiseRequest>> organised;
  // Stands in for the provider's result when set. While it is empty, every thread succeeds.
  std::function<MailResult<OrganiseResult>(const std::vector<std::string>&)> answer;

  OrganiseTurn() {
    // "Travel" is a folder and not a tag, which lets a test use the same name as an existing
    // folder and as a tag still to be created.
    listing.folders = {{"f-travel", "Travel"}, {"f-flights", "Travel/Flights"}};
    listing.tags = {{"l-x", "Receipts"}, {"l-y", "Family"}};
    // Names the mailbox keeps for itself. The tool must refuse them in any letter case: "starred"
    // is turned down because of "STARRED".
    listing.special_folder_names = {"STARRED", "UNREAD", "INBOX"};
    for (auto* p : {gmail.get(), outlook.get()}) {
      // The listing is read at the time of each call, so a test can alter it between the card and
      // the run and have the run see the new state.
      p->on_list_folders = [this](const ConnectedAccount&) {
        return MailResult<FolderListing>(listing);
      };
      p->on_organise = [this](const std::vector<std::string>& ids, const OrganiseRequest& r) {
        // Recorded before `answer` is consulted, so a request is logged even when the scripted
        // result reports failures.
        organised.emplace_back(ids, r);
        if (answer) return answer(ids);
        OrganiseResult result;
        // An outcome without an error text counts as a changed thread.
        for (const auto& id : ids) result.outcomes.push_back({id, std::nullopt});
        return MailResult<OrganiseResult>(result);
      };
    }
  }
  // This overload hides the base class's `tool(name)`, so the base must be named explicitly in the
  // call.
  core::Tool& tool() { return TwoMailboxes::tool("email_organise"); }
  // The outer Result holds a refusal or a success and the optional inside holds the card, which is
  // why tests reach the card with `**preview`.
  Result<std::optional<Json>, std::string> card(const Json& args) {
    return tool().prepare(core::ToolContext{}, args, CancellationToken());
  }
  // Passing no preview leaves the approval unset, which is how a test runs the tool unapproved.
  // Otherwise the record carries the same call id and tool name as the context, so only the card's
  // content can make the tool refuse it.
  Result<core::ToolOutput, std::string> run(const Json& args, std::optional<Json> preview) {
    core::ToolContext ctx;
    ctx.call_id = "c1";
    ctx.tool_name = "email_organise";
    if (preview) ctx.approval = core::ApprovalRecord{"c1", "email_organise", preview, {}};
    return tool().call(ctx, args, CancellationToken());
  }
};

// An organising call with nothing asked yet; `change` adds members.
Json organise(const Mailbox& box, std::vector<std::string> threads, Json change) {
  // Every member starts at a value that asks for nothing, so a refusal can be traced to the thread
  // ids or to `change` alone.
  Json args{{"account", box.account},    {"thread_ids", Json::array()},
            {"move_to", nullptr},        {"archive", false},
            {"mark", nullptr},           {"star", nullptr},
            {"add_tags", Json::array()}, {"remove_tags", Json::array()},
            {"create_missing", false}};
  for (const auto& t : threads) args["thread_ids"].push_back(box.prefix + t);
  // A member in `change` replaces the default outright; lists are not merged.
  for (auto& [key, value] : change.items()) args[key] = value;
  return args;
}

// Bare ids from "t0" to "t(n-1)": `threads(99)` ends at "t98".
std::vector<std::string> threads(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

const std::string kNoChange =
    "pass at least one change: move_to, archive, mark, star, add_tags or remove_tags";
// Starts with a space because the refused name, in quotes, is put in front of it.
const std::string kReserved =
    " is not something Quenmoor changes: it organises mail with folders, tags and archiving, and "
    "never deletes, trashes or marks mail as spam";

// Each row breaks one rule and expects the same words from both mailboxes. `listed` pins the order
// of the checks: what the arguments alone can settle is refused without asking the provider for
// its folders.
TEST(EmailOrganise, EveryRefusalBeforeTheCard) {
  struct Row {
    const char* name;
    std::vector<std::string> threads;
    Json change;
    std::string refusal;
    bool listed;  // the listing was asked before the refusal
  };
  // Several rows fix an order or an edge. " TRASH " is quoted back trimmed. Six tags with a repeat
  // hold only five different names, yet are refused, so the limit counts entries before repeats
  // are dropped. The move to "Nowhere" with archive is refused for the clash, before the folder is
  // looked up. 226 characters and 101 references are each one over the limit. "receipts" and
  // "Receipts" clash because both resolve to the one listed tag, and `create_missing` does not
  // excuse removing a tag that is absent.
  const std::vector<Row> rows = {
      {"white space only is no move", {"t1"}, Json{{"move_to", "   "}}, kNoChange, false},
      {"archive false alone", {"t1"}, Json{{"archive", false}}, kNoChange, false},
      {"a star that is no boolean", {"t1"}, Json{{"star", "yes"}}, kNoChange, false},
      {"archive and a move",
       {"t1"},
       Json{{"archive", true}, {"move_to", "Nowhere"}},
       "pass either move_to or archive, not both: moving to a folder already takes the threads "
       "out of the inbox",
       false},
      {"a capital R",
       {"t1"},
       Json{{"mark", "Read"}},
       "mark must be \"read\", \"unread\" or null, not \"Read\"",
       false},
      {"a mark that is no text",
       {"t1"},
       Json{{"mark", 1}},
       "mark must be \"read\", \"unread\" or null",
       false},
      {"six tags with a repeat",
       {"t1"},
       Json{{"add_tags", {"a", "b", "c", "d", "e", "a"}}},
       "add_tags lists more than 5 tags",
       false},
      {"tags that are no list",
       {"t1"},
       Json{{"remove_tags", "a"}},
       "remove_tags must be an array of tag names",
       false},
      {"a tag that is no text",
       {"t1"},
       Json{{"add_tags", {1}}},
       "tag names must be strings",
       false},
      {"Deleted Items",
       {"t1"},
       Json{{"move_to", "Deleted Items"}},
       "\"Deleted Items\"" + kReserved,
       false},
      {"TRASH", {"t1"}, Json{{"move_to", " TRASH "}}, "\"TRASH\"" + kReserved, false},
      {"Junk Email as a tag",
       {"t1"},
       Json{{"add_tags", {"Junk Email"}}},
       "\"Junk Email\"" + kReserved,
       false},
      {"226 characters",
       {"t1"},
       Json{{"move_to", std::string(226, 'n')}},
       "folder and tag names are at most 225 characters",
       false},
      {"a tab inside",
       {"t1"},
       Json{{"move_to", "Tra\tvel"}},
       "folder and tag names must not contain control characters",
       false},
      {"101 references", threads(101), Json{{"archive", true}},
       "at most 100 threads per call: split the work into several calls", false},
      {"no references",
       {},
       Json{{"archive", true}},
       "thread_ids must list at least one thread",
       false},
      {"own folder",
       {"t1"},
       Json{{"move_to", "starred"}},
       "\"starred\" is one of this mailbox's own folders and cannot be used or created here: "
       "star and mark set starring and read state",
       true},
      {"own folder as a tag",
       {"t1"},
       Json{{"add_tags", {"UNREAD"}}},
       "\"UNREAD\" is one of this mailbox's own folders and cannot be used or created here: star "
       "and mark set starring and read state",
       true},
      {"a missing folder",
       {"t1"},
       Json{{"move_to", "Projects"}},
       "this mailbox has no folder named \"Projects\". Its folders are: Travel, Travel/Flights. "
       "Use one of them, or pass create_missing true to create \"Projects\"",
       true},
      {"a missing tag",
       {"t1"},
       Json{{"add_tags", {"Work"}}},
       "this mailbox has no tag named \"Work\". Its tags are: Receipts, Family. Use one of them, "
       "or pass create_missing true to create \"Work\"",
       true},
      {"removing a tag it does not have",
       {"t1"},
       Json{{"remove_tags", {"Work"}}, {"create_missing", true}},
       "this mailbox has no tag named \"Work\" to remove. Its tags are: Receipts, Family",
       true},
      {"adding and removing one tag",
       {"t1"},
       Json{{"add_tags", {"receipts"}}, {"remove_tags", {"Receipts"}}},
       "\"Receipts\" is in both add_tags and remove_tags",
       true},
  };
  for (const Mailbox* box : {&kGmail, &kOutlook}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(box->account) + ": " + row.name);
      // A fresh turn for each row, since a `list_folders` line left by an earlier row would spoil
      // the `listed` check.
      OrganiseTurn turn;
      auto preview = turn.card(organise(*box, row.threads, row.change));
      ASSERT_FALSE(preview.ok());
      EXPECT_EQ(preview.error(), row.refusal);
      // Only the provider of the account under test is searched for the listing call.
      auto& provider = box == &kGmail ? *turn.gmail : *turn.outlook;
      bool listed = false;
      for (const auto& line : provider.calls.lines())
        listed = listed || line.starts_with("list_folders");
      EXPECT_EQ(listed, row.listed);
      // Preparing a card must not change mail, whatever the arguments.
      EXPECT_TRUE(turn.organised.empty());
    }
  }
}

// A reference must carry the account id and match the account argument; a bare id or an address in
// its place is refused, since neither says for certain which account the thread was read from.
TEST(EmailOrganise, ReferencesMustNameThisMailboxById) {
  OrganiseTurn turn;
  struct Row {
    Json thread_ids;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {Json::array({"microsoft:m-1/t1"}),
       "thread t1 is in the bob@example.org mailbox, not ann@example.com: organise each "
       "mailbox's threads in a call for that account"},
      {Json::array({"t1"}),
       "thread t1 does not name the account it is in, so it could be another mailbox's thread "
       "now: find it again with email_search and pass the reference it gives, like "
       "google:jane@example.com/18c2f4a09b7d3e51. Nothing was done"},
      {Json::array({"ann@example.com/t1"}),
       "the reference names its mailbox only by the address ann@example.com, which does not say "
       "which account it was read from; find the thread again with email_search or "
       "email_read_thread and pass the reference it gives, which names the account id. Nothing "
       "was done"},
      {Json::array({5}), "thread references must be strings"},
      {Json("google:g-1/t1"), "thread_ids must be an array of thread references"},
      {Json::array({"google:g-1/a/b/c/"}), "thread_id must be a thread id from email_search"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.thread_ids.dump());
    // `organise` can only build well-formed references, so it is given no threads and the row's
    // value is put in afterwards. Archiving is asked for so that the lack of a change is not what
    // gets refused.
    Json args = organise(kGmail, {}, Json{{"archive", true}});
    args["thread_ids"] = row.thread_ids;
    auto preview = turn.card(args);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error(), row.refusal);
  }
}

TEST(EmailOrganise, TheCardNamesTheChangeAsTheMailboxWritesIt) {
  for (const Mailbox* box : {&kGmail, &kOutlook}) {
    SCOPED_TRACE(box->account);
    OrganiseTurn turn;
    // Exactly 100 threads is still accepted; 101 is refused in the test above.
    EXPECT_TRUE(turn.card(organise(*box, threads(100), Json{{"archive", true}})).ok());
    // A repeat is changed and counted once.
    Json args = organise(*box, threads(99),
                         Json{{"move_to", "travel"},
                              {"add_tags", {"Travel", "travel", "New"}},
                              {"remove_tags", {"family"}},
                              {"mark", "read"},
                              {"star", false},
                              {"create_missing", true}});
    // "t7" is already among "t0" to "t98", so the list has 100 entries but 99 different threads.
    args["thread_ids"].push_back(std::string(box->prefix) + "t7");
    auto preview = turn.card(args);
    ASSERT_TRUE(preview.ok()) << preview.error();
    // Names come back in the listing's spelling: "travel" becomes "Travel" and "family" becomes
    // "Family". The added "Travel" and "travel" fold into one tag, and `create` holds the two tags
    // that the mailbox lacks.
    Json expected{{"account", box->account},
                  {"threads", 99},
                  {"move_to", "Travel"},
                  {"archive", false},
                  {"mark", "read"},
                  {"star", false},
                  {"add_tags", {"Travel", "New"}},
                  {"remove_tags", {"Family"}},
                  {"create", {"Travel", "New"}}};
    // "Travel" is a folder, not a tag: as a tag it is created.
    expected["provider"] = box == &kGmail ? "google" : "microsoft";
    expected["account_id"] = box == &kGmail ? "g-1" : "m-1";
    EXPECT_EQ(**preview, expected);

    // The run gets the same arguments and the untouched card, the pairing under which it is
    // allowed to act.
    auto ran = turn.run(args, *preview);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_EQ(turn.organised.size(), 1u);
    EXPECT_EQ(turn.organised[0].first.size(), 99u);
    const OrganiseRequest& plan = turn.organised[0].second;
    EXPECT_EQ(plan.move_to, "Travel");
    EXPECT_EQ(plan.move_to_id, "f-travel");
    // A tag without an id is one the provider has yet to create; the tag removed below carries its
    // listed id.
    EXPECT_EQ(plan.add_tags,
              (std::vector<OrganiseTag>{{std::nullopt, "Travel"}, {std::nullopt, "New"}}));
    EXPECT_EQ(plan.remove_tags, (std::vector<OrganiseTag>{{"l-y", "Family"}}));
    // No "Created" sentence is expected although the card planned two tags: the summary goes by
    // what the provider reports as created, and the default result reports nothing.
    EXPECT_EQ(ran->content["text"],
              "Organised 99 of 99 threads in " + std::string(box->title) +
                  ": moved to \"Travel\"; marked read; unstarred; tagged \"Travel\", \"New\"; "
                  "untagged \"Family\".");
  }
}

TEST(EmailOrganise, TheRunActsOnlyOnTheApprovedCard) {
  OrganiseTurn turn;
  // The same arguments serve every call in this test, so each refusal comes from the approval or
  // from the mailbox and not from what was asked.
  const Json args =
      organise(kGmail, {"t1"}, Json{{"move_to", "Projects"}, {"create_missing", true}});
  auto preview = turn.card(args);
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ((**preview)["create"], Json::array({"Projects"}));

  auto unapproved = turn.run(args, std::nullopt);
  ASSERT_FALSE(unapproved.ok());
  EXPECT_EQ(unapproved.error(),
            "organising only runs under an approval card that names its changes; ask for "
            "approval");
  // A card for the other mailbox, made by changing only the provider and the address; the planned
  // changes still match the call.
  Json other = **preview;
  other["provider"] = "microsoft";
  other["account"] = "bob@example.org";
  auto elsewhere = turn.run(args, other);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(),
            "the approval card named the account bob@example.org, but this call would act for "
            "ann@example.com; ask for approval again");

  // The user makes the folder between card and run.
  turn.listing.folders.push_back({"f-p", "Projects"});
  // "Projects" now exists, so the run would move threads into it without creating it, while the
  // card said it would be created. That difference is enough to refuse.
  auto changed = turn.run(args, *preview);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            "the mailbox's folders changed after this was approved, so it no longer matches its "
            "approval card; ask for approval again");
  // None of the three refused runs reached a provider.
  EXPECT_TRUE(turn.organised.empty());

  // A cut listing never creates a folder it may not show.
  turn.listing.folders.pop_back();
  // With the folder gone again, the listing shows 2 of 900 folders. Absence from it proves
  // nothing, so `create_missing` must not lead to a duplicate of a folder beyond the cut.
  turn.listing.completeness = ListingCompleteness::cut_at(2, 900);
  auto cut = turn.card(args);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(),
            "could not find a folder named \"Projects\": the folder list is not complete (it "
            "shows the first 2 of 900 folders), so it may already exist and is not created. "
            "Nothing was changed; organise into it in the mailbox itself");
}

// Some failures still make a successful run with a `failed` list; when no thread changed the run
// is an error, which must still tell of any folder or tag that was created on the way.
TEST(EmailOrganise, ASummaryOfWhatChangedAndWhatFailed) {
  struct Row {
    const char* name;
    std::vector<std::string> threads;
    // Bare ids, as the provider receives them. They must be among `threads`, or the count of
    // changed threads worked out below would be wrong.
    std::vector<std::string> failing;
    std::vector<std::string> created;
    // Compared whole on success, but only as the beginning of a refusal, because the provider's
    // long error text follows it.
    std::string text;  // the summary, or the refusal when none changed
    bool ok;
  };
  const std::vector<Row> rows = {
      {"3 of 4 with a created tag",
       threads(4),
       {"t2"},
       {"X"},
       "Organised 3 of 4 threads in ann@example.com: tagged \"X\". Created \"X\", which did not "
       "exist before. 1 thread could not be changed (see failed); they were left as they were.",
       true},
      {"one thread",
       {"t0"},
       {},
       {},
       "Organised 1 of 1 thread in ann@example.com: tagged \"X\".",
       true},
      {"all failed, one created",
       threads(2),
       {"t0", "t1"},
       {"X"},
       "no thread could be organised in ann@example.com (\"X\" was created): boom t0",
       false},
      {"all failed, two created",
       threads(1),
       {"t0"},
       {"X", "Y"},
       "no thread could be organised in ann@example.com (\"X\", \"Y\" were created): boom t0",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OrganiseTurn turn;
    // `row` is captured by reference, which holds because the turn ends with the loop pass and the
    // rows outlive it.
    turn.answer = [&row](const std::vector<std::string>& ids) {
      OrganiseResult result;
      result.created = row.created;
      for (const auto& id : ids) {
        bool fails = false;
        for (const auto& f : row.failing) fails = fails || f == id;
        // "boom t2" is 7 characters, so with the 400 marks the error is 407 long. Cut to 300 it
        // still ends in an exclamation mark before the ellipsis, which is what the last check
        // looks for.
        result.outcomes.push_back(
            {id, fails ? std::optional<std::string>("boom " + id + std::string(400, '!'))
                       : std::nullopt});
      }
      return MailResult<OrganiseResult>(result);
    };
    // "X" is not in the listing, so without `create_missing` the card would be refused and no run
    // would follow.
    const Json args =
        organise(kGmail, row.threads, Json{{"add_tags", {"X"}}, {"create_missing", true}});
    auto preview = turn.card(args);
    ASSERT_TRUE(preview.ok()) << preview.error();
    auto ran = turn.run(args, *preview);
    if (!row.ok) {
      ASSERT_FALSE(ran.ok());
      EXPECT_TRUE(ran.error().starts_with(row.text)) << ran.error();
      // A refusal has no content to look into, so the checks below are for successful runs.
      continue;
    }
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->content["text"], row.text);
    EXPECT_EQ(ran->content["created"], Json(row.created));
    EXPECT_EQ(ran->content["changed"].size(), row.threads.size() - row.failing.size());
    // Stops here on a wrong count, since the loop below would pass without checking anything if
    // `failed` were empty.
    ASSERT_EQ(ran->content["failed"].size(), row.failing.size());
    for (const auto& f : ran->content["failed"]) {
      // Failures are reported under the full reference, which the caller can pass back, and not
      // under the bare id the provider used.
      EXPECT_TRUE(f["thread"].get<std::string>().starts_with("google:g-1/t"));
      // 300 characters and the ellipsis.
      EXPECT_TRUE(f["error"].get<std::string>().ends_with("!\xE2\x80\xA6"));
    }
  }
}

}  // namespace
}  // namespace qm::mail::email_organise_test
