// The project, skill, attachment and image-view commands through the
// dispatcher, on real project folders in a temporary home and a real
// encrypted store: arguments against the exact answer or sentence, and the
// prefix each family answers when its worker throws.
#include <stdlib.h>

#include "commands_fixture.h"
#include "desktop/projects/project_files.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/project_steps.h"
#include "desktop/projects/projects.h"
#include "test_images.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

using namespace command_testing;

// Spelled out here instead of taken from a constant, so a change to the wording shows up as a
// failing test.
const std::string kDashboardSentence =
    "Dashboards run scripts, so they only open in Quenmoor's preview. Use Show in folder to see "
    "the files.";

// Points HOME at a folder inside the test's own directory, so the projects the commands create
// land there and not in the real home of whoever runs the tests.
class ProjectCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // Copied into a string before setenv runs, because the pointer getenv returns may not survive
    // a change to the environment. It stays empty when HOME was not set, and TearDown then puts
    // nothing back.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // The launcher's callback holds a pointer to this fixture, so it is removed before anything
    // else is taken down.
    seam_.reset();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    CommandsTest::TearDown();
  }
  // From here on the desktop's launcher only records into `launched_`.
  void record_launches() {
    // The recorder answers success, so a command carries on as if the desktop had opened the item,
    // and a test can tell "refused" from "started" by what was recorded.
    seam_ = std::make_unique<ScopedLauncher>([this](const Launch& l) -> Result<void, std::string> {
      launched_.push_back(l);
      return {};
    });
  }
  // Creates a project through the command; answers (root, id).
  std::pair<std::string, std::string> created(const std::string& title) {
    // EXPECT is used because gtest's ASSERT macros need a function that returns void. After a
    // failure the caller gets two empty strings.
    Answer a = call("create_project", {{"title", title}});
    EXPECT_TRUE(a.ok()) << a.json_text();
    if (!a.ok()) return {};
    return {a.value["root"].get<std::string>(), a.value["config"]["id"].get<std::string>()};
  }
  std::optional<std::string> old_home_;
  // Declared before seam_ and therefore destroyed after it, so the recorder never outlives the
  // list it appends to.
  std::vector<Launch> launched_;
  std::unique_ptr<ScopedLauncher> seam_;
};

TEST_F(ProjectCommandsTest, OpeningCreatingAndListing) {
  check({{"project_homes", Json::object(), "[]"}});
  // The outer spaces are trimmed, and the slash and colon become dashes in the folder name only:
  // the folder is "a-b-c" while the title stays "a/b:c".
  auto [root, id] = created("  a/b:c  ");
  // Resolved through symbolic links, since the roots that the commands answer are compared as
  // plain strings and the temporary directory may itself be reached through a link.
  const std::string home = fs::canonical(dir_ / "home").string() + "/Quenmoor";
  EXPECT_EQ(root, home + "/a-b-c");
  auto [notes, notes_id] = created("Notes");
  // The same title twice is allowed: the second project gets the folder "Notes 2" and leaves the
  // first alone.
  auto [notes2, notes2_id] = created("Notes");
  EXPECT_EQ(notes2, home + "/Notes 2");
  // The list is not in order of creation: "a-b-c" was made first and comes last.
  check({{"project_homes", Json::object(), Json({notes, notes2, root}).dump()}});

  Answer opened = call("open_project", {{"path", root}});
  ASSERT_TRUE(opened.ok()) << opened.json_text();
  EXPECT_EQ(opened.value["title"], "a/b:c");
  EXPECT_EQ(opened.value["config"]["id"], id);
  fs::create_directories(dir_ / "plain");
  // In these rows the trailing true marks an answer that must be an error. A title of nothing but
  // spaces and tabs counts as empty, while a tab inside a title gets the same sentence as one of
  // 101 characters.
  check({
      {"open_project", {{"path", (dir_ / "plain").string()}}, kNotAProjectFolder, true},
      {"create_project", {{"title", " \t "}}, kEnterProjectTitle, true},
      {"create_project", {{"title", "two\twords"}}, kTitleTooLong, true},
      {"create_project", {{"title", std::string(101, 'x')}}, kTitleTooLong, true},
  });
}

