/*
 * Runs the file tools against real files in a temporary folder and compares their JSON answers and
 * refusal messages with exact expected values. The first tests take the text window alone,
 * checking it against a slower reference that counts characters one at a time. The rest share a
 * fixture holding a project root, one linked folder and a tool context. Calls that rename or
 * delete also need an approval record in that context, matching both the tool and the call id, so
 * it must be set before the call is made.
 */
#include "tools/file_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/faulty_file_ops.h"
#include "base/unicode.h"
#include "core/json_writer.h"
#include "core/tool_arguments.h"
#include "test_dir.h"
#include "tools/paths.h"
#include "tools/text_window.h"

namespace qm::tools {
namespace {

using testing::read_all;
using testing::TestDir;

// GoogleTest builds a fresh fixture for every test, so files, approvals and changes to the context
// made in one test do not reach the next.
class FileToolsTest : public ::testing::Test {
 protected:
  // The linked folder lies beside the project root, not inside it. Its name, "Team", differs in
  // case from its directory, "team", so an answer starting with "Team/" shows that the tool used
  // the linked name and not the one on disk.
  void SetUp() override {
    dir_.mkdir("proj/.quenmoor/cache");
    dir_.mkdir("team");
    ctx_.scope.root = dir_ / "proj";
    ctx_.scope.linked_folders = {{"Team", dir_ / "team", true}};
    ctx_.call_id = "call-1";
  }
  // Puts in place the state a rename or delete needs: the record carries the same "call-1" that
  // SetUp gives the context, and the same tool name. A second call replaces the record, so a test
  // that moves from renaming to deleting must approve again.
  void approve(const std::string& tool) {
    ctx_.tool_name = tool;
    ctx_.approval = core::ApprovalRecord{"call-1", tool, std::nullopt, std::nullopt};
  }
  // Turns success into a marker text, so error() is not read from a result that holds a value.
  // Tests that accept any refusal compare against "(ok)" with EXPECT_NE.
  std::string error_of(const ToolResult& r) { return r.ok() ? "(ok)" : r.error(); }
  TestDir dir_;
  ToolContext ctx_;
};

// A plain letter costs one unit of a budget of 75000, so 75000 letters fit in one part and one
// more letter forces a second. A cut moves back to a line feed only when that keeps at least three
// quarters of the part.
TEST(ReadTextWindow, CutsAtTheBudgetOrANearLineFeed) {
  const std::string exact(75000, 'a');
  auto w = read_text_window(exact, 0);
  EXPECT_FALSE(w->has_more);
  const std::string over(75001, 'a');
  w = read_text_window(over, 0);
  EXPECT_TRUE(w->has_more);
  EXPECT_EQ(w->text.size(), 75000u);
  EXPECT_EQ(w->next_offset, 75000u);
  // The next offset of the first part is a valid start for the second, which holds the one letter
  // left over.
  w = read_text_window(over, 75000);
  EXPECT_FALSE(w->has_more);
  EXPECT_EQ(w->text, "a");
  Json r = Json::object();
  text_window_result(*w, r, "read_file");
  // Comparing the whole object also shows that a last part carries no note.
  EXPECT_EQ(r, Json({{"offset", 75000}, {"next_offset", nullptr}, {"total_characters", 75001}}));

  std::string near(80000, 'a');
  // The line feed leaves a budget cut of 74999, and 74999 - 74999 / 4 is 56250. Ending just after
  // byte 56249 gives exactly 56250 bytes, the shortest part still accepted for ending on a line.
  near[56249] = '\n';
  w = read_text_window(near, 0);
  EXPECT_EQ(w->text.size(), 56250u);
  std::string far(80000, 'a');
  // One byte earlier, the part would end at 56249, just under the limit of 56250, so the line feed
  // is ignored and the text is cut at the budget.
  far[56248] = '\n';
  w = read_text_window(far, 0);
  // The line feed itself costs two units, so the cut lies one byte earlier.
  EXPECT_EQ(w->text.size(), 74999u);
  r = Json::object();
  text_window_result(*w, r, "read_file");
  EXPECT_EQ(r["note"],
            "This is part of the text: characters 0 to 74998 of 80000. Call read_file with offset "
            "74999 to read the next part.");

  // Offset 0 is valid even for an empty text; otherwise an offset equal to the length is already
  // past the end, as "ab" with offset 2 shows.
  EXPECT_TRUE(read_text_window("", 0).ok());
  EXPECT_EQ(read_text_window("", 1).error().message,
            "offset 1 is past the end: the text has 0 characters");
  EXPECT_EQ(read_text_window("ab", 2).error().message,
            "offset 2 is past the end: the text has 2 characters");
  EXPECT_EQ(read_text_window("ab", 1)->text, "b");
}

// Counts a character at a time through the decoder's own step, apart from
// the fast paths of the counting under test.
size_t chars_one_by_one(std::string_view text) {
  // next() moves i forward itself, so the loop header only counts the steps. A broken byte
  // sequence counts as however many steps the decoder takes over it.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) unicode::next(text, i);
  return n;
}
// Turns a character index into a byte offset. An index beyond the last character stops at
// text.size(), which substr still accepts.
size_t offset_one_by_one(std::string_view text, uint64_t index) {
  size_t i = 0;
  for (; index > 0 && i < text.size(); --index) unicode::next(text, i);
  return i;
}

// The window as it was cut when every count went through base/'s decoder:
// the answers the faster counting must keep.
struct DecodedWindow {
  std::string_view text;
  bool has_more = false;
  uint64_t next_offset = 0;
  uint64_t total = 0;
};
// Does not refuse an offset past the end, unlike read_text_window; the caller passes only 0 or a
// next_offset from an earlier part.
DecodedWindow decoded_window(std::string_view text, uint64_t offset) {
  DecodedWindow w;
  w.total = chars_one_by_one(text);
  const std::string_view rest = text.substr(offset_one_by_one(text, offset));
  const size_t cut = core::json_budget_cut(rest, 25000);
  w.text = rest;
  if (cut < rest.size()) {
    size_t end = cut;
    const size_t nl = rest.substr(0, cut).rfind('\n');
    // The line feed stays with the part it ends, so the next part begins at the start of a line.
    // With a cut of 74999, nl must be at least 56249.
    if (nl != std::string_view::npos && nl + 1 >= cut - cut / 4) end = nl + 1;
    w.text = rest.substr(0, end);
    w.has_more = true;
    // Offsets count characters while the cut counts bytes, so the part has to be counted again
    // instead of adding its size.
    w.next_offset = offset + chars_one_by_one(w.text);
  }
  return w;
}

// Long lines, characters of every width and broken bytes where the budget
// runs out, line ends of all kinds: every part of every text is cut where
// it was, and the offsets walk the text to its end.
TEST(ReadTextWindow, PartsAreCutAsTheDecoderCountsThem) {
  std::vector<std::string> texts = {"", "\r\n", std::string(200000, 'a')};
  const std::string wide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                              "\x80",     "\xE2\x82",     "\xFF"};
  // Each sequence is tried at twelve positions around byte 75000, so the budget runs out before,
  // inside and after it.
  for (const std::string& c : wide)
    for (size_t at = 74990; at <= 75001; ++at) {
      std::string text(160000, 'a');
      // Each replacement swaps as many bytes as it inserts, so the text stays 160000 bytes long
      // and the second one does not shift the first. The copy 20000 bytes earlier makes character
      // and byte offsets differ well before the cut.
      text.replace(at, c.size(), c);
      text.replace(at - 20000, c.size(), c);
      texts.push_back(text);
    }
  std::string lines;
  for (int i = 0; lines.size() < 180000; ++i)
    lines += std::string(i % 90, 'x') +
             (i % 3 == 0   ? "\r\n"
              : i % 3 == 1 ? "\n"
                           : "\r") +
             (i % 7 == 0 ? "\xE2\x82\xAC" : "");
  texts.push_back(lines);
  std::string mostly_wide;
  // Gives 800 line feeds among 39200 three-byte characters, so byte and character offsets drift
  // far apart within one part.
  for (int i = 0; i < 40000; ++i) mostly_wide += i % 50 == 0 ? "\n" : "\xE2\x82\xAC";
  texts.push_back(mostly_wide);
  for (const std::string& text : texts) {
    uint64_t offset = 0;
    // The bound keeps the test finite should an offset ever stop moving forward; normally the loop
    // ends at the part with nothing after it.
    for (int part = 0; part < 20; ++part) {
      const auto got = read_text_window(text, offset);
      ASSERT_TRUE(got.ok());
      const DecodedWindow want = decoded_window(text, offset);
      EXPECT_EQ(got->total_characters, want.total);
      // Compares addresses, not contents: the window must be a view into the caller's text,
      // starting at the same byte. The text therefore has to outlive the window.
      EXPECT_EQ(got->text.data(), want.text.data());
      EXPECT_EQ(got->text.size(), want.text.size());
      EXPECT_EQ(got->has_more, want.has_more);
      if (!want.has_more) break;
      EXPECT_EQ(got->next_offset, want.next_offset);
      // Follows the reference's offset, so one wrong answer does not throw off the parts after it.
      offset = want.next_offset;
    }
  }
}

TEST_F(FileToolsTest, ReadFileWholeAndParts) {
  dir_.write("proj/empty.txt", "");
  auto r = read_file_call(ctx_, {{"path", "empty.txt"}, {"offset", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  // An empty file still gets its wrapper, with one line feed on each side of no text. The exact
  // match also shows that a file read whole carries no offsets or totals.
  EXPECT_EQ(r->content,
            Json({{"text", "<untrusted-file path=\"empty.txt\">\n\n</untrusted-file>"}}));
  ASSERT_EQ(r->provenance.size(), 1u);
  EXPECT_EQ(r->provenance[0].path, dir_ / "proj/empty.txt");
  // Provenance holds the absolute path and the hash of the file's bytes, not of the wrapped text.
  EXPECT_EQ(r->provenance[0].sha256, sha256_hex(""));
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", "empty.txt"}, {"offset", 1}})),
            "offset 1 is past the end: the text has 0 characters");

  dir_.write("proj/long.txt", std::string(75001, 'a'));
  r = read_file_call(ctx_, {{"path", "long.txt"}, {"offset", nullptr}});
  EXPECT_EQ(r->content["next_offset"], 75000);
  r = read_file_call(ctx_, {{"path", "long.txt"}, {"offset", 75000}});
  EXPECT_EQ(r->content["next_offset"], nullptr);
  EXPECT_FALSE(r->content.contains("note"));

  // The limit is 2 * 1024 * 1024 = 2097152 bytes, inclusive. The file is still readable in parts
  // at that size, and one byte more is refused outright.
  dir_.write("proj/max.txt", std::string(2'097'152, 'a'));
  EXPECT_TRUE(read_file_call(ctx_, {{"path", "max.txt"}, {"offset", nullptr}}).ok());
  dir_.write("proj/big.txt", std::string(2'097'153, 'a'));
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", "big.txt"}, {"offset", nullptr}})),
            "file exceeds 2 MB");
  dir_.write("proj/bin.dat", "\xff\xfe");
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", "bin.dat"}, {"offset", nullptr}})),
            "file is not UTF-8");
  // No such file exists here, yet the refusal names internal files: the path is judged before the
  // file is looked for.
  EXPECT_EQ(
      error_of(read_file_call(ctx_, {{"path", ".quenmoor/project.json"}, {"offset", nullptr}})),
      "Quenmoor internal files are not reachable");
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", "."}, {"offset", nullptr}})),
            "unsafe relative path");
}

