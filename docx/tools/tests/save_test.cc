#include "docx_tools/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "docx/load.h"
#include "docx_tools/document_file.h"
#include "tool_fixture.h"
#include "tools/tool_frame.h"

namespace qm::docx_tools {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string failure(const docx::DResult<std::string>& r) {
  return r.ok() ? "(ok)" : r.error().message;
}
std::string failure(const docx::DStatus& r) { return r.ok() ? "(ok)" : r.error().message; }

std::string name_of(const docx::DResult<std::string>& r) {
  return r.ok() ? fs::path(*r).filename().string() : r.error().message;
}

TEST(ReviewCopies, Names) {
  TestDir dir;
  EXPECT_EQ(name_of(review_copy_path(dir / "Report.docx")), "Report (Quenmoor review).docx");
  dir.write("Report (Quenmoor review).docx", "x");
  EXPECT_EQ(name_of(review_copy_path(dir / "Report.docx")), "Report (Quenmoor review 2).docx");
  dir.write("Report (Quenmoor review 2).docx", "x");
  dir.write("Report (Quenmoor review 5).docx", "x");
  EXPECT_EQ(name_of(review_copy_path(dir / "Report.docx")), "Report (Quenmoor review 3).docx");
  EXPECT_EQ(name_of(review_copy_path(dir / "letter.DOCX")), "letter (Quenmoor review).docx");
  EXPECT_EQ(name_of(review_copy_path(dir / "minutes.final.docx")),
            "minutes.final (Quenmoor review).docx");
  // A review copy's own review is the next copy of the original's name.
  EXPECT_EQ(name_of(review_copy_path(dir / "Report (Quenmoor review).docx")),
            "Report (Quenmoor review 3).docx");
  EXPECT_EQ(name_of(review_copy_path(dir / "Report (Quenmoor review 2).docx")),
            "Report (Quenmoor review 3).docx");
  // Names that only look alike keep their stem.
  for (const char* odd : {"(Quenmoor review).docx", "Report (Quenmoor review 1).docx",
                          "Report (Quenmoor review 02).docx", "Report (Quenmoor review x).docx",
                          "Report (Quenmoor reviewed).docx"}) {
    const std::string stem = fs::path(odd).stem().string();
    EXPECT_EQ(name_of(review_copy_path(dir / odd)), stem + " (Quenmoor review).docx") << odd;
  }
  dir.mkdir("Memo (Quenmoor review).docx");
  EXPECT_EQ(name_of(review_copy_path(dir / "Memo.docx")), "Memo (Quenmoor review 2).docx");
  dir.link("nowhere", "Link (Quenmoor review).docx");
  EXPECT_EQ(name_of(review_copy_path(dir / "Link.docx")), "Link (Quenmoor review 2).docx");
  EXPECT_EQ(review_copy_path(dir / "Report.docx").value(), dir / "Report (Quenmoor review 3).docx");
  EXPECT_EQ(failure(review_copy_path("Report.docx")), "the file has no folder");
  EXPECT_EQ(failure(review_copy_path(dir / "bad\xFF.docx")), "the file name is not readable");
  for (int i = 1; i <= 999; ++i)
    dir.write(
        "Full (Quenmoor review" + (i == 1 ? std::string() : " " + std::to_string(i)) + ").docx",
        "");
  EXPECT_EQ(failure(review_copy_path(dir / "Full.docx")),
            "too many review copies of this file already");
}

TEST(ReviewCopies, TargetPaths) {
  TestDir dir;
  dir.write("Docs/Report.docx", "x");
  dir.write("Top.docx", "x");
  const tools::ProjectPaths project{dir.path(), {}};
  EXPECT_EQ(edit_target_path(project, "Docs/Report.docx", true).value(), "Docs/Report.docx");
  EXPECT_EQ(edit_target_path(project, "Docs/Report.docx", false).value(),
            "Docs/Report (Quenmoor review).docx");
  EXPECT_EQ(edit_target_path(project, "Top.docx", false).value(), "Top (Quenmoor review).docx");
  TestDir outside;
  outside.write("x.docx", "x");
  EXPECT_EQ(failure(edit_target_path(
                project, "../" + fs::path(outside.path()).filename().string() + "/x.docx", false)),
            "path escapes project");
  EXPECT_EQ(failure(edit_target_path(project, ".quenmoor/x.docx", false)),
            "Quenmoor internal files are not reachable");
}

TEST(OfficeOpenCheck, OwnerAndLockFiles) {
  struct Case {
    std::string document, present;
    bool open;
  };
  const Case cases[] = {
      {"Quarterly report.docx", "~$Quarterly report.docx", true},
      {"Quarterly report.docx", "~$uarterly report.docx", true},
      {"Quarterly report.docx", "~$arterly report.docx", true},
      {"Quarterly report.docx", "~$rterly report.docx", false},
      {"a.docx", "~$a.docx", true},
      {"a.docx", "~$.docx", true},
      {"a.docx", "~$docx", true},
      {"\u00e9t\u00e9.docx", "~$t\u00e9.docx", true},
      {"\u00e9t\u00e9.docx", "~$\u00e9.docx", true},
      {"ab", "~$b", true},
      {"ab", "~$", false},
      {"a", "~$a", true},
      {"a", "~$", false},
      {"Report.docx", ".~lock.Report.docx#", true},
      {"Report.docx", ".~lock.Report.docx", false},
      {"Report.docx", "Report.docx.lock", false},
  };
  for (const auto& c : cases) {
    TestDir dir;
    dir.write(c.document, "x");
    dir.write(c.present, "");
    auto open = word_has_file_open(dir / c.document);
    ASSERT_TRUE(open.ok()) << open.error().message;
    EXPECT_EQ(*open, c.open) << c.document << " with " << c.present;
  }
  EXPECT_EQ(word_has_file_open("Report.docx").error().message, "the file has no folder");
  EXPECT_EQ(word_has_file_open("/tmp/bad\xFF.docx").error().message,
            "the file name is not readable");
}

TEST(SaveAllowed, Table) {
  TestDir dir;
  dir.write("Report.docx", "original bytes");
  const std::string digest = tools::sha256_hex("original bytes");
  const std::string copy = dir / "Report (Quenmoor review).docx";
  EXPECT_EQ(failure(check_save_allowed(dir / "Report.docx", copy, digest)), "(ok)");
  EXPECT_EQ(failure(check_save_allowed(dir / "Report.docx", dir / "./Report.docx", digest)),
            "(ok)");
  EXPECT_EQ(
      failure(check_save_allowed(dir / "Report.docx", copy, tools::sha256_hex("original bytez"))),
      "the file changed since Quenmoor read it; read it again before editing");
  EXPECT_EQ(failure(check_save_allowed(dir / "Gone.docx", copy, digest)),
            "the original file can no longer be read");
  dir.write("Report (Quenmoor review).docx", "");
  EXPECT_EQ(failure(check_save_allowed(dir / "Report.docx", copy, digest)),
            copy + " already exists");
  // A stale owner file counts for a replacement, never for a copy.
  dir.write("~$port.docx", "");
  EXPECT_EQ(failure(check_save_allowed(dir / "Report.docx", dir / "Report.docx", digest)),
            "the file is open in Word, so it was not overwritten; save a copy instead");
  EXPECT_EQ(failure(check_save_allowed(dir / "Report.docx", dir / "Other.docx", digest)), "(ok)");
  // The digest comes first: a changed original open in Word is "changed".
  EXPECT_EQ(
      failure(check_save_allowed(dir / "Report.docx", dir / "Report.docx", tools::sha256_hex("x"))),
      "the file changed since Quenmoor read it; read it again before editing");
}

// A project holding Report.docx with one insertion by Bo and one
// deletion by Cy, and the operations a save takes.
struct SaveProject {
  TestDir dir;
  std::shared_ptr<const DocxGuard> guard = file_guard();
  std::string bytes = package_with(
      para("The quick brown fox.") +
      "<w:p><w:ins w:id=\"1\" w:author=\"Bo\" "
      "w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>added</w:t></w:r></w:ins>"
      "<w:del w:id=\"2\" w:author=\"Cy\"><w:r><w:delText> gone</w:delText></w:r></w:del></w:p>");
  std::string digest = tools::sha256_hex(bytes);
  SaveProject() { dir.write("Report.docx", bytes); }
  tools::ProjectPaths project(std::vector<core::LinkedFolder> linked = {}) const {
    return {dir.path(), linked};
  }
  docx::DResult<SavedEdit> save(const std::string& target,
                                std::vector<docx::EditOperation> ops = {},
                                std::string source = "Report.docx") const {
    if (ops.empty()) ops.push_back(docx::Replacement{"p1", "quick brown", "slow red"});
    return apply_and_save_docx(*guard, project(), source, digest, ops, "Ann Lee", target);
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), dir.path()).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(SavePath, AReviewCopyHoldsTheEditAndTheOriginalStays) {
  SaveProject p;
  auto saved = p.save("Report (Quenmoor review).docx");
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_EQ(saved->target, "Report (Quenmoor review).docx");
  EXPECT_FALSE(saved->previous_version);
  EXPECT_EQ(saved->tracked_changes_written, 2u);
  const std::string written = read_all(p.dir / "Report (Quenmoor review).docx");
  EXPECT_EQ(saved->sha256, tools::sha256_hex(written));
  EXPECT_EQ(read_all(p.dir / "Report.docx"), p.bytes);
  auto doc = docx::load_document(written);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->document.paragraphs[0].text, "The slow red fox.");
  EXPECT_EQ(doc->document.paragraphs[0].old_text, "The quick brown fox.");
}