TEST_F(ProjectCommandsTest, FoldersLookStorageAndMemory) {
  auto [root, id] = created("Plans");
  auto [other_root, other_id] = created("Other");
  fs::create_directories(dir_ / "Data");
  std::ofstream(dir_ / "file.txt") << "x";
  const Json ids = {{"root", root}, {"projectId", id}};
  // Adds to a copy of the shared arguments, and on a clash the extra value wins. Rows that need a
  // different project id write out the whole object instead.
  auto with = [&](Json extra) {
    Json args = ids;
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  };
  Answer linked =
      call("add_project_folder", with({{"path", (dir_ / "Data").string()}, {"writable", true}}));
  ASSERT_TRUE(linked.ok()) << linked.json_text();
  // The link's name is taken from the folder's own name, and the link counts as made on this
  // computer because it went through the command.
  EXPECT_EQ(linked.value["folders"][0]["name"], "Data");
  EXPECT_EQ(linked.value["folders"][0]["linked_here"], true);
  Answer recolored =
      call("update_project", with({{"change",
                                    {{"field", "look"},
                                     {"icon", {{"kind", "preset"}, {"name", "leaf"}}},
                                     {"color", "green"}}}}));
  ASSERT_TRUE(recolored.ok()) << recolored.json_text();
  EXPECT_EQ(recolored.value["config"]["color"], "green");

  // Worked out independently of the command, so the saves below are checked against a real digest
  // and not against whatever the command answered.
  const std::string revision = tools::sha256_hex("Keep the harvest dates.");
  // Several rows fix the order of the checks. Linking the project's root to itself is refused as a
  // folder that holds the project, but with another project's id the identity error wins, and an
  // id that does not parse is reported as such. The linked folder is called "Data", so "data" and
  // "DATA" not being found shows that names are matched with exact case.
  check({
      {"add_project_folder", with({{"path", (dir_ / "file.txt").string()}, {"writable", false}}),
       kChooseFolderNotFile, true},
      {"add_project_folder", with({{"path", root}, {"writable", false}}), kFolderHoldsProject,
       true},
      {"add_project_folder",
       {{"root", root}, {"projectId", other_id}, {"path", root}, {"writable", false}},
       kIdentityMismatch,
       true},
      {"add_project_folder",
       {{"root", root}, {"projectId", "nope"}, {"path", root}, {"writable", false}},
       kBadUuid,
       true},
      {"update_project_folder", with({{"name", "data"}, {"writable", true}}), kFolderNoLongerHere,
       true},
      {"update_project",
       with({{"change", {{"field", "look"}, {"icon", {{"kind", "initials"}}}, {"color", "Blue"}}}}),
       "That colour isn't one Quenmoor offers", true},
      {"update_project", with({{"change", {{"field", "title"}, {"title", ""}}}}),
       kEnterProjectTitle, true},
      {"open_project_folder", with({{"name", "DATA"}}), kFolderNoLongerHere, true},
      {"project_storage_usage", with({}),
       "{\"trash\":{\"files\":0,\"bytes\":0},\"memory_history\":{\"files\":0,\"bytes\":0}}"},
      {"empty_project_trash", with({}),
       "{\"trash\":{\"files\":0,\"bytes\":0},\"memory_history\":{\"files\":0,\"bytes\":0}}"},
      {"project_storage_usage", {{"root", root}, {"projectId", other_id}}, kIdentityMismatch, true},
      {"delete_project", {{"root", root}, {"projectId", other_id}}, kIdentityMismatch, true},
  });
  // The refused delete_project above must not have touched the folder.
  EXPECT_TRUE(fs::exists(root));

  // The memory's revision is the digest of its text; an edit based on the
  // old revision is refused whole.
  const std::string first =
      call("open_project", {{"path", root}}).value["memory_revision"].get<std::string>();
  // A save answers the new revision, which is what the next save has to send.
  check({{"save_memory", with({{"text", "Keep the harvest dates."}, {"revision", first}}),
          Json(revision).dump()}});
  Answer stale = call("save_memory", with({{"text", "Something else"}, {"revision", first}}));
  ASSERT_FALSE(stale.ok());
  // Compares the first 41 characters only, so the rest of the sentence may change without breaking
  // this test.
  EXPECT_EQ(stale.value.get<std::string>().substr(0, 41),
            "Project memory changed after you opened i");
  // Saving the same text on the current revision is accepted and gives the same revision back. The
  // second row is one byte over the limit of 12000 and carries a valid revision, so only its
  // length can be the reason for the refusal.
  check({{"save_memory", with({{"text", "Keep the harvest dates."}, {"revision", revision}}),
          Json(revision).dump()},
         {"save_memory", with({{"text", std::string(12001, 'm')}, {"revision", revision}}),
          "project memory can hold at most 12000 bytes", true}});
  // Neither the outdated save nor the oversized one changed the stored text.
  EXPECT_EQ(call("open_project", {{"path", root}}).value["memory"], "Keep the harvest dates.");
}

