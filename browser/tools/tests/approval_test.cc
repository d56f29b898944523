// When each browser tool asks the user, what its card shows, whether an
// approval still matches the page, and which project files may be uploaded.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools_fixture.h"

namespace qm::browser::approval_test {
namespace {

namespace fs = std::filesystem;
using tools::check_approval_matches;
using tools::check_upload_path;

// Follows an approval through its stages: overwrites says whether a call has to ask, prepare
// builds the card, check_approval_matches compares that card with the page when the tool acts, and
// check_upload_path decides which file an upload may name. The scripted peer answers the browser
// commands, while the fixture's manager, chat and log carry state from line to line. Order inside
// a test therefore matters: approving a site, calling taint() or giving the user control changes
// what later lines expect. Refusal sentences are largely compared in full, so a change of wording
// has to be made here too.
struct BrowserApproval : tools_fixture::ToolsFixture {};

TEST_F(BrowserApproval, WhenEachToolAsksTheUser) {
  // Only shop.test is approved, which is what separates the first row from the second: the same
  // tool with a readable address asks for other.test and not for shop.test.
  manager->approve_site(chat, "shop.test");
  struct Row {
    const char* tool;
    Json args;
    bool before_taint;
    bool after_taint;
  };
  // Arguments that can't be judged, such as a url of 5 or an array in place of an object, count as
  // needing the user rather than slipping past. The submit rows show that only the boolean true
  // counts as pressing Enter: the string "true" doesn't ask until the chat is tainted.
  const Row rows[] = {
      {"browser_open", {{"url", "https://shop.test/a"}}, false, true},
      {"browser_open", {{"url", "https://other.test/"}}, true, true},
      {"browser_open", {{"url", "about:blank"}}, true, true},
      {"browser_open", {{"url", "http://192.168.1.1/"}}, true, true},
      {"browser_open", {{"url", 5}}, true, true},
      {"browser_open", Json::array(), true, true},
      {"browser_click", {{"ref", "e1"}}, false, true},
      {"browser_type", {{"ref", "e1"}, {"text", "x"}, {"submit", true}}, true, true},
      {"browser_type", {{"ref", "e1"}, {"text", "x"}, {"submit", "true"}}, false, true},
      {"browser_select", {{"ref", "e1"}, {"option", "a"}}, false, true},
      {"browser_upload_file", {{"ref", "e1"}, {"path", "a.txt"}}, true, true},
      {"browser_snapshot", Json::object(), false, false},
      {"browser_scroll", {{"direction", "up"}}, false, false},
      {"browser_back", Json::object(), false, false},
      {"browser_tabs", Json::object(), false, false},
      {"browser_switch_tab", {{"tab", "t1"}}, false, false},
      {"browser_close_tab", {{"tab", "t1"}}, false, false},
      {"browser_request_user", {{"reason", "x"}}, false, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(tool(row.tool)->overwrites(context(row.tool), row.args), row.before_taint)
        << row.tool << " " << row.args;
  // Has to stand between the two loops. The same rows are judged again on the same chat, so the
  // change from before_taint to after_taint can come only from this call.
  taint();
  for (const Row& row : rows)
    EXPECT_EQ(tool(row.tool)->overwrites(context(row.tool), row.args), row.after_taint)
        << row.tool << " " << row.args;
}

TEST_F(BrowserApproval, TheOpenCardNamesTheSiteAndTheWholeAddress) {
  auto ctx = context("browser_open");
  auto first = tool("browser_open")->prepare(ctx, {{"url", "HTTPS://Shop.Test"}}, {});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first,
            (Json{{"first_visit", true}, {"site", "shop.test"}, {"url", "https://shop.test/"}}));
  manager->approve_site(chat, "shop.test");
  // An approval covers the whole site, not one host: a.shop.test belongs to shop.test, so
  // first_visit is false although this host was never opened.
  auto again = tool("browser_open")->prepare(ctx, {{"url", "https://a.shop.test/x"}}, {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((**again)["first_visit"], false);
  struct Refused {
    Json args;
    std::string sentence;
  };
  // The approval test above expects overwrites to be true for addresses like these, but asking
  // leads to no card: prepare fails with a sentence, so the user isn't shown an address that can't
  // be opened.
  for (const Refused& row : std::vector<Refused>{
           {Json::object(), "missing url"},
           {{{"url", true}}, "missing url"},
           {{{"url", "about:blank"}}, "only http and https pages can be opened"},
           {{{"url", "http://10.0.0.1/"}},
            "local network addresses can't be opened in the Quenmoor browser"},
       }) {
    auto refused = tool("browser_open")->prepare(ctx, row.args, {});
    ASSERT_FALSE(refused.ok()) << row.args;
    EXPECT_EQ(refused.error(), row.sentence);
  }
}

TEST_F(BrowserApproval, SizesForPeople) {
  // Kilobytes round up, so 1025 bytes is "2 KB" and 1048575 is "1024 KB", one byte short of the
  // next unit. Megabytes go to the nearest tenth instead: 1153434 / 1048576 is just over 1.1 and
  // stays "1.1 MB", where rounding up would give 1.2. The largest value, 2^64 - 1 over 2^20, shows
  // as 2^44.
  const std::pair<uint64_t, const char*> rows[] = {{0, "0 bytes"},
                                                   {1, "1 byte"},
                                                   {2, "2 bytes"},
                                                   {1023, "1023 bytes"},
                                                   {1024, "1 KB"},
                                                   {1025, "2 KB"},
                                                   {1048575, "1024 KB"},
                                                   {1048576, "1.0 MB"},
                                                   {2621440, "2.5 MB"},
                                                   {1153434, "1.1 MB"},
                                                   {UINT64_MAX, "17592186044416.0 MB"}};
  for (const auto& [bytes, text] : rows) EXPECT_EQ(tools::size_text(bytes), text) << bytes;
}

TEST_F(BrowserApproval, TheElementIsDescribedAsTheBrowserNamesIt) {
  auto tab = page("https://shop.test:8443/cart?x=1");
  const std::string ref = ref_for(*tab, 42);
  // The wanted node comes second and its id is written 42.0, so the lookup has to go by id rather
  // than position and accept a whole number in float form. Runs of whitespace shrink to one space
  // and the ends are trimmed: " push\nbutton " becomes "push button".
  peer.answer("Accessibility.getPartialAXTree",
              R"({"nodes":[{"backendDOMNodeId":7,"role":{"value":"generic"}},
                           {"backendDOMNodeId":42.0,"role":{"value":" push\nbutton "},
                            "name":{"value":"Pay\n  now"}}]})");
  // The last argument lists which call arguments are copied onto the card. They are copied as they
  // are, so text stays the number 3, and one the call didn't give, here submit, appears as null
  // instead of being left out.
  auto described = tools::describe_target(*tab, {{"ref", ref}, {"text", 3}}, {"text", "submit"});
  ASSERT_TRUE(described.ok()) << described.error();
  EXPECT_EQ(*described, (Json{{"backend", 42},
                              {"name", "Pay now"},
                              {"origin", "https://shop.test:8443"},
                              {"ref", "e1"},
                              {"role", "push button"},
                              {"site", "shop.test"},
                              {"submit", nullptr},
                              {"tab", "t1"},
                              {"text", 3},
                              {"url", "https://shop.test:8443/cart?x=1"}}));
  EXPECT_EQ(peer.commands("Accessibility.getPartialAXTree").back()["params"],
            (Json{{"backendNodeId", 42}, {"fetchRelatives", false}}));
  // No node names the element: the first stands for it; none at all, or
  // names of another type, give empty texts.
  peer.answer("Accessibility.getPartialAXTree",
              R"({"nodes":[{"role":{"value":"link"},"name":5}]})");
  auto first = tools::describe_target(*tab, {{"ref", ref}}, {});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["role"], "link");
  EXPECT_EQ((*first)["name"], "");
  peer.answer("Accessibility.getPartialAXTree", R"({"nodes":{}})");
  auto none = tools::describe_target(*tab, {{"ref", ref}}, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["role"], "");
  struct Refused {
    Json args;
    std::string sentence;
  };
  for (const Refused& row : std::vector<Refused>{{Json::object(), "missing ref"},
                                                 {{{"ref", 1}}, "missing ref"},
                                                 {{{"ref", "e9"}},
                                                  "No element e9 on the current page; take a new "
                                                  "browser_snapshot and use a ref from it"}}) {
    auto refused = tools::describe_target(*tab, row.args, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), row.sentence);
  }
  // A browser that refuses the lookup is reported as an element that has gone. The refs stay known
  // on our side, so it is this command that reveals that the page has changed.
  peer.refuse("Accessibility.getPartialAXTree");
  auto gone = tools::describe_target(*tab, {{"ref", ref}}, {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "That element is no longer on the page; take a new snapshot");
  // The peer still refuses the lookup at this point, yet the sentence is the one about control, so
  // control outranks the lookup's failure.
  set_control(chat, true);
  auto user = tools::describe_target(*tab, {{"ref", ref}}, {});
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error(), kUserHasControl);
  {
    // The tab's state is guarded by state_mutex, so tests take the lock even for a single write.
    // The user still has control here, which shows that a missing web page is reported ahead of
    // control.
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "about:blank";
  }
  auto blank = tools::describe_target(*tab, {{"ref", ref}}, {});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "The browser isn't showing a web page, so there is nothing to act on");
}

