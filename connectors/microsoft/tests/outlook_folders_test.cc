// An Outlook mailbox's folders and categories through the real connector
// against the fake's Graph mailbox: the well-known folders and categories
// in one batch, the breadth-first walk with at most four listings out and
// its result whatever order they answer in, the caps and their counts, and
// the sentences of a failed lookup.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "connectors_microsoft/outlook_mail.h"
#include "graph_fixture.h"

namespace qm::connectors::microsoft::outlook_folders_test {
namespace {

using namespace graph_fixture;
using namespace std::chrono_literals;

// The item carries no childFolderCount. A test that depends on a certain count, or on its absence,
// sets the field itself before handing the item to the fake.
Json folder(const std::string& id, const std::string& name) {
  return {{"id", id}, {"displayName", name}};
}

class OutlookFolders : public GraphAccount {
 protected:
  // Ids double as names and are padded to four digits, so sorting by text gives numeric order and
  // a cut test can name the first and last folder kept. The folder at `parent_at` claims three
  // children though none is added; with nullopt each folder claims none.
  void add_flat(size_t n, std::optional<size_t> parent_at) {
    for (size_t i = 0; i < n; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "p%04zu", i);
      Json item = folder(id, id);
      item["childFolderCount"] = parent_at && i == *parent_at ? 3 : 0;
      fake_.add_folder(item);
    }
  }
  // Uses a default stop token, so nothing cancels the walk. Requests pile up in the fake's log
  // over repeated calls, so a test that lists twice has to count from a mark taken before the
  // second call.
  mail::MailResult<mail::FolderListing> list() { return connector()->list_folders(account_, {}); }
  // Counts child listings of any parent over the whole log of the test, not just those of the
  // latest call.
  size_t child_listings() {
    size_t n = 0;
    for (const auto& r : fake_.http().requests())
      if (r.path.find("/childFolders") != std::string::npos) ++n;
    return n;
  }
};

TEST_F(OutlookFolders, OwnFoldersStayOutAndInboxComesFirst) {
  add_own_folders();
  // The accented name starts with byte 0xC3 and gets the plain id "f-ete"; the others use their
  // name as the rest of the id, which is how "f-Bills" can be named as a parent below.
  for (const char* name : {"receipts", "Bills", "\xC3\x89t\xC3\xA9", "zeta"})
    fake_.add_folder(folder(std::string("f-") + (name[0] == '\xC3' ? "ete" : name), name));
  // The trailing newline has to vanish before the name is joined to its parent's with a slash,
  // giving "Bills/Hotels".
  fake_.add_folder(folder("child-id", "Hotels\n"), "f-Bills");
  // Two of the four are unusable, one with a number for a name and one without an id, and are
  // dropped without failing the listing. The tab in "Red\tcategory" is removed and nothing is put
  // in its place.
  fake_.set_categories(Json::array({{{"id", "c1"}, {"displayName", "Red\tcategory"}},
                                    {{"id", "c2"}, {"displayName", 5}},
                                    {{"id", "c3"}, {"displayName", "blue"}},
                                    {{"displayName", "no id"}}}));
  auto got = list();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->completeness, mail::ListingCompleteness::complete());
  // Inbox leads and the others follow by path, so a child comes right after its parent. The
  // accented name is last because its first byte, 0xC3, is above every ASCII letter.
  EXPECT_EQ(got->folders, (std::vector<mail::MailLabel>{{"inbox-id", "Inbox"},
                                                        {"archive-id", "Archive"},
                                                        {"f-Bills", "Bills"},
                                                        {"child-id", "Bills/Hotels"},
                                                        {"f-receipts", "receipts"},
                                                        {"f-zeta", "zeta"},
                                                        {"f-ete", "\xC3\x89t\xC3\xA9"}}));
  // Sorting ignores ASCII case: "blue" comes before "Redcategory", while plain byte order would
  // put the capital R first.
  EXPECT_EQ(got->tags, (std::vector<mail::MailLabel>{{"c3", "blue"}, {"c1", "Redcategory"}}));
  // These four are told by name only and do not appear among the folders, whereas Inbox and
  // Archive are listed with their ids.
  EXPECT_EQ(got->special_folder_names,
            (std::vector<std::string>{"Deleted Items", "Junk Email", "Drafts", "Sent Items"}));
  // One batch of nine lookups; Deleted Items' folder is never listed.
  const auto posts = batch_posts();
  // Asserted rather than expected, since the lines below index into the batch. Position 0 is the
  // inbox and position 8 the categories.
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].size(), 9u);
  EXPECT_EQ(posts[0][0]["url"], "/me/mailFolders/inbox?$select=id,displayName");
  EXPECT_EQ(posts[0][8]["url"], "/me/outlook/masterCategories");
  EXPECT_EQ(requests_to("/v1.0/me/mailFolders/deleted-id/childFolders").size(), 0u);
  const auto top = requests_to("/v1.0/me/mailFolders");
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].query, (testing::Pairs{{"$top", "100"}, {"$select", kFolderSelect}}));
}