TEST(SavePath, AReplacementKeepsThePreviousVersionInTheTrash) {
  SaveProject p;
  docx::Decision accept{{docx::DecisionTarget::Kind::Change, "c1"}, docx::Verdict::Accept};
  auto saved = p.save("Report.docx", {accept});
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  ASSERT_TRUE(saved->previous_version);
  EXPECT_EQ(saved->previous_version->rfind(".quenmoor/trash/", 0), 0u);
  EXPECT_EQ(read_all(p.dir / *saved->previous_version), p.bytes);
  EXPECT_EQ(saved->decided, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(saved->tracked_changes_written, 0u);
  EXPECT_EQ(saved->sha256, tools::sha256_hex(read_all(p.dir / "Report.docx")));
}

TEST(SavePath, FailuresLeaveEveryFileAsItWas) {
  struct Case {
    const char* what;
    std::function<void(SaveProject&)> arrange;
    std::string target;
    std::vector<docx::EditOperation> ops;
    std::string want;
    std::string source = "Report.docx";
  };
  const docx::Decision reject_all{{docx::DecisionTarget::Kind::All, ""}, docx::Verdict::Reject};
  const Case cases[] = {
      {"one byte changed since the card",
       [](SaveProject& p) {
         std::string b = p.bytes;
         b[b.size() - 30] ^= 1;
         p.dir.write("Report.docx", b);
       },
       "Report (Quenmoor review).docx",
       {},
       "the file changed since Quenmoor read it; read it again before editing"},
      {"the review copy's name taken meanwhile",
       [](SaveProject& p) { p.dir.write("Report (Quenmoor review).docx", "mine"); },
       "Report (Quenmoor review).docx",
       {},
       ""},
      {"an owner file with overwrite",
       [](SaveProject& p) { p.dir.write("~$Report.docx", ""); },
       "Report.docx",
       {},
       "the file is open in Word, so it was not overwritten; save a copy instead"},
      {"a LibreOffice lock with overwrite",
       [](SaveProject& p) { p.dir.write(".~lock.Report.docx#", ""); },
       "Report.docx",
       {},
       "the file is open in Word, so it was not overwritten; save a copy instead"},
      {"the original deleted",
       [](SaveProject& p) { fs::remove(p.dir / "Report.docx"); },
       "Report (Quenmoor review).docx",
       {},
       ""},
      {"20 MiB and one byte",
       [](SaveProject& p) {
         fs::resize_file(p.dir / "Report.docx", kMaxDocxFileBytes + 1);
         p.digest = tools::sha256_file(p.dir / "Report.docx").value();
       },
       "Report (Quenmoor review).docx",
       {},
       "the document is larger than the file guard's limit"},
      {"a macro project",
       [](SaveProject& p) {
         p.bytes = package_with(para("The quick brown fox."), {{"word/vbaProject.bin", "x"}});
         p.dir.write("Report.docx", p.bytes);
         p.digest = tools::sha256_hex(p.bytes);
       },
       "Report (Quenmoor review).docx",
       {},
       "the file guard refused this document: "},
      {"an embedded OLE object",
       [](SaveProject& p) {
         p.bytes =
             package_with(para("The quick brown fox."), {{"word/embeddings/oleObject1.bin", "x"}});
         p.dir.write("Report.docx", p.bytes);
         p.digest = tools::sha256_hex(p.bytes);
       },
       "Report (Quenmoor review).docx",
       {},
       "the file guard refused this document: "},
      {"an operation the engine refuses",
       [](SaveProject&) {},
       "Report (Quenmoor review).docx",
       {docx::Replacement{"p1", "slow", "fast"}},
       ""},
      {"a replacement whose place changed",
       [](SaveProject& p) { p.dir.link(p.dir / "Report.docx", "Alias.docx"); },
       "Alias.docx",
       {},
       "the file's place in the project changed, so nothing was saved",
       "Alias.docx"},
      {"a decision on a change the document lacks",
       [](SaveProject&) {},
       "Report (Quenmoor review).docx",
       {reject_all,
        docx::Decision{{docx::DecisionTarget::Kind::Change, "c9"}, docx::Verdict::Accept}},
       "there is no change c9 (check it against read_docx)"},
  };
  for (const auto& c : cases) {
    SaveProject p;
    c.arrange(p);
    const auto before = p.files();
    std::map<std::string, std::string> contents;
    for (const auto& f : before) contents[f] = tools::sha256_file(p.dir / f).value();
    auto saved = p.save(c.target, c.ops, c.source);
    ASSERT_FALSE(saved.ok()) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(saved.error().message.rfind(c.want, 0), 0u)
          << c.what << ": " << saved.error().message;
    }
    EXPECT_EQ(p.files(), before) << c.what;
    for (const auto& f : before)
      EXPECT_EQ(tools::sha256_file(p.dir / f).value(), contents[f]) << c.what << " " << f;
  }
}