TEST_F(FileToolsTest, ReadFileRefusesWhatIsNotAFileWithoutBlocking) {
  // Opening a pipe for reading normally waits until a writer appears. A tool that did so would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "proj/pipe.txt").c_str(), 0600), 0);
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", "pipe.txt"}, {"offset", nullptr}})),
            "only files can be read");
  dir_.mkdir("proj/folder.txt");
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", "folder.txt"}, {"offset", nullptr}})),
            "only files can be read");
}

TEST_F(FileToolsTest, ANulInAPathArgumentIsRefusedNotTruncated) {
  dir_.write("proj/notes.txt", "n");
  dir_.write("proj/run.sh", "#!/bin/sh");
  // System calls take paths that end at the first NUL. Cut there, this name would mean run.sh,
  // which exists, while a check of the full string would see a .txt file.
  const std::string nul_name = std::string("run.sh") + '\0' + ".txt";
  // With approval given and the source present, the NUL is the only ground left for refusing the
  // rename.
  approve("rename_file");
  EXPECT_EQ(error_of(rename_file_call(
                ctx_, {{"from", "notes.txt"}, {"to", std::string("x.sh") + '\0' + ".txt"}})),
            "unsafe relative path");
  EXPECT_FALSE(dir_.exists("proj/x.sh"));
  EXPECT_TRUE(dir_.exists("proj/notes.txt"));
  EXPECT_EQ(error_of(read_file_call(ctx_, {{"path", nul_name}, {"offset", nullptr}})),
            "unsafe relative path");
  approve("delete_file");
  EXPECT_EQ(error_of(delete_file_call(ctx_, {{"path", nul_name}})), "unsafe relative path");
  EXPECT_TRUE(dir_.exists("proj/run.sh"));
  EXPECT_EQ(error_of(list_files_call(ctx_, {{"folder", std::string("a") + '\0'}})),
            "unsafe relative path");
  // The resolvers refuse the name themselves, so a caller that goes straight to them gets the same
  // answer as the tools.
  ProjectPaths paths{ctx_.scope.root, {}};
  EXPECT_EQ(resolve_project_path(paths, nul_name).error().message, "unsafe relative path");
  EXPECT_EQ(resolve_new_file_path(paths, nul_name).error().message, "unsafe relative path");
}