// All 650 folders sit on one level and claim no children, so the total is known: 500 are kept, 150
// are only counted, and the result carries both 500 and 650.
TEST_F(OutlookFolders, TheTopLevelIsCutAt500AndTheRestCounted) {
  add_flat(650, std::nullopt);
  auto got = list();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->completeness, mail::ListingCompleteness::cut_at(500, 650));
  ASSERT_EQ(got->folders.size(), 500u);
  EXPECT_EQ(got->folders.front().name, "p0000");
  EXPECT_EQ(got->folders.back().name, "p0499");
  // At 100 folders a page this is six full pages and one of 50. Paging goes on past the 500th
  // folder, or the remainder could not be counted.
  EXPECT_EQ(requests_to("/v1.0/me/mailFolders").size(), 7u);
  EXPECT_EQ(child_listings(), 0u);
}

// Folder 600 lies beyond the 500 kept, so its children are never listed. As it claims some, 650
// would be too low a total, and the cut is reported without one.
TEST_F(OutlookFolders, ACountedFolderWithChildrenMakesTheCountInexact) {
  add_flat(650, 600);
  auto got = list();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->completeness, mail::ListingCompleteness::cut_at(500));
  EXPECT_EQ(child_listings(), 0u);
}

// Exactly 500 top-level folders fill the cap with nothing left over on that level. Three of them
// claim children, so the listing is still incomplete, but asking for those children could add no
// folder and is skipped.
TEST_F(OutlookFolders, ALevelReachedWithTheCapFullIsNotListed) {
  for (size_t i = 0; i < 500; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "p%04zu", i);
    Json item = folder(id, id);
    // The claim of two differs from the single child added below. The children are never fetched,
    // so the claim alone makes the total unknown.
    item["childFolderCount"] = i < 3 ? 2 : 0;
    fake_.add_folder(item);
    if (i < 3) fake_.add_folder(folder(std::string(id) + "c", "Child"), id);
  }
  auto got = list();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->completeness, mail::ListingCompleteness::cut_at(500));
  EXPECT_EQ(child_listings(), 0u);
  // This test adds none of the mailbox's own folders, so the lookups find no inbox or archive. The
  // map has to succeed with both ids empty rather than fail.
  auto map = connector()->mailbox_folders(account_, {});
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(map->archive_id, std::nullopt);
  EXPECT_EQ(map->inbox_id, std::nullopt);
}