TEST_F(ProjectCommandsTest, FilesThatAreNotHandedOn) {
  auto [root, id] = created("Plans");
  // Each of these files holds a single "x", so a refusal to open one comes from its name and not
  // from its content.
  for (const char* name : {"Setup.EXE", "index.html", "notes.docm", "dashboards/sales/data.json"}) {
    fs::create_directories((fs::path(root) / name).parent_path());
    std::ofstream(fs::path(root) / name) << "x";
  }
  fs::create_directories(fs::path(root) / "folder");
  const std::string refused = kRiskyToOpen;
  // Leaving the project out means the real one; passing an id shows which check comes first.
  auto at = [&](const std::string& path, const std::string& project = "") {
    return Json{{"root", root}, {"projectId", project.empty() ? id : project}, {"path", path}};
  };
  // A well-formed id of no project here: it passes the parsing and fails only at the identity
  // check.
  const std::string stranger = Uuid::random().text();
  // The dashboard sentence is given whatever the case of the path and for backslashes as well as
  // slashes. It needs dashboard.html directly inside a folder under "dashboards": data.json, or a
  // page one level deeper, falls through to the identity error. An unsafe path is reported ahead
  // of a risky name, as "../Setup.EXE" shows, and a directory does not count as a file to reveal.
  check({
      // The dashboard check comes before the identity check.
      {"open_file", at("dashboards/sales/dashboard.html", stranger), kDashboardSentence, true},
      {"open_file", at("Dashboards/Sales/Dashboard.HTML", stranger), kDashboardSentence, true},
      {"open_file", at("dashboards\\sales\\dashboard.html", stranger), kDashboardSentence, true},
      {"open_file", at("dashboards/sales/data.json", stranger), kIdentityMismatch, true},
      {"open_file", at("dashboards/sales/notes/dashboard.html", stranger), kIdentityMismatch, true},
      {"open_file", at("Setup.EXE"), refused, true},
      {"open_file", at("index.html"), refused, true},
      {"open_file", at("notes.docm"), refused, true},
      {"open_file", at("../Setup.EXE"), kUnsafeRelativePath, true},
      {"reveal_file", at("/etc/passwd"), kUnsafeRelativePath, true},
      {"reveal_file", at("folder"), kFileNotInProject, true},
      {"reveal_file", at(".quenmoor/project.json"), "Quenmoor internal files are not reachable",
       true},
  });
}