TEST_F(BrowserApproval, ThePreviewsRefuseWithoutAPageOrWhileTheUserHasIt) {
  for (const char* name :
       {"browser_click", "browser_type", "browser_select", "browser_upload_file"}) {
    // The upload call has no path either, but the answer is still kNoPage: the page is looked at
    // before the remaining arguments.
    auto none = tool(name)->prepare(context(name), {{"ref", "e1"}}, {});
    ASSERT_FALSE(none.ok()) << name;
    EXPECT_EQ(none.error(), tools::kNoPage);
  }
  auto tab = page("https://shop.test/");
  set_control(chat, true);
  for (const char* name :
       {"browser_click", "browser_type", "browser_select", "browser_upload_file"}) {
    auto user = tool(name)->prepare(context(name), {{"ref", "e1"}}, {});
    ASSERT_FALSE(user.ok()) << name;
    EXPECT_EQ(user.error(), kUserHasControl);
  }
  // Without handing control back, the previews below would all stop at kUserHasControl.
  set_control(chat, false);
  peer.answer(
      "Accessibility.getPartialAXTree",
      R"({"nodes":[{"backendDOMNodeId":3,"role":{"value":"combobox"},"name":{"value":"Size"}}]})");
  const std::string ref = ref_for(*tab, 3);
  auto chosen = tool("browser_select")
                    ->prepare(context("browser_select"), {{"ref", ref}, {"option", "L"}}, {});
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ((**chosen)["option"], "L");
  EXPECT_EQ((**chosen)["role"], "combobox");
  // Each tool copies its own arguments onto the card: typing shows text and a null submit but no
  // option, although the element is the same dropdown as above.
  auto typed =
      tool("browser_type")->prepare(context("browser_type"), {{"ref", ref}, {"text", "x"}}, {});
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ((**typed)["submit"], nullptr);
  EXPECT_EQ((**typed)["text"], "x");
  EXPECT_FALSE((**typed).contains("option"));
  // Success without a value is how a tool says it has no card to show. It is different from a
  // failure, so callers have to test both ok() and has_value().
  for (const char* name : {"browser_snapshot", "browser_back", "browser_tabs"}) {
    auto nothing = tool(name)->prepare(context(name), Json::object(), {});
    ASSERT_TRUE(nothing.ok());
    EXPECT_FALSE(nothing->has_value());
  }
}