TEST_F(OutlookFolders, TheTreeIsTheSameWhateverOrderListingsAnswerIn) {
  add_own_folders();
  // Six parents with two children each, one of which has a child again;
  // one parent whose count Graph left out.
  for (int p = 0; p < 6; ++p) {
    const std::string id = "top" + std::to_string(p);
    fake_.add_folder(folder(id, "Top " + std::to_string(p)));
    for (int c = 0; c < 2; ++c) {
      const std::string child = id + "c" + std::to_string(c);
      fake_.add_folder(folder(child, "Child " + std::to_string(c)), id);
      if (c == 1) fake_.add_folder(folder(child + "g", "Grand"), child);
    }
  }
  // A null count says neither that there are children nor that there are none, so the walk has to
  // ask once to find out.
  Json uncounted = folder("nocount", "No count");
  uncounted["childFolderCount"] = nullptr;
  fake_.add_folder(uncounted);
  auto plain = list();
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  // Inbox and Archive make 2; each of the six parents brings itself, two children and one
  // grandchild, 6 * 4 = 24; the uncounted folder is 1. That is 27 in all.
  ASSERT_EQ(plain->folders.size(), 2u + 6u * 4u + 1u);
  EXPECT_EQ(plain->folders[2].name, "No count");
  EXPECT_EQ(requests_to("/v1.0/me/mailFolders/nocount/childFolders").size(), 1u);

  // The same tree again, each listing of the first level answering later
  // than the one after it.
  const size_t before = fake_.http().requests().size();
  const std::vector<std::string> level = {"top0", "top1", "top2",   "top3",
                                          "top4", "top5", "nocount"};
  // With seven entries the delays fall from 210 ms for top0 to 30 ms for nocount, so listings that
  // are out together tend to answer in the reverse of their order.
  for (size_t i = 0; i < level.size(); ++i) {
    Fault slow{FaultKind::delay_head};
    slow.delay = std::chrono::milliseconds(30 * (level.size() - i));
    fake_.http().fault("GET", "/v1.0/me/mailFolders/" + level[i] + "/childFolders", slow);
  }
  auto reversed = list();
  ASSERT_TRUE(reversed.ok()) << reversed.error().text();
  EXPECT_EQ(reversed->folders, plain->folders);
  EXPECT_EQ(reversed->completeness, mail::ListingCompleteness::complete());
  const auto all = fake_.http().requests();
  // The highest number of requests in flight seen by any child listing of the second walk. The
  // upper bound checks the limit; the lower bound shows that listings really overlapped, without
  // which the comparison of the two trees would prove little.
  size_t most = 0;
  for (size_t i = before; i < all.size(); ++i)
    if (all[i].path.find("/childFolders") != std::string::npos)
      most = std::max(most, all[i].in_flight);
  EXPECT_LE(most, kFolderListings);
  EXPECT_GE(most, 2u);
}

TEST_F(OutlookFolders, AStoppedWalkReturnsAndLeavesNoListingRunning) {
  for (int p = 0; p < 6; ++p) {
    const std::string id = "top" + std::to_string(p);
    fake_.add_folder(folder(id, "Top " + std::to_string(p)));
    fake_.add_folder(folder(id + "c", "Child"), id);
    // The answer starts but never finishes, so no listing can complete and free its place for the
    // next parent. The walk can end only by being stopped.
    Fault held{FaultKind::endless};
    held.interval = std::chrono::milliseconds(20);
    fake_.http().fault("GET", "/v1.0/me/mailFolders/" + id + "/childFolders", held);
  }
  auto c = connector();
  CancellationSource stop;
  // The call blocks, so it runs on its own thread while this one cancels it. It borrows `c` and
  // `stop`, both declared earlier and so destroyed after the future, whose destructor waits for
  // the thread.
  auto call =
      std::async(std::launch::async, [&] { return c->list_folders(account_, stop.token()); });
  // The first listings of the level are out, their answers never ending.
  ASSERT_TRUE(fake_.http().wait_for_requests(4));  // the token, the batch, the top, a child
  ASSERT_GE(child_listings(), 1u);
  stop.cancel();
  auto got = call.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "the request was stopped");
  // Every listing it started lets go of its connection: the fake's
  // endless answers all end once the client has gone.
  EXPECT_TRUE(runtime_.wait_idle(std::chrono::milliseconds(10000)));
  // Six parents have children, but only one round of listings may have gone out: none of those
  // ended, and the stop must not let the waiting parents start.
  EXPECT_LE(child_listings(), kFolderListings);
}

