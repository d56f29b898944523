// Saving an edited Word document: the review copy beside the original, the
// check that Word or LibreOffice holds the original open, the guard run just
// before writing, and the save path that edit_docx and the preview pane
// share. Nothing is written before every check passed, and a failure leaves
// every file as it was. Blocks on the file system and the file guard; any
// thread, nothing shared.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "docx/edit.h"
#include "docx/error.h"
#include "docx_tools/guard.h"
#include "tools/paths.h"

namespace qm::docx_tools {

inline constexpr int kMaxReviewCopies = 999;

// "<stem> (Quenmoor review).docx", then " (Quenmoor review 2).docx" up to
// 999, beside the original (absolute): the first name nothing answers to.
// The name is not reserved; the write that follows never replaces.
docx::DResult<std::string> review_copy_path(const std::string& original);

// The project-relative path an edit of `path` is saved to: `path` itself
// with `overwrite`, else its folder part joined with the review copy's name.
docx::DResult<std::string> edit_target_path(const tools::ProjectPaths& project,
                                            const std::string& path, bool overwrite);

// True when Word's owner file ("~$" and the name, or the name without its
// first one or two characters) or LibreOffice's lock file (".~lock." and the
// name and "#") lies beside the document: either means an office suite holds
// it open, stale files included.
docx::DResult<bool> word_has_file_open(const std::string& path);

// Just before the save path writes: the original still reads with the
// digest shown on the card (streamed, never held whole), a review copy's
// destination does not exist, and a replacement's original is not open in
// an office suite. Writes nothing.
docx::DStatus check_save_allowed(const std::string& original, const std::string& destination,
                                 const std::string& expected_digest);

// What the save path answers.
struct SavedEdit {
  std::string target;  // project-relative, "/" separated
  std::string sha256;  // of the bytes written
  std::vector<std::string> decided;
  std::vector<std::string> left_for_word;
  std::optional<std::string> previous_version;  // a replacement's trash entry
  uint64_t tracked_changes_written = 0;
};

// Applies `operations` to the document at `source` (project-relative) as it
// reads now and saves the result at `target`: in place, the previous version
// kept in the project trash, exactly when the two paths' "/" forms are
// equal, else as a new file that never replaces one. Refused when the
// bytes' digest is not `expected_digest`, when the guard refuses the result
// and at every check on the way. `stop` is asked right before the write.
docx::DResult<SavedEdit> apply_and_save_docx(
    const DocxGuard& guard, const tools::ProjectPaths& project, const std::string& source,
    const std::string& expected_digest, const std::vector<docx::EditOperation>& operations,
    const std::string& author, const std::string& target, const CancellationToken& stop = {});

}  // namespace qm::docx_tools