// What each open command hands to the desktop: a linked folder only when it
// is a folder linked on this computer, by its real path; whatever else
// project.json names there is refused and nothing is started.
TEST_F(ProjectCommandsTest, OpenCommandsLaunchOnlyWhatTheyMayOpen) {
  record_launches();
  auto [root, id] = created("Plans");
  // Resolved first, because the launches are compared with real paths.
  const fs::path outside = fs::canonical(dir_) / "outside";
  fs::create_directories(outside / "linked");
  std::ofstream(outside / "page.html") << "<script>1</script>";
  std::ofstream(outside / "run.sh") << "#!/bin/sh\n";
  fs::create_symlink(outside / "run.sh", outside / "link-to-run");
  // This link leads to a folder that does get linked, so opening it is expected to work, and to
  // launch the target's path and not the link's.
  fs::create_symlink(outside / "linked", outside / "link-to-linked");
  fs::create_directories(outside / "unrecorded");
  std::ofstream(fs::path(root) / "notes.txt") << "notes";
  // Only this folder goes through the command, so it is the only one recorded as linked on this
  // computer.
  Answer added = call("add_project_folder", {{"root", root},
                                             {"projectId", id},
                                             {"path", (outside / "linked").string()},
                                             {"writable", false}});
  ASSERT_TRUE(added.ok()) << added.json_text();
  auto config = tools::load_project_config(root);
  ASSERT_TRUE(config.ok());
  // These entries are written straight into project.json, as a project copied from elsewhere might
  // carry them. They cover a page, a script, a link to a file, a path that does not exist and a
  // real folder nobody linked here; only the last, the link to the linked folder, may be opened.
  for (auto [name, path] : std::vector<std::pair<std::string, fs::path>>{
           {"page", outside / "page.html"},
           {"script", outside / "run.sh"},
           {"link to a file", outside / "link-to-run"},
           {"missing", outside / "gone"},
           {"not linked here", outside / "unrecorded"},
           {"link to the linked", outside / "link-to-linked"}})
    config->folders.push_back(tools::LinkedFolder{name, path.string(), false});
  ASSERT_TRUE(tools::write_project_config(root, *config).ok());
  auto folder = [&](const std::string& name) {
    return Json{{"root", root}, {"projectId", id}, {"name", name}};
  };
  struct Row {
    std::string command;
    Json args;
    std::optional<Launch> launch;  // none: refused with kFolderNoLongerHere
  };
  // Without a name, open_project_folder opens the project's root itself. With one, the launch
  // holds the resolved path: "link to the linked" ends at outside/linked.
  const std::vector<Row> rows = {
      {"open_project_folder", {{"root", root}, {"projectId", id}}, Launch{"open", root}},
      {"open_project_folder", folder("linked"), Launch{"open", (outside / "linked").string()}},
      {"open_project_folder", folder("link to the linked"),
       Launch{"open", (outside / "linked").string()}},
      {"open_project_folder", folder("page"), std::nullopt},
      {"open_project_folder", folder("script"), std::nullopt},
      {"open_project_folder", folder("link to a file"), std::nullopt},
      {"open_project_folder", folder("missing"), std::nullopt},
      {"open_project_folder", folder("not linked here"), std::nullopt},
      {"open_file",
       {{"root", root}, {"projectId", id}, {"path", "notes.txt"}},
       Launch{"open", root + "/notes.txt"}},
      {"reveal_file",
       {{"root", root}, {"projectId", id}, {"path", "notes.txt"}},
       Launch{"reveal", root + "/notes.txt"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args.dump());
    // Cleared for each row, so that a launch left over from the row before cannot satisfy or spoil
    // the check.
    launched_.clear();
    Answer a = call(row.command, row.args);
    if (row.launch) {
      EXPECT_TRUE(a.ok()) << a.json_text();
      // Compares the whole list, so a second launch for the same command would fail too.
      EXPECT_EQ(launched_, std::vector<Launch>{*row.launch});
    } else {
      // Has to stop here on success, because the next line reads the answer as a string and would
      // throw on another type.
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.value.get<std::string>(), kFolderNoLongerHere);
      EXPECT_TRUE(launched_.empty());
    }
  }
}