TEST_F(OutlookFolders, AFailedLookupSaysWhich) {
  add_own_folders();
  fake_.add_folder(folder("top0", "Top"));
  // A status with no body leaves Graph's error code and message empty, which is why the sentences
  // below end in "unknown: ".
  const Json bare500 = {{"status", 500}};
  struct Case {
    const char* name;
    // Keyed by the id of a request inside the batch: 0 and 3 are folder lookups, 8 is the
    // categories. A null reply stands for a request the batch gave no answer to.
    std::map<std::string, std::vector<Json>> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a folder lookup fails",
       {{"3", {bare500}}},
       "could not look up the mailbox's own folders: Microsoft Graph returned 500: unknown: "},
      {"a folder without a usable id",
       {{"0", {{{"status", 200}, {"body", {{"id", "in/box"}}}}}}},
       "could not look up the mailbox's own folders: Outlook gave no usable id for one"},
      {"the categories fail",
       {{"8", {bare500}}},
       "could not list the mailbox's categories: Microsoft Graph returned 500: unknown: "},
      {"both fail: the categories are told",
       {{"3", {bare500}}, {"8", {Json(nullptr)}}},
       "could not list the mailbox's categories: Microsoft Graph did not answer this request"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    behave([&](auto& b) { b.batch_script = each.script; });
    auto got = list();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), each.error);
  }
  // A child listing that fails fails the map.
  behave([](auto& b) { b.batch_script = {}; });
  Json parent = folder("parent", "Parent");
  // The claimed child does not exist, but the count makes the walk ask for it and so run into the
  // fault.
  parent["childFolderCount"] = 1;
  fake_.add_folder(parent);
  Fault broken{FaultKind::server_error};
  broken.status = 502;
  fake_.http().fault("GET", "/v1.0/me/mailFolders/parent/childFolders", broken);
  auto got = list();
  ASSERT_FALSE(got.ok());
  // rfind with position 0 can match only at the start, so this checks the beginning of the
  // sentence and leaves its end open.
  EXPECT_EQ(got.error().text().rfind("Microsoft Graph returned 502 Bad Gateway", 0), 0u);
}

TEST_F(OutlookFolders, FoldersOfTheWrongShapeAreLeftOut) {
  fake_.add_folder(folder("ok", "Fine"));
  fake_.add_folder(folder("bad/id", "Slash"));
  // Ids become a segment of the child listing's path, so their form matters: the slash above and
  // this id of 513 letters each cost the folder its place, as do the wrongly typed fields below.
  fake_.add_folder(folder(std::string(513, 'a'), "Long"));
  fake_.add_folder({{"id", "noname"}, {"displayName", Json::array()}});
  fake_.add_folder({{"id", 12}, {"displayName", "Number"}});
  auto got = list();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->folders, (std::vector<mail::MailLabel>{{"ok", "Fine"}}));
  // Here `value` is a string for the folders and an object for the categories. Either counts as an
  // empty list, so the call succeeds with nothing in it.
  behave([](auto& b) {
    b.raw_replies = {{"/v1.0/me/mailFolders", R"({"value": "none"})"},
                     {"/v1.0/me/outlook/masterCategories", R"({"value": {}})"}};
  });
  auto odd = list();
  ASSERT_TRUE(odd.ok()) << odd.error().text();
  EXPECT_TRUE(odd->folders.empty());
  EXPECT_TRUE(odd->tags.empty());
}

// Graph answering folder pages for ever, each naming a next one: the
// listing stops at its count of pages and says so, for the top level and
// for a folder's children alike.
TEST_F(OutlookFolders, APageChainThatNeverEndsStopsAtItsCountOfPages) {
  fake_.add_folder(folder("clients-id", "Clients"));
  fake_.add_folder(folder("acme-id", "Acme"), "clients-id");
  struct Case {
    const char* path;
    const char* value;
    size_t folders;  // held when the listing stopped
  };
  // The second case repeats the same folder on each page, and each repeat counts: 30 pages of one
  // give 30 folders. In the last case the top level lists normally, yet the error tells 0, since
  // it counts the failing listing alone.
  const std::vector<Case> cases = {
      {"/v1.0/me/mailFolders", "[]", 0},
      {"/v1.0/me/mailFolders", R"([{"id": "f1", "displayName": "F", "childFolderCount": 0}])",
       kFolderMostPages},
      {"/v1.0/me/mailFolders/clients-id/childFolders", "[]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.value);
    // The next link leads back to the same path on the fake's own origin, so following it returns
    // this very page again.
    const std::string page = std::string(R"({"value": )") + c.value + R"(, "@odata.nextLink": ")" +
                             fake_.base_url() + c.path + "?%24skip=100\"}";
    behave([&](auto& b) { b.raw_replies = {{c.path, page}}; });
    // The first two cases share a path and the log is kept between them, so only the difference
    // counts.
    const size_t before = requests_to(c.path).size();
    auto got = list();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "Microsoft Graph still named another page of the mailbox's folders after 30 pages "
              "(" +
                  std::to_string(c.folders) +
                  " folders), so Quenmoor stopped asking and the folders could not be listed; try "
                  "again later");
    EXPECT_EQ(requests_to(c.path).size() - before, kFolderMostPages);
  }
}