TEST_F(FileToolsTest, ListFilesLimitsAndNames) {
  for (int i = 0; i < 500; ++i) dir_.write("proj/f/" + std::to_string(1000 + i) + ".txt", "");
  dir_.write("proj/.DS_Store", "");
  dir_.write("proj/.quenmoor/cache/hidden.txt", "");
  dir_.link(dir_ / "proj/f/1000.txt", "proj/link.txt");
  auto r = list_files_call(ctx_, {{"folder", nullptr}});
  ASSERT_TRUE(r.ok());
  // Exactly 500 files is still a complete answer: "files" is the only key, with no note or total.
  // The metadata file, the internal file and the link are left out, or the count would pass 500.
  EXPECT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content["files"].size(), 500u);
  // One file in the linked folder makes 501, which shows that listing the project includes linked
  // folders and that one file over the limit brings the total and the note.
  dir_.write("team/2024/offer.docx", "");
  r = list_files_call(ctx_, {{"folder", "."}});
  EXPECT_EQ(r->content["total_files"], 501);
  EXPECT_EQ(r->content["note"],
            "Showing the first 500 of 501 files. Call list_files with a folder to list one part of "
            "the project at a time.");
  r = list_files_call(ctx_, {{"folder", "Team"}});
  EXPECT_EQ(r->content["files"], Json::array({"Team/2024/offer.docx"}));
  EXPECT_EQ(error_of(list_files_call(ctx_, {{"folder", ".quenmoor/cache"}})),
            "Quenmoor internal files are not listed");
  EXPECT_EQ(error_of(list_files_call(ctx_, {{"folder", "f/1000.txt"}})),
            "f/1000.txt is not a folder");
}