// The interface writes the key-value table as it likes; the record of
// linked folders is not there, so writing where it used to be grants a
// tool nothing, while linking the folder does.
TEST_F(ProjectCommandsTest, StateSetCannotLinkAFolder) {
  record_launches();
  auto [root, id] = created("Plans");
  const fs::path outside = fs::canonical(dir_) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "secret";
  auto config = tools::load_project_config(root);
  ASSERT_TRUE(config.ok());
  // project.json names the folder, but nothing has linked it on this computer yet.
  config->folders.push_back(tools::LinkedFolder{"Outside", outside.string(), false});
  ASSERT_TRUE(tools::write_project_config(root, *config).ok());
  // The path starts with the linked folder's name, so where it leads depends on whether that link
  // counts: to outside/secret.txt if it does, into the project folder if not.
  const Json secret = {{"root", root}, {"projectId", id}, {"path", "Outside/secret.txt"}};
  // The write itself is accepted and answers null; the point is that it has no effect on the
  // reveal that follows.
  check({{"state_set",
          {{"key", "quenmoor.linked-folders." + id},
           {"value", Json::array({outside.string()}).dump()}},
          "null"},
         // Not linked: the name leads into the project folder, which has no such file.
         {"reveal_file", secret, "No such file or directory (os error 2)", true}});
  // Asks the store's record directly as well, so the test does not depend on the reveal command
  // alone.
  StoreLinkedFolderRecords records(*cell_->handle());
  EXPECT_FALSE(records.user_linked(*Uuid::parse(id), outside.string()));
  EXPECT_TRUE(tools::linked_folders_on_this_computer(*config, records).linked.empty());
  EXPECT_TRUE(launched_.empty());
  // Choosing the folder's access is the user's link on this computer.
  Answer linked =
      call("update_project_folder",
           {{"root", root}, {"projectId", id}, {"name", "Outside"}, {"writable", false}});
  ASSERT_TRUE(linked.ok()) << linked.json_text();
  Answer revealed = call("reveal_file", secret);
  EXPECT_TRUE(revealed.ok()) << revealed.json_text();
  // One entry only: the refused reveal earlier recorded nothing, and the accepted one shows the
  // file at its real place outside the project.
  const std::vector<Launch> shown = {Launch{"reveal", (outside / "secret.txt").string()}};
  EXPECT_EQ(launched_, shown);
}

TEST_F(ProjectCommandsTest, SkillsAndAttachments) {
  auto [root, id] = created("Plans");
  fs::create_directories(dir_ / "home" / ".quenmoor");
  // Twice as wide as it is high, so the preview's size below shows whether the proportions are
  // kept.
  std::ofstream(fs::path(root) / "wide.png", std::ios::binary) << make_image(1200, 600, ".png");
  std::ofstream(dir_ / "notes.txt") << "notes";
  // Switching a skill off works for a name that no skill has, while acknowledging one needs the
  // skill to exist. An empty list of paths is a valid request, yet the project id is still
  // checked, as the "nope" row shows. The 5 bytes are the word "notes".
  check({
      {"skills_list", {{"root", root}}, "{\"skills\":[],\"bundled_missing\":true}"},
      {"skills_list",
       {{"root", (dir_ / "missing").string()}},
       "No such file or directory (os error 2)",
       true},
      {"skill_set_enabled", {{"name", "anything"}, {"enabled", false}}, "null"},
      {"skill_acknowledge",
       {{"root", root}, {"name", "anything"}},
       "Project skill could not be found",
       true},
      {"attach_files", {{"root", root}, {"projectId", id}, {"paths", Json::array()}}, "[]"},
      {"attach_files",
       {{"root", root}, {"projectId", id}, {"paths", {(dir_ / "notes.txt").string()}}},
       "[{\"path\":\"attachments/notes.txt\",\"sha256\":\"" + tools::sha256_hex("notes") +
           "\",\"bytes\":5,\"copied\":true}]"},
      {"attach_files",
       {{"root", root}, {"projectId", "nope"}, {"paths", Json::array()}},
       kBadUuid,
       true},
      {"attach_pasted_image",
       {{"root", root}, {"projectId", id}, {"data", "no!"}},
       "The pasted image could not be read.",
       true},
      {"image_view",
       {{"root", root}, {"projectId", id}, {"path", "../wide.png"}, {"full", false}},
       "unsafe relative path",
       true},
  });
  // With "full" off the answer is a reduced picture: 1200 by 600 is scaled so that the longer side
  // is 512, and 600 * 512 / 1200 gives a height of 256.
  Answer view = call("image_view",
                     {{"root", root}, {"projectId", id}, {"path", "wide.png"}, {"full", false}});
  ASSERT_TRUE(view.ok()) << view.json_text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : view.value.items()) keys.push_back(k);
  // Checks the order of the keys as well as their names, since they are collected in the order the
  // answer holds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "width", "height", "original_width",
                                            "original_height", "format"}));
  EXPECT_EQ(view.value["width"], 512);
  EXPECT_EQ(view.value["height"], 256);
  // The request names no file, so the ending ".jpg" has to come from the image data.
  Answer pasted = call(
      "attach_pasted_image",
      {{"root", root}, {"projectId", id}, {"data", base64_standard(make_image(8, 8, ".jpg"))}});
  ASSERT_TRUE(pasted.ok()) << pasted.json_text();
  EXPECT_TRUE(pasted.value["path"].get<std::string>().ends_with(".jpg")) << pasted.json_text();
}