TEST(OutlookFolderNames, FindFolderComparesAsciiCaseOnly) {
  // "b" and "c" differ only in case, so a search for "travel/hotels" fits both and the earlier
  // entry wins.
  const std::vector<FolderEntry> folders = {
      {"a", "Travel"}, {"b", "Travel/Hotels"}, {"c", "TRAVEL/hotels"}, {"d", "\xC3\x89t\xC3\xA9"}};
  EXPECT_EQ(find_folder(folders, "travel/hotels").value(), "b");
  EXPECT_EQ(find_folder(folders, "\xC3\x89t\xC3\xA9").value(), "d");
  // The full path is needed, spaces are not trimmed, and the small accented letter does not match
  // the capital one, because non-ASCII bytes are compared as they are.
  for (const char* missing : {"Hotels", " travel/hotels", "\xC3\xA9t\xC3\xA9"}) {
    SCOPED_TRACE(missing);
    auto got = find_folder(folders, missing);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "this mailbox has no folder named \"" + std::string(missing) +
                               "\". Its folders are: Travel, Travel/Hotels, TRAVEL/hotels, "
                               "\xC3\x89t\xC3\xA9");
  }
  // With 55 folders the message names the first 40, F0 to F39, and leaves out the rest.
  std::vector<FolderEntry> many;
  for (int i = 0; i < 55; ++i) many.push_back({"id" + std::to_string(i), "F" + std::to_string(i)});
  const std::string message = find_folder(many, "x").error();
  EXPECT_NE(message.find("F39"), std::string::npos);
  EXPECT_EQ(message.find("F40"), std::string::npos);
  EXPECT_EQ(find_folder({}, "x").error(),
            "this mailbox has no folder named \"x\". Its folders are: ");
}

TEST(OutlookFolderNames, OverflowIsCountedOrMadeInexact) {
  // Builds one page of `n` folders with ids counting up from `from`, each claiming `children`
  // children, with a next link when `next` is set.
  const auto page = [](size_t from, size_t n, bool next, int children) {
    Json value = Json::array();
    for (size_t i = from; i < from + n; ++i)
      value.push_back(
          {{"id", "f" + std::to_string(i)}, {"displayName", "F"}, {"childFolderCount", children}});
    Json out = {{"value", value}};
    if (next) out["@odata.nextLink"] = "https://graph.example/v1.0/me/mailFolders?$skip=1";
    return out;
  };
  FolderPages pages;
  for (size_t p = 0; p < 5; ++p) pages.add(page(p * 100, 100, true, 0));
  pages.add(page(500, 50, false, 0));
  EXPECT_FALSE(pages.next_link());
  EXPECT_EQ(pages.main().size(), 500u);
  EXPECT_EQ(pages.overflow().size(), 50u);
  FolderWalk walk;
  // f510 is among the 50 that overflowed. A special folder is not one the user misses from the
  // list, so it is taken off the count: 50 - 1 = 49.
  walk.special_ids = {"f510"};
  walk.take(pages, "");
  EXPECT_EQ(walk.left, 49u);
  EXPECT_TRUE(walk.exact);

  // Overflow past 500 more stops the pages, and the count is not exact.
  FolderPages endless;
  // Ten pages of 100 fill the 500 kept and 500 of overflow. The tenth still names a next page, but
  // no link is handed on, so the total stays unknown.
  for (size_t p = 0; p < 10; ++p) endless.add(page(p * 100, 100, true, 0));
  EXPECT_FALSE(endless.next_link());
  EXPECT_TRUE(endless.stopped_early());
  FolderWalk stopped;
  stopped.take(endless, "");
  EXPECT_FALSE(stopped.exact);
  mail::ListingCompleteness completeness;
  // The folders are returned and the completeness is written through the second argument, here a
  // cut at 500 with no total.
  EXPECT_EQ(stopped.finish(std::nullopt, completeness).size(), 500u);
  EXPECT_EQ(completeness, mail::ListingCompleteness::cut_at(500));
}

}  // namespace
}  // namespace qm::connectors::microsoft::outlook_folders_test
