// The Word preview pane's commands through the dispatcher, on a real
// project folder: the preview's answer in its declared order, the refusals
// the pane shows (the file guard's among them), and saves that take the
// next review copy and refuse a stale digest.
#include <sys/stat.h>

#include <filesystem>

#include "commands_fixture.h"
#include "docx_fixture.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

using namespace command_testing;
using docx::testing::package_with;

using docx::testing::memo_package;

// Every test starts with the exact bytes of memo_package() at Docs/Memo.docx, so
// sha256_hex(memo_package()) doubles as the digest of the file on disk until a test replaces it.
class DocxPreviewCommands : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    root_ = dir_ / "home" / "Plans";
    make_project(root_);
    fs::create_directories(root_ / "Docs");
    write("Docs/Memo.docx", memo_package());
  }
  // Binary mode keeps the bytes as given, which the digest comparisons rely on. The parent folder
  // must already exist: a stream that can't open drops the bytes without an error.
  void write(const std::string& rel, const std::string& bytes) {
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
  }
  // A save of Memo.docx that would go through when sha256 matches the file. The author is null
  // because a decision names a change or an author, not both. Tests change one field of this to
  // reach one refusal.
  Json save_args(const std::string& sha256, bool overwrite = false) {
    return Json{{"root", root_.string()},
                {"path", "Docs/Memo.docx"},
                {"sha256", sha256},
                {"decisions",
                 Json::array({Json{{"verdict", "accept"}, {"change", "c1"}, {"author", nullptr}}})},
                {"overwrite", overwrite}};
  }
  fs::path root_;
};

TEST_F(DocxPreviewCommands, ThePreviewAnswersInItsDeclaredOrder) {
  Answer a = call("preview_docx", {{"root", root_.string()}, {"path", "Docs/Memo.docx"}});
  ASSERT_TRUE(a.ok()) << a.json_text();
  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks order as well as names, so a moved key fails like a missing one. The
  // list isn't alphabetical, so Json has to keep insertion order for this to pass.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "sha256", "pane", "pictures", "paragraphs",
                                            "tables", "images"}));
  EXPECT_EQ(a.value["title"], "Memo");
  EXPECT_EQ(a.value["sha256"], tools::sha256_hex(memo_package()));
  // Pictures are keyed by relationship id and carried inline as data URLs.
  EXPECT_EQ(a.value["pictures"]["rId1"], "data:image/png;base64,iVBORw0KGgpweA==");
  EXPECT_EQ(a.value["paragraphs"], 2);
  EXPECT_EQ(a.value["images"], 1);
  EXPECT_EQ(a.value["pane"]["changes"].size(), 2u);
}

TEST_F(DocxPreviewCommands, Refusals) {
  // A folder with a .docx name gets past the extension check, so the row for notes.docx reaches a
  // later refusal.
  fs::create_directories(root_ / "notes.docx");
  write("big.docx", memo_package());
  // 25 MiB is 25 * 1,048,576 = 26,214,400 bytes, so this is one byte over. It's over the guard's
  // 20 MiB too, yet the preview's own sentence is expected, so that limit has to be tested first.
  fs::resize_file(root_ / "big.docx", 26'214'401);
  write("plain.docx", "not a package");
  const std::string r = root_.string();
  check({
      {"preview_docx",
       {{"root", r}, {"path", "../Memo.docx"}},
       "Document path must be relative to the project",
       true},
      {"preview_docx",
       {{"root", r}, {"path", "Docs/Memo.doc"}},
       "Only DOCX files can be previewed",
       true},
      {"preview_docx", {{"root", r}, {"path", "Docs/Gone.docx"}}, "Document was not found", true},
      {"preview_docx",
       {{"root", r}, {"path", "notes.docx"}},
       "Document is outside the project folder",
       true},
      {"preview_docx",
       {{"root", r}, {"path", "big.docx"}},
       "DOCX exceeds the 25 MB preview limit",
       true},
      {"preview_docx",
       {{"root", r}, {"path", "plain.docx"}},
       "the file guard refused this document: the file is named as a Word document but its "
       "contents are not one",
       true},
      {"preview_docx",
       {{"root", r}, {"path", ".quenmoor/project.json"}},
       "Quenmoor internal files are not reachable",
       true},
  });
}