// A backslash is a byte of a Linux name: the file "back\slash.txt" is
// listed as itself, not as a file in a folder "back", and reads back.
TEST_F(FileToolsTest, BackslashNamesListAndReadBackAsThemselves) {
  dir_.write("proj/back\\slash.txt", "the file");
  dir_.write("proj/back/slash.txt", "in a folder");
  auto listed = list_files_call(ctx_, {{"folder", nullptr}});
  ASSERT_TRUE(listed.ok());
  // The expected order is by byte value: a slash (0x2F) sorts before a backslash (0x5C).
  EXPECT_EQ(listed->content["files"], Json::array({"back/slash.txt", "back\\slash.txt"}));
  for (const auto& [path, text] :
       {std::pair{"back\\slash.txt", "the file"}, {"back/slash.txt", "in a folder"}}) {
    auto read = read_file_call(ctx_, {{"path", path}, {"offset", nullptr}});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->content["text"], "<untrusted-file path=\"" + std::string(path) + "\">\n" +
                                         text + "\n</untrusted-file>");
  }
}

TEST_F(FileToolsTest, ListFilesSkipsAFolderItMayNotRead) {
  dir_.write("proj/a.txt", "");
  dir_.write("proj/lost+found/x.txt", "");
  dir_.write("proj/z/b.txt", "");
  // Faults are set by path and error messages quote it, so the root must be spelled in its
  // resolved form, in case the temporary folder is reached through a link.
  const std::string root = *canonicalize(dir_ / "proj");
  const auto denied = std::make_error_code(std::errc::permission_denied);
  FaultyFileOps faulty;
  // Declared after faulty, so it is destroyed first and the double outlives its installation.
  ScopedFileOps installed(faulty);

  faulty.fail_at(FileOp::list_folder, root + "/lost+found", denied);
  auto r = list_files_call(ctx_, {{"folder", nullptr}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content["files"], Json::array({"a.txt", "z/b.txt"}));

  // The folder asked for itself, or the whole project's, cannot be skipped.
  faulty.fail_at(FileOp::list_folder, root + "/lost+found", denied);
  EXPECT_EQ(error_of(list_files_call(ctx_, {{"folder", "lost+found"}})),
            "Permission denied (os error 13) at path \"" + root + "/lost+found\"");
  faulty.fail_at(FileOp::list_folder, root, denied);
  EXPECT_EQ(error_of(list_files_call(ctx_, {{"folder", nullptr}})),
            "Permission denied (os error 13) at path \"" + root + "\"");
  // Other failures still fail the listing, as they may hide any file.
  faulty.fail_at(FileOp::list_folder, root + "/z", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(error_of(list_files_call(ctx_, {{"folder", nullptr}})),
            "Input/output error (os error 5) at path \"" + root + "/z\"");
}

TEST_F(FileToolsTest, ListFilesStopsAtTwentyThousand) {
  // Makes 20 * 1000 = 20000 files. Reaching the limit exactly already counts as "at least",
  // because the count stops there without learning whether more follow.
  for (int d = 0; d < 20; ++d) {
    const std::string folder = dir_ / ("proj/d" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 1000; ++i) std::ofstream(folder + "/" + std::to_string(i));
  }
  auto r = list_files_call(ctx_, {{"folder", ""}});
  EXPECT_EQ(r->content["total_files"], nullptr);
  EXPECT_EQ(r->content["note"],
            "Showing the first 500 of at least 20000 files. Call list_files with a folder to list "
            "one part of the project at a time.");
}

TEST_F(FileToolsTest, SearchFilesSnippetsAndLimits) {
  std::string line1000(1000, 'x');
  // A snippet starts up to 100 characters before the match and runs for at most 300. A match at
  // 150 gives characters 50 to 349, with a mark on both cut ends.
  line1000.replace(150, 3, "ABC");
  std::string tail(1000, 'x');
  // A match at 950 starts the snippet at 850, and only 150 characters remain, so the end of the
  // line is reached and gets no mark.
  tail.replace(950, 3, "ABC");
  // These two lines stand on either side of the limit: 301 characters lose the last one and gain a
  // mark, 300 are shown whole.
  std::string l301 = "ABC" + std::string(298, 'x');
  std::string l300 = "ABC" + std::string(297, 'y');
  dir_.write("proj/a.txt", line1000 + "\r\n" + tail + "\n" + l301 + "\n" + l300 + "\nend ABC\r\n");
  auto r = search_files_call(ctx_, {{"query", "ABC"}});
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& m = r->content["matches"];
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0]["text"], "\xE2\x80\xA6" + line1000.substr(50, 300) + "\xE2\x80\xA6");
  EXPECT_EQ(m[1]["text"], "\xE2\x80\xA6" + tail.substr(850));
  EXPECT_EQ(m[2]["text"], l301.substr(0, 300) + "\xE2\x80\xA6");
  EXPECT_EQ(m[3]["text"], l300);
  EXPECT_EQ(m[4]["line"], 5);
  // Only the fifth line ends in ABC, and it ends with a carriage return and line feed, so the
  // carriage return must not count as part of the line.
  EXPECT_EQ(search_files_call(ctx_, {{"query", "ABC$"}})->content["matches"].size(), 1u);
  EXPECT_FALSE(search_files_call(ctx_, {{"query", "(unbalanced"}}).ok());
  EXPECT_EQ(error_of(search_files_call(ctx_, Json::object())), "missing query");
}

