/*
 * Decides where an edited document goes, whether the save may happen, and then edits and writes
 * it. A target is either the source path itself, meaning replacement, or a numbered review copy
 * beside it. The save resolves both paths, compares the original with the digest the caller
 * expects, edits the bytes in memory, has the guard check the result, and only then writes.
 * Refusals before the write leave the disk as it was. No state is kept between calls, so
 * conditions on disk are tested again at save time.
 */
#include "docx_tools/save.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/file_ops.h"
#include "core/paths.h"
#include "docx_tools/document_file.h"
#include "tools/atomic_write.h"
#include "tools/text.h"
#include "tools/tool_frame.h"
#include "tools/trash.h"

namespace qm::docx_tools {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoFolder = "the file has no folder";
constexpr const char* kNameUnreadable = "the file name is not readable";
// Given by the streamed check and by the later one on the bytes in memory, so a change caught at
// either point reads the same.
constexpr const char* kChanged =
    "the file changed since Quenmoor read it; read it again before editing";

// lstat does not follow links, so a symbolic link whose target is gone still counts as taking the
// name.
bool something_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The two paths name the same place, compared component by component.
bool same_path(const std::string& a, const std::string& b) {
  // Purely textual: "a/./b.docx" equals "a/b.docx", but links are not followed, so callers pass
  // resolved paths.
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// The stem without a trailing " (Quenmoor review)" or " (Quenmoor review N)"
// (N from 2, as the copies are numbered); any other stem as it is.
std::string without_review_mark(const std::string& stem) {
  constexpr std::string_view kMark = " (Quenmoor review";
  const size_t at = stem.rfind(kMark);
  // A mark at position 0 stays, since cutting it would leave an empty stem. The mark does not
  // itself end in ')', so the length computed below cannot go under zero.
  if (at == std::string::npos || at == 0 || stem.back() != ')') return stem;
  // What stands between the mark and the closing bracket: nothing for the first copy, " 12" for
  // "Letter (Quenmoor review 12)".
  const std::string_view rest =
      std::string_view(stem).substr(at + kMark.size(), stem.size() - at - kMark.size() - 1);
  if (rest.empty()) return stem.substr(0, at);
  // A space and one to three digits without a leading zero, so " 2" to " 999" can pass; " 1" is
  // turned away at the end because the first copy has no number.
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == '0' || rest.size() > 4) return stem;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return stem;
  return rest == " 1" ? stem : stem.substr(0, at);
}

}  // namespace

// Only finds a free name and does not create the file, so the name can be taken before the save;
// check_save_allowed looks again.
docx::DResult<std::string> review_copy_path(const std::string& original) {
  const fs::path path(original);
  const fs::path folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) return docx::fail(kNoFolder);
  std::string stem = path.stem().string();
  if (stem.empty() || !tools::is_valid_utf8(stem)) return docx::fail(kNameUnreadable);
  // A review of a review copy is another review of the same document:
  // "Letter (Quenmoor review).docx" gives "Letter (Quenmoor review 2).docx",
  // not "Letter (Quenmoor review) (Quenmoor review).docx".
  stem = without_review_mark(stem);
  // The search starts from the unnumbered name each time, so the lowest free number wins, even
  // when the original is itself a later copy.
  for (int i = 1; i <= kMaxReviewCopies; ++i) {
    const std::string name =
        stem + " (Quenmoor review" + (i == 1 ? "" : " " + std::to_string(i)) + ").docx";
    const std::string candidate = (folder / name).string();
    if (!something_at(candidate)) return candidate;
  }
  return docx::fail("too many review copies of this file already");
}

docx::DResult<std::string> edit_target_path(const tools::ProjectPaths& project,
                                            const std::string& path, bool overwrite) {
  if (overwrite) return path;
  auto resolved = tools::resolve_project_path(project, path);
  if (!resolved.ok()) return Err(engine_error(resolved.error()));
  auto copy = review_copy_path(*resolved);
  if (!copy.ok()) return Err(std::move(copy).error());
  const std::string name = fs::path(*copy).filename().string();
  if (name.empty()) return docx::fail("no file name");
  // The caller's own folder spelling is kept and only the last component changes: "letters/a.docx"
  // becomes "letters/a (Quenmoor review).docx", not the resolved path.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

docx::DResult<bool> word_has_file_open(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || !tools::is_valid_utf8(name)) return docx::fail(kNameUnreadable);
  const fs::path folder = p.parent_path();
  if (folder.empty()) return docx::fail(kNoFolder);
  // Word shortens the owner file's name by up to two characters (scalar
  // values, never bytes) as the name grows.
  const size_t chars = tools::utf8_count(name);
  // Tries "~$Letter.docx", "~$etter.docx" and "~$tter.docx" for "Letter.docx"; the second
  // condition keeps at least one character of a very short name.
  for (size_t i = 0; i <= 2 && i + 1 <= chars; ++i) {
    if (something_at((folder / ("~$" + name.substr(tools::utf8_offset_of(name, i)))).string()))
      return true;
  }
  return something_at((folder / (".~lock." + name + "#")).string());
}