TEST(SavePath, AReadOnlyLinkedFolderRefusesTheCopy) {
  SaveProject p;
  TestDir linked;
  linked.write("Shared.docx", p.bytes);
  const std::vector<core::LinkedFolder> folders{{"Shared", linked.path(), false}};
  auto saved = apply_and_save_docx(*p.guard, p.project(folders), "Shared/Shared.docx", p.digest,
                                   {docx::Replacement{"p1", "quick", "slow"}}, "Ann",
                                   "Shared/Shared (Quenmoor review).docx");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(
      saved.error().message,
      "Shared is read-only in this project; save the file in the project's own folder instead");
  EXPECT_FALSE(linked.exists("Shared (Quenmoor review).docx"));
}

TEST(SavePath, TheEditedResultMustPassTheGuard) {
  SaveProject p;
  // Accepts the original, refuses anything else.
  class OnlyOriginal final : public DocxGuard {
   public:
    explicit OnlyOriginal(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<void, std::string> check_docx(std::string_view b) const override {
      if (b == bytes_) return {};
      return Err(std::string("the document holds macros"));
    }

   private:
    std::string bytes_;
  } guard(p.bytes);
  auto saved = apply_and_save_docx(guard, p.project(), "Report.docx", p.digest,
                                   {docx::Replacement{"p1", "quick", "slow"}}, "Ann",
                                   "Report (Quenmoor review).docx");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(
      saved.error().message,
      "the edited file failed the file guard, so it was not saved: the document holds macros");
  EXPECT_FALSE(p.dir.exists("Report (Quenmoor review).docx"));
}

TEST(SavePath, StopBeforeTheWriteSavesNothing) {
  SaveProject p;
  CancellationSource source;
  source.cancel();
  auto saved = apply_and_save_docx(*p.guard, p.project(), "Report.docx", p.digest,
                                   {docx::Replacement{"p1", "quick", "slow"}}, "Ann",
                                   "Report (Quenmoor review).docx", source.token());
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(p.dir.exists("Report (Quenmoor review).docx"));
}

TEST(SavePath, EightThreadsNeverOverwriteEachOther) {
  SaveProject p;
  std::atomic<int> written{0};
  std::vector<std::string> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const docx::Decision d{{docx::DecisionTarget::Kind::Change, "c1"}, docx::Verdict::Accept};
      auto target = edit_target_path(p.project(), "Report.docx", false);
      if (!target.ok()) {
        errors[i] = target.error().message;
        return;
      }
      auto saved = apply_and_save_docx(*p.guard, p.project(), "Report.docx", p.digest, {d},
                                       "Quenmoor", *target);
      if (saved.ok()) {
        ++written;
      } else {
        errors[i] = saved.error().message;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> copies;
  for (const auto& f : p.files())
    if (f != "Report.docx") copies.insert(f);
  EXPECT_EQ(static_cast<int>(copies.size()), written.load());
  EXPECT_GE(written.load(), 1);
  for (const auto& e : errors) {
    if (e.empty()) continue;
    const bool expected = e.find(" already exists") != std::string::npos ||
                          e.find("File exists") != std::string::npos;
    EXPECT_TRUE(expected) << e;
  }
  // Every copy is a whole, decided document.
  for (const auto& f : copies) {
    auto doc = docx::load_document(read_all(p.dir / f));
    ASSERT_TRUE(doc.ok()) << f;
    EXPECT_EQ(doc->document.changes.size(), 1u) << f;
  }
  EXPECT_EQ(read_all(p.dir / "Report.docx"), p.bytes);
}

}  // namespace
}  // namespace qm::docx_tools