// Has the keys describe_target gives when no extra arguments are asked for, so one shape serves
// both as the card the user saw and as the page found now. The url follows from the origin, which
// means that changing the origin changes both.
Json description(const std::string& site, const std::string& origin, const std::string& name) {
  return {{"backend", 42},    {"name", name}, {"origin", origin}, {"ref", "e1"},
          {"role", "button"}, {"site", site}, {"tab", "t1"},      {"url", origin + "/a"}};
}

TEST_F(BrowserApproval, AnApprovalHoldsWhileThePageIsWhatTheUserSaw) {
  // Needed for the last refusals in this test: on an untainted chat a click with no card, or with
  // the card of another call, is let through.
  taint();
  const Json shown = description("shop.test", "https://shop.test", "Pay");
  Json moved = shown;
  // The url is on the card but isn't compared. Moving from /a to /b within the same origin keeps
  // the approval, so a page that rewrites its own address doesn't force a second question.
  moved["url"] = "https://shop.test/b";
  EXPECT_TRUE(check_approval_matches(*log, approved("browser_click", shown), {{"ref", "e1"}},
                                     "this click", moved)
                  .ok());
  auto renamed =
      check_approval_matches(*log, approved("browser_click", shown), {{"ref", "e1"}}, "this click",
                             description("shop.test", "https://shop.test", "Delete"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error(),
            "The user approved this click on shop.test for a page that has changed since (its "
            "name), so nothing was done. Take a new browser_snapshot and call the tool again to "
            "ask them.");
  // Three members differ here, url, origin and site, but only the two compared ones are named, in
  // alphabetical order.
  auto elsewhere =
      check_approval_matches(*log, approved("browser_click", shown), {{"ref", "e1"}}, "this click",
                             description("evil.test", "https://evil.test", "Pay"));
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error(),
            "The user approved this click on shop.test for a page that has changed since (its "
            "origin, site), so nothing was done. Take a new browser_snapshot and call the tool "
            "again to ask them.");
  // Numbers of another kind differ; a member the card lacks counts as changed.
  Json float_backend = shown;
  // 42.0 and 42 are the same number in different JSON kinds. A comparison by value alone would
  // accept this card, and the test would fail.
  float_backend["backend"] = 42.0;
  Json without_site = shown;
  without_site.erase("site");
  auto kinds = check_approval_matches(*log, approved("browser_click", float_backend),
                                      {{"ref", "e1"}}, "this choice", shown);
  ASSERT_FALSE(kinds.ok());
  EXPECT_NE(kinds.error().find("(its backend)"), std::string::npos);
  // The missing site shows up twice in the sentence: "site" is listed as changed, and "another
  // page" stands where the card's site would have been named.
  auto lacking = check_approval_matches(*log, approved("browser_click", without_site),
                                        {{"ref", "e1"}}, "this choice", shown);
  ASSERT_FALSE(lacking.ok());
  EXPECT_EQ(lacking.error(),
            "The user approved this choice on another page for a page that has changed since (its "
            "site), so nothing was done. Take a new browser_snapshot and call the tool again to "
            "ask them.");
  // An approval without details differs from no approval at all. It belongs to this call but gives
  // nothing to compare, so it fails closed with a sentence of its own.
  auto bare = check_approval_matches(*log, approved("browser_click", std::nullopt), {{"ref", "e1"}},
                                     "this click", shown);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(),
            "The approval carries nothing to check this action against, so nothing was done. Call "
            "the tool again to ask the user.");
  auto none = check_approval_matches(*log, context(), {{"ref", "e1"}}, "this text entry", shown);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "this text entry needs the user's approval on a card, and this call has none, so "
            "nothing was done. Call the tool again to ask them.");
  // The details match the page exactly and only call_id is changed, so the refusal rests on that
  // alone: one call's approval can't be spent on another.
  core::ToolContext foreign = approved("browser_click", shown);
  foreign.approval->call_id = "call-0";
  auto other = check_approval_matches(*log, foreign, {{"ref", "e1"}}, "this click", shown);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(),
            "this click needs the user's approval on a card for this call, and the card it "
            "carries was for another call, so nothing was done. Call the tool again to ask them.");
}