TEST_F(DocxPreviewCommands, SavesTakeTheNextReviewCopyAndRefuseAStaleDigest) {
  // The digest stays right for all three saves below, since the two that write review copies leave
  // Memo.docx itself unchanged.
  const std::string digest = tools::sha256_hex(memo_package());
  check({
      {"save_docx_decisions", save_args(tools::sha256_hex("old")),
       "the file changed since Quenmoor read it; read it again before editing", true},
  });
  // A refused save leaves no copy behind. If it did, the next save would find the unnumbered name
  // taken.
  EXPECT_FALSE(fs::exists(root_ / "Docs/Memo (Quenmoor review).docx"));
  Answer first = call("save_docx_decisions", save_args(digest));
  ASSERT_TRUE(first.ok()) << first.json_text();
  // Hashes the copy as it lies on disk, so the digest in the answer is held against the written
  // bytes and not against itself.
  const std::string written = tools::sha256_hex([&] {
    std::ifstream in(root_ / "Docs/Memo (Quenmoor review).docx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }());
  // The whole text is compared, which fixes the key order too. previous_version is null because a
  // new copy replaces nothing.
  EXPECT_EQ(first.json_text(),
            "{\"path\":\"Docs/Memo (Quenmoor review).docx\",\"sha256\":\"" + written +
                "\",\"revisions\":0,\"decided\":[\"c1\"],\"left\":[],\"previous_version\":null}");
  Answer second = call("save_docx_decisions", save_args(digest));
  ASSERT_TRUE(second.ok()) << second.json_text();
  EXPECT_EQ(second.value["path"], "Docs/Memo (Quenmoor review 2).docx");
  // With overwrite set, the save goes to the original path and the answer says where under
  // .quenmoor/trash/ the replaced file went. rfind with position 0 can match only at the front, so
  // it works as a prefix test.
  Answer replaced = call("save_docx_decisions", save_args(digest, true));
  ASSERT_TRUE(replaced.ok()) << replaced.json_text();
  EXPECT_EQ(replaced.value["path"], "Docs/Memo.docx");
  EXPECT_TRUE(replaced.value["previous_version"].get<std::string>().rfind(".quenmoor/trash/", 0) ==
              0);
}

TEST_F(DocxPreviewCommands, ADocumentOverTheGuardsLimitIsNeitherPreviewedNorSaved) {
  // Under the preview's 25 MiB but over the 20 MiB the file guard checks:
  // the preview opens nothing the guard has not seen, and the save path
  // stops at its own limit. Incompressible filler keeps the package over
  // 20 MiB.
  std::string filler(21u << 20, '\0');
  // An xorshift generator: the seed must not be zero, because zero shifts and xors to zero for
  // ever and the filler would compress away. A fixed seed gives the same package on each run.
  uint64_t x = 88172645463325252ull;
  for (char& c : filler) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  write("Big.docx",
        package_with("<w:p><w:ins w:id=\"1\" w:author=\"Bo\"><w:r><w:t>x</w:t></w:r></w:ins></w:p>",
                     {{"word/media/filler.bin", filler}}));
  // The filler is 21 * 1,048,576 = 22,020,096 bytes. If packing brought the file down to
  // 20,971,520 or less, the refusals below would no longer be about size, so the test stops here.
  ASSERT_GT(fs::file_size(root_ / "Big.docx"), 20'971'520u);
  // The digest is the file's real one, so the save can't be refused as stale before its size
  // matters.
  Json args = save_args(tools::sha256_file((root_ / "Big.docx").string()).value());
  args["path"] = "Big.docx";
  check(
      {{"preview_docx",
        {{"root", root_.string()}, {"path", "Big.docx"}},
        "the file guard refused this document: the file is larger than the 20 MB limit",
        true},
       {"save_docx_decisions", args, "the document is larger than the file guard's limit", true}});
}

TEST_F(DocxPreviewCommands, SaveRefusalsShowTheirWholeChain) {
  const std::string digest = tools::sha256_hex(memo_package());
  Json none = save_args(digest);
  none["decisions"] = Json::array();
  Json plain = save_args(digest);
  // The project's parent folder: it exists, but it isn't the folder that make_project set up.
  plain["root"] = (dir_ / "home").string();
  Json by_both = save_args(digest);
  // A decision can also come as an array of verdict, change and author. This one has all three
  // places filled, so it parses and then breaks the change-or-author rule.
  by_both["decisions"] = Json::array({Json::array({"reject", "c1", "Bo"})});
  Json capital = save_args(digest);
  // Verdicts are matched with their letter case. The author key is left out here, and the refusal
  // is still about the verdict.
  capital["decisions"] = Json::array({Json{{"verdict", "Accept"}, {"change", "c1"}}});
  Json short_array = save_args(digest);
  // The array form needs all three places, even an unused author. This fails while the arguments
  // are read, hence the wording that names the command and the field.
  short_array["decisions"] = Json::array({Json::array({"accept", "c1"})});
  check({
      {"save_docx_decisions", none, "there is nothing to save", true},
      {"save_docx_decisions", plain, "this folder is not a Quenmoor project", true},
      {"save_docx_decisions", by_both, "a decision names a change or an author", true},
      {"save_docx_decisions", capital, "unknown decision Accept", true},
      {"save_docx_decisions", short_array,
       "invalid args `decisions` for command `save_docx_decisions`: invalid length 2, expected "
       "struct PaneDecision with 3 elements",
       true},
  });
  // The reader's own words under the save path's sentence reach the user.
  fs::remove(root_ / "Docs/Memo.docx");
  // A FIFO has the right name but isn't a regular file. Nobody writes to it, so a plain blocking
  // open for reading would hang the test; the save has to refuse it instead.
  ASSERT_EQ(::mkfifo((root_ / "Docs/Memo.docx").c_str(), 0600), 0);
  Answer fifo = call("save_docx_decisions", save_args(digest));
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.value.get<std::string>().rfind("the original file can no longer be read: ", 0), 0u)
      << fifo.json_text();
}

}  // namespace
}  // namespace qm::desktop