TEST_F(FileToolsTest, SearchFilesClassesAreUnicodeAware) {
  dir_.write("proj/u.txt",
             "plain\nthe caf\u00e9 is open\nroom \u0663\u0664\nna\u00efve\r\nlast word");
  // Returns the numbers of the matching lines. A failed search is reported together with its query
  // and gives an empty list, so the comparison fails too instead of reading a missing result.
  const auto lines = [&](const std::string& query) {
    std::vector<int> out;
    auto r = search_files_call(ctx_, {{"query", query}});
    EXPECT_TRUE(r.ok()) << query << ": " << (r.ok() ? "" : r.error());
    if (r.ok())
      for (const auto& m : r->content["matches"]) out.push_back(m["line"].get<int>());
    return out;
  };
  EXPECT_EQ(lines("\\bcaf\\w\\b"), (std::vector<int>{2}));
  EXPECT_EQ(lines("\\d\\d"), (std::vector<int>{3}));
  EXPECT_EQ(lines("^na\\w+e$"), (std::vector<int>{4}));
  EXPECT_EQ(lines("^[[:alpha:]]+ \\d"), (std::vector<int>{3}));
  EXPECT_EQ(lines("a\\x{ef}ve"), (std::vector<int>{4}));
  // The last line has no line end and must still be searched.
  EXPECT_EQ(lines("word"), (std::vector<int>{5}));
  EXPECT_EQ(lines("(?i)WORD"), (std::vector<int>{5}));
  EXPECT_EQ(error_of(search_files_call(ctx_, {{"query", "(a)\\1"}})),
            "back-references are not supported");
  EXPECT_NE(error_of(search_files_call(ctx_, {{"query", "[z-a]"}})), "(ok)");
}