TEST_F(BrowserApproval, WithoutOutsideContentOnlyTheCallsOwnCardIsChecked) {
  const Json shown = description("shop.test", "https://shop.test", "Pay");
  const Json now = description("evil.test", "https://evil.test", "Pay");
  // No taint() in this test. The page now is on evil.test, and the click still passes because an
  // untainted chat needs no card for it.
  EXPECT_TRUE(check_approval_matches(*log, context(), {{"ref", "e1"}}, "this click", now).ok());
  // The foreign card is ignored rather than refused, which leaves the call in the same position as
  // one without a card. The call's own card below is still held against the page.
  core::ToolContext foreign = approved("browser_click", shown);
  foreign.approval->call_id = "call-0";
  EXPECT_TRUE(check_approval_matches(*log, foreign, {{"ref", "e1"}}, "this click", now).ok());
  EXPECT_FALSE(check_approval_matches(*log, approved("browser_click", shown), {{"ref", "e1"}},
                                      "this click", now)
                   .ok());
  // Enter needs a card whatever the chat has read.
  EXPECT_FALSE(check_approval_matches(*log, context(), {{"ref", "e1"}, {"submit", true}},
                                      "this text entry", now)
                   .ok());
}

// A real project folder with what an upload may meet.
struct BrowserUploadPath : tools_fixture::ToolsFixture {
  // Everything is first made directly under root, then the project's parts are renamed into
  // root/project. That leaves "elsewhere" and "linked" as neighbours of the project, outside
  // scope.root and reachable only through a link or a linked folder. The random name keeps runs
  // that overlap from sharing a folder.
  BrowserUploadPath() {
    root = fs::temp_directory_path() / ("qm-upload-" + Uuid::random().text());
    fs::create_directories(root / ".quenmoor");
    fs::create_directories(root / "docs" / "folder");
    // One byte over 1 KB, so the upload card's size has to round up to "2 KB" while its bytes
    // member stays at 1025.
    std::ofstream(root / "docs" / "report.pdf") << std::string(1025, 'x');
    std::ofstream(root / ".quenmoor" / "secret.json") << "{}";
    std::ofstream(root / ".DS_Store") << "x";
    // The byte 0xff can't occur in UTF-8, which makes this a file that exists but whose name isn't
    // text. The dot ends the hex escape; a hex digit in its place would be read as part of it.
    std::ofstream(root / "docs" / "\xff.txt") << "y";
    // A folder outside the project, reached through a link: what lies there
    // must not be told apart from what doesn't.
    fs::create_directories(root / "elsewhere");
    std::ofstream(root / "elsewhere" / "there.txt") << "t";
    // The link's target is an absolute path, so it still points at "elsewhere" after docs is
    // renamed into the project.
    fs::create_symlink(root / "elsewhere", root / "docs" / "away");
    // A linked folder that is another project, with its own internal folder.
    fs::create_directories(root / "linked" / ".quenmoor");
    std::ofstream(root / "linked" / ".quenmoor" / "notes.txt") << "n";
    fs::create_symlink(root / "linked" / ".quenmoor" / "notes.txt", root / "linked" / "notes");
    scope.root = (root / "project").string();
    fs::rename(root / ".quenmoor", root / "project.tmp");
    fs::create_directories(root / "project");
    fs::rename(root / "project.tmp", root / "project" / ".quenmoor");
    fs::rename(root / "docs", root / "project" / "docs");
    fs::rename(root / ".DS_Store", root / "project" / ".DS_Store");
    // Made after the renames because it names the final location of secret.json. The error code
    // keeps a failure from throwing; if the link were missing, the docs/link.json row would fail
    // instead.
    fs::create_symlink(root / "project" / ".quenmoor" / "secret.json",
                       root / "project" / "docs" / "link.json", ignored);
    // Paths that start with "shared/" resolve inside this folder, so "shared/notes" reaches a link
    // that leads on into the linked project's internal folder.
    scope.linked_folders.push_back({"shared", (root / "linked").string(), false});
  }
  fs::path good_path() const { return root / "project" / "docs" / "report.pdf"; }
  ~BrowserUploadPath() override {
    std::error_code ignored;
    // The error-code overload doesn't throw, which matters in a destructor. remove_all deletes the
    // links themselves and doesn't follow them.
    fs::remove_all(root, ignored);
  }
  fs::path root;
  core::ProjectScope scope;
  std::error_code ignored;
};

