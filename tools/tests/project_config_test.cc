/*
 * Covers the project's settings file and what is built on it. The parsing tests feed JSON text
 * straight to the reader; the others work in a temporary folder, where a layout is created,
 * loaded, changed and written back. The later tests follow linked folders from the settings to the
 * prompt text and the tools' scope, and attach files from inside and outside the project.
 */
#include "tools/project_config.h"

#include <gtest/gtest.h>

#include "test_dir.h"
#include "tools/attachments.h"
#include "tools/tool_frame.h"

namespace qm::tools {
namespace {

using testing::read_all;
using testing::TestDir;

// The form in which ids are written: lower case, without braces. The first test reads the same id
// in upper case and braces and expects this text.
const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Absent members get defaults on reading and are all written out. The unknown member theme is
// dropped, while the unfamiliar schema version 99 is kept as it is.
TEST(ProjectConfig, ReadsMinimalAndWritesAllMembers) {
  auto c = parse_project_config(
      std::string(R"({"schema_version":99,"id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}",
    "title":"T","created_by":"","theme":"dark"})"));
  ASSERT_TRUE(c.ok()) << c.error().cause;
  EXPECT_EQ(c->id.text(), kId);
  EXPECT_EQ(c->schema_version, 99u);
  EXPECT_TRUE(c->folders.empty());
  EXPECT_EQ(c->icon.kind, "initials");
  EXPECT_EQ(project_config_text(*c),
            "{\n  \"schema_version\": 99,\n  \"id\": \"" + std::string(kId) +
                "\",\n  \"title\": \"T\",\n  \"created_by\": \"\",\n  \"folders\": [],\n"
                "  \"icon\": {\n    \"kind\": \"initials\"\n  },\n  \"color\": null\n}");
}

TEST(ProjectConfig, RefusesBadRecords) {
  // These members are good, so each object below is refused for its one fault: a repeated or
  // absent title, an image icon that names no file, a folder without its third member, or a
  // version out of range. 4294967296 is 2^32, one more than 32 unsigned bits can hold.
  const std::string base = std::string(R"("id":")") + kId + R"(","created_by":"x")";
  for (const std::string& text : std::vector<std::string>{
           "{\"schema_version\":2," + base + ",\"title\":\"a\",\"title\":\"b\"}",
           "{\"schema_version\":-1," + base + ",\"title\":\"a\"}",
           "{\"schema_version\":4294967296," + base + ",\"title\":\"a\"}",
           "{\"schema_version\":2," + base + "}",
           "{\"schema_version\":2," + base + ",\"title\":\"a\"} x",
           std::string(""),
           "{\"schema_version\":2," + base + ",\"title\":\"a\",\"icon\":{\"kind\":\"image\"}}",
           "{\"schema_version\":2," + base +
               ",\"title\":\"a\",\"folders\":[{\"name\":\"n\",\"path\":\"p\"}]}",
       }) {
    auto c = parse_project_config(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().message, "the project's settings can't be read");
  }
  // The same record is also accepted as an array, with its members given by position.
  auto arr = parse_project_config(std::string("[2,\"") + kId + "\",\"t\",\"c\"]");
  EXPECT_TRUE(arr.ok());
}

// A file that is not JSON at all says where reading stopped, so a person
// editing project.json by hand can find the fault.
TEST(ProjectConfig, SyntaxFaultsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* place;
  } cases[] = {
      {"{\n  \"title\": tru\n}", " at line 2 column 15"},
      {"{\"title\":\"a\",\n\n", " at line 2 column 1"},
      {"", " at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_project_config(c.text);
    ASSERT_FALSE(read.ok());
    // The message is the same for every fault; the place is found only in the cause, which must
    // not carry the JSON library's own exception text.
    EXPECT_EQ(read.error().message, "the project's settings can't be read");
    const std::string& cause = read.error().cause;
    EXPECT_TRUE(cause.ends_with(c.place)) << cause;
    EXPECT_EQ(cause.find("json.exception"), std::string::npos) << cause;
  }
}

// The steps build on each other: the icon is saved into the layout made before it, and the last
// load reads a file that was emptied on purpose.
TEST(ProjectConfig, CreateLoadWriteAndIcon) {
  TestDir dir;
  EXPECT_EQ(load_project_config(dir.path()).error().message,
            "this folder is not a Quenmoor project");
  // An internal folder without project.json does not make a project, so creating the layout
  // succeeds and leaves this file in place.
  dir.write(".quenmoor/keep.txt", "k");
  auto c = create_project_layout(dir.path(), "Offers");
  ASSERT_TRUE(c.ok());
  for (const char* sub : {"cache", "tmp", "trash", "memory-history", "skills", "keep.txt"})
    EXPECT_TRUE(dir.exists(std::string(".quenmoor/") + sub)) << sub;
  EXPECT_EQ(create_project_layout(dir.path(), "Again").error().message,
            "this folder is already a Quenmoor project");
  const std::string text = read_all(dir / ".quenmoor/project.json");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(*load_project_config(dir.path()), *c);
  c->folders.push_back({"Team", "/srv/team", true});
  // Saving the image returns the icon record that names it. The project's settings refer to it
  // only after the write below.
  c->icon = *save_icon_image(dir.path(), "PNG");
  ASSERT_TRUE(write_project_config(dir.path(), *c).ok());
  EXPECT_EQ(*load_project_config(dir.path()), *c);
  EXPECT_EQ(read_all(dir / ".quenmoor/icon.png"), "PNG");
  // An icon's file must be a plain name in the internal folder; a name with a subfolder or ".."
  // gives no path.
  EXPECT_EQ(project_icon_path(dir.path(), {"image", std::nullopt, "sub/icon.png"}), std::nullopt);
  EXPECT_EQ(project_icon_path(dir.path(), {"image", std::nullopt, ".."}), std::nullopt);
  // The default icon uses no image, so icon.png is left over and is deleted. The second call finds
  // nothing to delete and still succeeds.
  ASSERT_TRUE(remove_stale_icon(dir.path(), ProjectIcon{}).ok());
  EXPECT_FALSE(dir.exists(".quenmoor/icon.png"));
  EXPECT_TRUE(remove_stale_icon(dir.path(), ProjectIcon{}).ok());
  // An existing but empty file is reported as unreadable settings, not as a folder that is no
  // project.
  dir.write(".quenmoor/project.json", "");
  EXPECT_EQ(load_project_config(dir.path()).error().message,
            "the project's settings can't be read");
}

TEST(LinkedFoldersPrompt, BothForms) {
  EXPECT_EQ(linked_folders_prompt({}),
            "Project folders: new files go in the project's own folder by default, under plain "
            "paths such as drafts/letter.docx. The user has not linked any of their own folders to "
            "this project.");
  EXPECT_EQ(linked_folders_prompt({{"Team", "/t", true}, {"Old", "/o", false}}),
            "Project folders: new files go in the project's own folder by default, under plain "
            "paths such as drafts/letter.docx. The user has also linked these folders of their "
            "own, which appear as top-level folders of the project: \"Team/\" (read and write); "
            "\"Old/\" (read only; never save there); Save into one of the user's folders only "
            "when the user asks for a file to go there.");
}

// A folder in the settings reaches the tools only if this computer's records hold its path under
// this project's id. Home is recorded under another id, so it is listed apart and stays out of the
// scope.
TEST(LinkedFolderRecords, OnlyFoldersLinkedHereReachTheTools) {
  TestDir dir;
  dir.mkdir("team");
  dir.mkdir("home");
  ProjectConfig config;
  config.id = *Uuid::parse_any(kId);
  config.folders = {{"Team", dir / "team", true}, {"Home", dir / "home", false}};
  InMemoryLinkedFolderRecords records;
  records.record(config.id, dir / "team");
  records.record(Uuid::random(), dir / "home");  // linked to another project
  const auto split = linked_folders_on_this_computer(config, records);
  ASSERT_EQ(split.linked.size(), 1u);
  EXPECT_EQ(split.linked[0].name, "Team");
  ASSERT_EQ(split.not_linked_here.size(), 1u);
  EXPECT_EQ(split.not_linked_here[0].name, "Home");
  const auto scope = project_scope_for(dir / "p", config, records);
  EXPECT_EQ(scope.linked_folders, split.linked);
}

// A file from outside is copied into attachments under a free name; one in the project or a linked
// folder is used where it lies. The number goes before the extension, as in report-2.pdf. The
// leading dot of .bashrc starts no extension, so its second copy is .bashrc-2.
TEST(Attachments, CopiesUnderFreeNamesOrTakesInPlace) {
  TestDir dir;
  dir.mkdir("proj");
  dir.write("desk/report.pdf", "pdf");
  dir.write("desk2/report.pdf", "pdf2");
  dir.write("desk/README", "r");
  dir.write("desk/.bashrc", "b");
  dir.write("team/t.txt", "t");
  dir.write("proj/in.txt", "in");
  // Team is read-only here, which does not matter for attaching its file, since nothing is written
  // there.
  const ProjectPaths p{dir / "proj", {{"Team", dir / "team", false}}};
  auto a = attach_file(p, dir / "desk/report.pdf");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(*a, (AttachedFile{"attachments/report.pdf", sha256_hex("pdf"), 3, true}));
  EXPECT_EQ(attach_file(p, dir / "desk2/report.pdf")->path, "attachments/report-2.pdf");
  // The same source attached again gets another copy: the name is chosen by what is taken, not by
  // content. The order of these calls therefore decides the numbers.
  EXPECT_EQ(attach_file(p, dir / "desk/report.pdf")->path, "attachments/report-3.pdf");
  EXPECT_EQ(attach_file(p, dir / "desk/README")->path, "attachments/README");
  EXPECT_EQ(attach_file(p, dir / "desk/README")->path, "attachments/README-2");
  EXPECT_EQ(attach_file(p, dir / "desk/.bashrc")->path, "attachments/.bashrc");
  EXPECT_EQ(attach_file(p, dir / "desk/.bashrc")->path, "attachments/.bashrc-2");
  EXPECT_EQ(*attach_file(p, dir / "proj/in.txt"),
            (AttachedFile{"in.txt", sha256_hex("in"), 2, false}));
  EXPECT_EQ(attach_file(p, dir / "team/t.txt")->path, "Team/t.txt");
  EXPECT_EQ(attach_file(p, "missing.txt").error().message, "attachment not found: missing.txt");
  EXPECT_EQ(attach_file(p, dir / "desk").error().message, "only files can be attached");
  dir.write("proj/.quenmoor/secret", "s");
  EXPECT_EQ(attach_file(p, dir / "proj/.quenmoor/secret").error().message,
            "Quenmoor internal files cannot be attached");
  // The limit itself is still allowed; one byte more is refused.
  dir.write("desk/max.bin", std::string(kAttachmentLimit, 'x'));
  EXPECT_TRUE(attach_file(p, dir / "desk/max.bin")->copied);
  dir.write("desk/over.bin", std::string(kAttachmentLimit + 1, 'x'));
  EXPECT_EQ(attach_file(p, dir / "desk/over.bin").error().message,
            "attachments are limited to 50 MB");
}

}  // namespace
}  // namespace qm::tools
