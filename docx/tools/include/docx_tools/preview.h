// The Word preview pane's two bodies: the preview of a project document
// (its view, the pictures the view shows as data URLs, a title, the digest
// of the bytes read and three counts) and the save of the decisions the
// user took in the pane, through the save path edit_docx uses. Both read
// the file afresh; nothing is kept between calls. Blocking; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/json.h"
#include "docx/error.h"
#include "docx/view.h"
#include "docx_tools/guard.h"
#include "docx_tools/save.h"
#include "tools/paths.h"

namespace qm::docx_tools {

inline constexpr uint64_t kMaxPreviewBytes = 26'214'400;
inline constexpr uint64_t kMaxPreviewPartText = 4'194'304;
inline constexpr uint64_t kMaxPictureBytes = 12'582'912;

struct DocxPreview {
  std::string title;
  std::string sha256;
  docx::DocumentView pane;
  std::map<std::string, std::string> pictures;  // relationship id to data URL
  uint64_t paragraphs = 0;
  uint64_t tables = 0;
  uint64_t images = 0;
};

// The preview of the document at `rel` inside `base` (the project folder or
// a linked folder): the path checks in order, at most 25 MiB read, then
// `guard`'s check before anything opens the bytes (a refusal is read_docx's
// "the file guard refused this document: " + reason), then the engine's own
// guards. Only pictures the view shows, from word/media/, of a type their
// first bytes prove (PNG, JPEG, GIF, WebP), at most 12 MiB each.
docx::DResult<DocxPreview> build_docx_preview(const DocxGuard& guard, const std::string& base,
                                              const std::string& rel);

// The preview as JSON text, members in their declared order.
std::string docx_preview_json(const DocxPreview& preview);

// One part's bytes: nothing when the package lacks it or it is larger than
// `limit` (by its recorded size, and by what a bounded read finds).
docx::DResult<std::optional<std::string>> read_media_part(std::string_view package,
                                                          std::string_view name, uint64_t limit);

// The media type a picture's first bytes prove, if one the pane shows.
std::optional<std::string> picture_media_type(std::string_view bytes);

struct PaneDecision {
  std::string verdict;
  std::optional<std::string> change, author;
};

// The decisions argument: a list of {verdict, change, author} objects or
// three-element arrays. A complaint is the JSON reader's own sentence
// ("missing field `verdict`", "invalid type: ..., expected a string", an
// invalid length), the one the dispatcher answers before any body runs.
Result<std::vector<PaneDecision>, std::string> read_pane_decisions(const Json& value);

// Saves the pane's decisions on the document at `path` (project-relative):
// the review copy beside it, or in its place with `overwrite`, refused when
// its bytes no longer have `expected_digest`.
docx::DResult<SavedEdit> apply_preview_decisions(
    const DocxGuard& guard, const tools::ProjectPaths& project, const std::string& path,
    const std::string& expected_digest, const std::vector<PaneDecision>& decisions, bool overwrite,
    const CancellationToken& stop = {});

// The save's answer as JSON text: path, sha256, revisions, decided, left,
// previous_version, in that order.
std::string saved_decisions_json(const SavedEdit& saved);

}  // namespace qm::docx_tools