TEST_F(BrowserUploadPath, OnlyARegularProjectFileMayGo) {
  auto good = check_upload_path(scope, {{"path", "docs/report.pdf"}});
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->display_path, "docs/report.pdf");
  EXPECT_EQ(good->name, "report.pdf");
  EXPECT_EQ(good->size, 1025u);
  // Compared with the canonical path because the temporary folder may itself lie behind a link, in
  // which case the path as built here would differ.
  EXPECT_EQ(good->full_path, fs::canonical(root / "project" / "docs" / "report.pdf"));
  struct Row {
    Json args;
    std::string sentence;
  };
  // The internal folder is tried by its own path, through a link in docs and through the linked
  // folder, and each gives the same sentence. The check therefore has to look at where a path ends
  // up, not only at how it is spelled.
  const Row rows[] = {
      {Json::object(), "missing path"},
      {{{"path", 5}}, "missing path"},
      {{{"path", "../x"}}, "unsafe relative path"},
      {{{"path", "/etc/passwd"}}, "unsafe relative path"},
      {{{"path", "docs/missing.pdf"}}, "There is no file docs/missing.pdf in the project"},
      {{{"path", "docs/folder"}}, "docs/folder is a folder, not a file"},
      {{{"path", ".DS_Store"}}, "platform metadata files can't be uploaded"},
      {{{"path", "docs/link.json"}}, "Quenmoor internal files are not reachable"},
      {{{"path", "shared/notes"}}, "Quenmoor internal files are not reachable"},
      {{{"path", ".quenmoor/secret.json"}}, "Quenmoor internal files are not reachable"},
  };
  for (const Row& row : rows) {
    auto refused = check_upload_path(scope, row.args);
    ASSERT_FALSE(refused.ok()) << row.args;
    EXPECT_EQ(refused.error(), row.sentence) << row.args;
  }
  // The first file exists, the second doesn't, and the third lacks even its parent folder.
  // Answering "There is no file" for the last two would tell the model what lies outside, so the
  // escape has to be reported first.
  for (const char* outside : {"docs/away/there.txt", "docs/away/x", "docs/away/x/y"}) {
    auto away = check_upload_path(scope, {{"path", outside}});
    ASSERT_FALSE(away.ok()) << outside;
    EXPECT_EQ(away.error(), "path escapes project") << outside;
  }
}