docx::DStatus check_save_allowed(const std::string& original, const std::string& destination,
                                 const std::string& expected_digest) {
  // The digest is streamed: the original may have been replaced by a huge
  // file since the card. Something other than a regular file (a FIFO would
  // block the worker for good) is refused before it is opened for reading.
  constexpr const char* kUnreadable = "the original file can no longer be read";
  if (auto regular = file_ops().open_regular(original); !regular.ok())
    return Err(docx::Error{kUnreadable, {regular.error().message()}});
  auto digest = tools::sha256_file(original);
  if (!digest.ok()) return Err(docx::Error{kUnreadable, {digest.error().message}});
  if (*digest != expected_digest) return docx::fail(kChanged);
  // A copy needs only a free destination. The open-file test below matters just for overwriting,
  // as a copy leaves the original untouched.
  if (!same_path(original, destination)) {
    if (something_at(destination)) return docx::fail(destination + " already exists");
    return {};
  }
  auto open = word_has_file_open(original);
  if (!open.ok()) return Err(std::move(open).error());
  if (*open)
    return docx::fail("the file is open in Word, so it was not overwritten; save a copy instead");
  return {};
}

docx::DResult<SavedEdit> apply_and_save_docx(
    const DocxGuard& guard, const tools::ProjectPaths& project, const std::string& source,
    const std::string& expected_digest, const std::vector<docx::EditOperation>& operations,
    const std::string& author, const std::string& target, const CancellationToken& stop) {
  auto from = tools::resolve_project_path(project, source);
  if (!from.ok()) return Err(engine_error(from.error()));
  const bool replacement = core::slash_path(target) == core::slash_path(source);
  auto to = tools::resolve_new_file_path(project, target);
  if (!to.ok()) return Err(engine_error(to.error()));
  // Equal spellings must still resolve to one place; otherwise a replacement would land on a file
  // other than the one read.
  if (replacement && !same_path(*from, *to))
    return docx::fail("the file's place in the project changed, so nothing was saved");
  if (auto allowed = check_save_allowed(*from, *to, expected_digest); !allowed.ok())
    return Err(std::move(allowed).error());
  auto bytes = check_docx_size(guard, *from);
  if (!bytes.ok()) return Err(std::move(bytes).error());
  // The file may change between the streamed digest and this read, so the very bytes to be edited
  // are compared again.
  if (tools::sha256_hex(*bytes) != expected_digest) return docx::fail(kChanged);
  const docx::EditContext context{author, std::chrono::system_clock::now()};
  auto edited = docx::apply_operations(std::move(*bytes), operations, context);
  if (!edited.ok()) return Err(std::move(edited).error());
  // The edited package passes the guard as well, before any of it reaches the disk.
  if (auto checked = guard.check_docx(edited->package); !checked.ok())
    return docx::fail(edited_guard_failure_message(checked.error()));
  // The last point where a stop has effect; from here on the write runs to its end.
  if (stop.cancelled()) return docx::fail("the save was stopped, so nothing was saved");
  SavedEdit saved;
  // Only a replacement has a previous version to report; for a copy that field keeps its initial
  // value.
  if (replacement) {
    auto previous = tools::replace_file_keeping_previous(project.root, *to, edited->package);
    if (!previous.ok()) return Err(engine_error(previous.error()));
    saved.previous_version = std::move(*previous);
  } else if (auto written = tools::write_new_file_atomically(*to, edited->package); !written.ok()) {
    return Err(engine_error(written.error()));
  }
  saved.target = core::slash_path(target);
  saved.sha256 = tools::sha256_hex(edited->package);
  for (const auto& d : edited->decided) saved.decided.push_back(d.id);
  for (const auto& w : edited->left_for_word) saved.left_for_word.push_back(w.id);
  saved.tracked_changes_written = edited->tracked_changes_written;
  return saved;
}

}  // namespace qm::docx_tools