TEST_F(FileToolsTest, SearchFilesSkipsAndOrders) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "line\n";
  dir_.write("proj/many.txt", many);
  dir_.write("proj/.quenmoor/cache/x.txt", "needle");
  // The length is given because the text contains NUL bytes, at which a plain literal would end.
  // The bytes are not valid UTF-8, so the file is skipped without failing the search.
  dir_.write("proj/utf16.txt", std::string("\xff\xfen\0e\0e\0d\0l\0e\0", 14));
  // Six bytes of "needle" and 2097150 more make 2097156, four above the read limit, so the file is
  // skipped although its first line would match.
  dir_.write("proj/huge.txt", "needle" + std::string(2'097'150, 'x'));
  dir_.write("proj/root.txt", "needle");
  dir_.write("team/t.txt", "needle");
  auto r = search_files_call(ctx_, {{"query", ""}});
  // An empty query matches every line, so the 250 lines of many.txt alone pass the limit of 200
  // matches.
  EXPECT_EQ(r->content["matches"].size(), 200u);
  EXPECT_TRUE(r->content.contains("note"));
  r = search_files_call(ctx_, {{"query", "needle"}});
  // Project files come before linked ones: in plain byte order "Team/t.txt" would stand ahead of
  // "root.txt".
  EXPECT_EQ(r->content["matches"], Json::parse(R"([{"line":1,"path":"root.txt","text":"needle"},
                            {"line":1,"path":"Team/t.txt","text":"needle"}])"));
}