TEST_F(BrowserUploadPath, ANameThatIsNotTextIsShownButNeverSent) {
  // The file passes the check, since its name only has to be displayable: the bad byte becomes
  // U+FFFD. The real bytes stay in full_path, where the next step finds them.
  auto odd = check_upload_path(scope, {{"path", "docs/\xff.txt"}});
  ASSERT_TRUE(odd.ok()) << odd.error();
  EXPECT_EQ(odd->name, "\uFFFD.txt");
  // One bad path fails the whole list, even with a good one before it, so a partial set of files
  // isn't sent. An empty list is no error and gives an empty result.
  auto paths = upload_file_paths({good_path(), odd->full_path});
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().message, "the file's path isn't valid UTF-8");
  auto none = upload_file_paths({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(BrowserUploadPath, TheUploadCardNamesTheFileTheSizeAndTheSite) {
  auto tab = page("https://docs.example.com/upload");
  auto ctx = context("browser_upload_file");
  ctx.scope = scope;
  // The ref was never handed out and no element is scripted, yet the preview succeeds: this card
  // describes the file and the destination, not the element. The site is example.com although the
  // host is docs.example.com.
  auto preview =
      tool("browser_upload_file")->prepare(ctx, {{"path", "docs/report.pdf"}, {"ref", "e1"}}, {});
  ASSERT_TRUE(preview.ok()) << preview.error();
  EXPECT_EQ(**preview, (Json{{"bytes", 1025},
                             {"name", "report.pdf"},
                             {"path", "docs/report.pdf"},
                             {"site", "example.com"},
                             {"size", "2 KB"},
                             {"url", "https://docs.example.com/upload"}}));
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "about:blank";
  }
  auto blank = tool("browser_upload_file")->prepare(ctx, {{"path", "docs/report.pdf"}}, {});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(),
            "The browser isn't showing a web page, so there is nowhere to upload to");
}

}  // namespace
}  // namespace qm::browser::approval_test