TEST_F(ProjectCommandsTest, AWorkerThatThrowsAnswersItsFamilysPrefix) {
  struct Case {
    std::string command;
    Json args;
    std::string prefix;
  };
  // The values need not be real, because the bodies that would check them are replaced before the
  // call.
  const Json ids = {{"root", "r"}, {"projectId", "p"}};
  auto with = [&](Json extra) {
    Json args = ids;
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  };
  // Commands of one family share a prefix: both folder commands answer "Folder task failed: ", and
  // opening a folder or a file answers "Open task failed: ".
  for (const auto& c : std::vector<Case>{
           {"project_homes", Json::object(), "Project lookup task failed: "},
           {"open_project", {{"path", "p"}}, "Project open task failed: "},
           {"create_project", {{"title", "t"}}, "Project creation task failed: "},
           {"add_project_folder", with({{"path", "p"}, {"writable", true}}),
            "Folder task failed: "},
           {"update_project_folder", with({{"name", "n"}}), "Folder task failed: "},
           {"update_project", with({{"change", {{"field", "title"}, {"title", "t"}}}}),
            "Project task failed: "},
           {"set_project_image", with({{"path", "p"}}), "Icon task failed: "},
           {"project_storage_usage", ids, "Project storage task failed: "},
           {"empty_project_trash", ids, "Empty trash task failed: "},
           {"delete_project", ids, "Project deletion task failed: "},
           {"save_memory", with({{"text", "t"}, {"revision", "r"}}), "Memory save task failed: "},
           {"open_project_folder", ids, "Open task failed: "},
           {"reveal_file", with({{"path", "p"}}), "Reveal task failed: "},
           {"open_file", with({{"path", "p"}}), "Open task failed: "},
           {"skills_list", {{"root", "r"}}, "Skill listing task failed: "},
           {"skill_set_enabled",
            {{"name", "n"}, {"enabled", true}},
            "Skill settings task failed: "},
           {"skill_acknowledge", {{"root", "r"}, {"name", "n"}}, "Skill review task failed: "},
           {"attach_files", with({{"paths", Json::array()}}), "Attachment task failed: "},
           {"attach_pasted_image", with({{"data", ""}}), "Attachment task failed: "},
           {"image_view", with({{"path", "p"}, {"full", true}}), "Image task failed: "},
       }) {
    // Swaps in a body that throws, so what is tested is the handling around the body: the
    // exception becomes an ordinary answer of the prefix followed by its message, such as "Icon
    // task failed: disk gone".
    dispatcher_.set_body(c.command,
                         [](CommandContext&) -> Answer { throw std::runtime_error("disk gone"); });
    Answer a = call(c.command, c.args);
    EXPECT_EQ(a.value, c.prefix + "disk gone") << c.command;
  }
}

}  // namespace
}  // namespace qm::desktop