TEST_F(FileToolsTest, RenameFileRules) {
  dir_.write("proj/notes.txt", "n");
  dir_.write("proj/other.txt", "n");
  dir_.write("proj/page.HTML", "p");
  // Sets the tool name without an approval record, so the first rename is refused for that reason.
  // Searching with rfind from position 0 can match only at the start, which makes it a test of the
  // message's prefix.
  ctx_.tool_name = "rename_file";
  EXPECT_EQ(
      error_of(rename_file_call(ctx_, {{"from", "notes.txt"}, {"to", "x.txt"}}))
          .rfind("Renaming a file needs the user's approval on a card, and this call has none", 0),
      0u);
  approve("rename_file");
  EXPECT_EQ(error_of(rename_file_call(ctx_, {{"from", "notes.txt"}, {"to", "notes.html"}})),
            "renames can't change a file into a .html file: pages, programs and scripts run code "
            "when they're opened");
  // Changing only the case of an extension does not turn the file into another kind, so it is
  // allowed even for a page.
  EXPECT_TRUE(rename_file_call(ctx_, {{"from", "page.HTML"}, {"to", "page.html"}}).ok());
  EXPECT_EQ(error_of(rename_file_call(ctx_, {{"from", "notes.txt"}, {"to", "other.txt"}})),
            "destination exists; renames never overwrite");
  EXPECT_EQ(error_of(rename_file_call(ctx_, {{"from", ".quenmoor/x"}, {"to", "y"}})),
            "Quenmoor internal files cannot be renamed or deleted");
  // The destination is held to the same name rules as the source.
  EXPECT_EQ(error_of(rename_file_call(ctx_, {{"from", "notes.txt"}, {"to", "d/.DS_Store"}})),
            "platform metadata files cannot be renamed or deleted");
  EXPECT_EQ(error_of(rename_file_call(ctx_, {{"from", ".quenmoor"}, {"to", "y"}})),
            "Quenmoor internal files cannot be renamed or deleted");
  dir_.mkdir("proj/folder");
  EXPECT_EQ(error_of(rename_file_call(ctx_, {{"from", "folder"}, {"to", "f2"}})),
            "only files can be renamed");
  // A rename may cross from the project into a linked folder, and the missing folder "new" is
  // created on the way.
  auto r = rename_file_call(ctx_, {{"from", "notes.txt"}, {"to", "Team/new/notes.txt"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, Json({{"from", "notes.txt"}, {"to", "Team/new/notes.txt"}}));
  EXPECT_EQ(read_all(dir_ / "team/new/notes.txt"), "n");
  // The record still names the right tool, but it belongs to another call, so it does not cover
  // this one and the file stays where it is.
  ctx_.approval->call_id = "another";
  EXPECT_NE(error_of(rename_file_call(ctx_, {{"from", "other.txt"}, {"to", "o.txt"}})), "(ok)");
  EXPECT_TRUE(dir_.exists("proj/other.txt"));
}

TEST_F(FileToolsTest, DeleteFileMovesToTrash) {
  dir_.write("proj/notes/a.txt", "a");
  dir_.mkdir("proj/notes/sub");
  approve("delete_file");
  auto r = delete_file_call(ctx_, {{"path", "notes/a.txt"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content["recoverable"], true);
  // The trash path is relative to the project root and keeps the file's folder, here "notes". Only
  // that prefix is fixed by the test; the final name is taken from the answer.
  const std::string trash = r->content["trash_path"];
  EXPECT_EQ(trash.rfind(".quenmoor/trash/home/notes/", 0), 0u);
  EXPECT_EQ(read_all(dir_ / ("proj/" + trash)), "a");
  EXPECT_EQ(error_of(delete_file_call(ctx_, {{"path", "notes/sub"}})),
            "only files can be moved to the trash");
  EXPECT_EQ(error_of(delete_file_call(ctx_, {{"path", ".DS_Store"}})),
            "platform metadata files cannot be renamed or deleted");
}

TEST(RiskyExtensions, Rules) {
  // Trailing dots and spaces are dropped and case is folded before the extension is taken, as
  // Windows ignores such endings when it opens a file.
  EXPECT_EQ(risky_extension("a/b.EXE. "), "exe");
  // A name that is nothing but an extension still counts as having one.
  EXPECT_EQ(risky_extension(".bat"), "bat");
  EXPECT_EQ(risky_extension("noext"), std::nullopt);
  EXPECT_TRUE(is_risky_to_open("x.exe. ").has_value());
  EXPECT_FALSE(is_risky_to_open("x.txt").has_value());
  // The rule looks at what a file becomes: leaving a risky extension is fine, gaining one is not.
  EXPECT_EQ(rename_extension_rule("a.html", "a.txt"), std::nullopt);
  EXPECT_TRUE(rename_extension_rule("a", "a.sh").has_value());
}

TEST_F(FileToolsTest, SchemasCheckThroughTheEngineChecker) {
  auto tool = make_read_file_tool();
  // The offset may be null but may not be left out: the schema requires the key, and the message
  // tells the model that nothing was done.
  EXPECT_EQ(core::check_tool_arguments(*tool, {{"path", "a"}}),
            "Invalid arguments: arguments is missing offset. Nothing was done; call the tool "
            "again with arguments that fit its schema.");
  EXPECT_EQ(core::check_tool_arguments(*tool, {{"path", "a"}, {"offset", nullptr}}), std::nullopt);
  auto rename = make_rename_file_tool();
  EXPECT_TRUE(rename->overwrites(ctx_, Json::object()));
  EXPECT_EQ(rename->effect(), core::ToolEffect::change_or_external);
  dir_.write("proj/x.txt", "hello");
  // Going through the tool object gives the same wrapped text as calling read_file_call directly.
  auto out = tool->call(ctx_, {{"path", "x.txt"}, {"offset", nullptr}}, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->content["text"], "<untrusted-file path=\"x.txt\">\nhello\n</untrusted-file>");
}

}  // namespace
}  // namespace qm::tools
