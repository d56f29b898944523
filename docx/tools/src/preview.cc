/*
 * Builds the data for a preview pane of a project's DOCX file and saves the decisions made on it.
 * build_docx_preview checks the path, reads the bytes under a cap, passes them to the guard and
 * loads them after that; image ids found in the loaded view then choose which media parts become
 * data URLs. In the other direction read_pane_decisions settles the JSON shape, and
 * apply_preview_decisions checks the meaning before saving. A preview carries the SHA-256 of the
 * bytes it read, and a save takes the digest it expects. Two writers turn the results into JSON
 * text.
 */
#include "docx_tools/preview.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/file_ops.h"
#include "core/json_writer.h"
#include "docx/load.h"
#include "docx/package.h"
#include "docx_tools/operations.h"
#include "file-guard/answers.h"
#include "file-guard/xml.h"
#include "tools/doc_spec.h"
#include "tools/text.h"
#include "tools/tool_frame.h"
#include "zip/zip_archive.h"

namespace qm::docx_tools {
namespace {

namespace fs = std::filesystem;
using fileguard::XmlStep;
using fileguard::XmlToken;
using fileguard::XmlTokenizer;

constexpr const char* kRelationships = "word/_rels/document.xml.rels";

// Judges the components of the path without touching the disk. Where the path really leads is
// tested later, by path_within in build_docx_preview.
bool relative_document_path(const std::string& rel) {
  if (rel.empty()) return false;
  for (const auto& c : tools::split_path(rel)) {
    if (c.kind == tools::ComponentKind::prefix || c.kind == tools::ComponentKind::root ||
        c.kind == tools::ComponentKind::parent)
      return false;
  }
  return true;
}

// The text after the last dot of the file name; a name that starts with its
// only dot has none.
bool previewable_extension(const std::string& rel) {
  const std::string name = fs::path(rel).filename().string();
  const size_t dot = name.rfind('.');
  // "report.DOCX" passes, while ".docx", "report" and "report.docx.pdf" do not.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!tools::is_valid_utf8(ext)) return false;
  // Folds ASCII letters by hand, 'D' (68) to 'd' (100), so the result does not depend on the
  // locale.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "docx";
}

bool is_tag(const XmlToken& t) {
  return t.kind == XmlToken::Kind::start_tag || t.kind == XmlToken::Kind::empty_tag;
}

// Each lookup status other than found comes back as nothing, so callers cannot tell an absent
// attribute from one that could not be read.
std::optional<std::string> attribute(const XmlToken& tag, std::string_view name) {
  auto found = fileguard::find_xml_attribute(tag, name);
  if (found.status != fileguard::XmlAttributeLookup::Status::found) return std::nullopt;
  return std::move(found.value);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The archive entry a picture relationship names, resolved against word/.
std::optional<std::string> media_entry(const std::string& target) {
  std::vector<std::string> parts;
  // A leading slash means the package root, anything else starts in word/. So "media/a.png" and
  // "/word/media/a.png" both give word/media/a.png, while "../media/a.png" gives media/a.png and
  // is refused at the end.
  if (target.empty() || target[0] != '/') parts.push_back("word");
  size_t i = 0;
  // Running up to and including size() is harmless: an empty target or a trailing slash yields one
  // last empty piece, which is skipped.
  while (i <= target.size()) {
    size_t slash = target.find('/', i);
    if (slash == std::string::npos) slash = target.size();
    const std::string piece = target.substr(i, slash - i);
    i = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Climbing above the package root is refused instead of being clamped to it.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(piece);
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
  // Tested on the joined path, after the dots are resolved, so "media/../document.xml" is seen as
  // word/document.xml and refused.
  if (joined.rfind("word/media/", 0) != 0) return std::nullopt;
  return joined;
}

// Relationship id to media entry, the later of two equal ids winning; an
// XML error ends the reading with what was taken before it.
std::map<std::string, std::string> picture_relationships(std::string_view rels) {
  std::map<std::string, std::string> out;
  XmlTokenizer tokens(rels);
  XmlToken t;
  while (tokens.next(t) == XmlStep::token) {
    if (!is_tag(t) || fileguard::local_name(t.name) != "Relationship") continue;
    auto type = attribute(t, "Type");
    auto mode = attribute(t, "TargetMode");
    auto id = attribute(t, "Id");
    auto target = attribute(t, "Target");
    // Comparing the tail alone accepts both the transitional and the strict relationship types,
    // whose leading parts differ. An External target lies outside the package, so there is no
    // entry to read.
    if (!type || !ends_with(*type, "/image") || (mode && *mode == "External") || !id || !target)
      continue;
    // A colon could introduce a scheme or a drive, and a backslash would stay inside a piece,
    // since media_entry splits at forward slashes alone.
    if (target->find('\\') != std::string::npos || target->find(':') != std::string::npos) continue;
    // A repeated id replaces the earlier entry just when its own target resolves; otherwise the
    // earlier one stays.
    if (auto entry = media_entry(*target)) out[*id] = std::move(*entry);
  }
  return out;
}

// Maps relationship ids to data URLs. A picture that is absent, too large or of an unknown format
// is left out without an error, though the image count still includes it; a part that fails to
// read fails the whole preview.
docx::DResult<std::map<std::string, std::string>> collect_pictures(
    const std::string& package, const std::set<std::string>& referenced) {
  std::map<std::string, std::string> pictures;
  if (referenced.empty()) return pictures;
  auto rels = docx::read_part_text(package, kRelationships);
  if (!rels.ok()) return Err(std::move(rels).error());
  // A document with no relationships part, or an oversized one, is still previewed, just without
  // pictures.
  if (!*rels || (*rels)->size() > kMaxPreviewPartText) return pictures;
  for (const auto& [id, entry] : picture_relationships(**rels)) {
    if (!referenced.count(id)) continue;
    auto bytes = read_media_part(package, entry, kMaxPictureBytes);
    if (!bytes.ok()) return Err(std::move(bytes).error());
    if (!*bytes) continue;
    // The type comes from the leading bytes, so an entry's file extension has no say in it.
    auto type = picture_media_type(**bytes);
    if (!type) continue;
    // Keyed by relationship id, so two ids that name the same entry each carry a full copy of its
    // data.
    pictures[id] = "data:" + *type + ";base64," + fileguard::encode_base64(**bytes);
  }
  return pictures;
}

// The first character data inside a title element of the core properties,
// references resolved and trimmed; nothing on any doubt.
std::optional<std::string> core_title(const std::string& package) {
  auto core = docx::read_part_text(package, "docProps/core.xml");
  if (!core.ok() || !*core || (*core)->size() > kMaxPreviewPartText) return std::nullopt;
  const std::string& text = **core;
  XmlTokenizer tokens(text);
  XmlToken t;
  bool open = false;
  while (tokens.next(t) == XmlStep::token) {
    if (t.kind == XmlToken::Kind::start_tag) {
      // Assigned for each start tag, so a child element inside the title switches it off again and
      // its text is not taken.
      open = fileguard::local_name(t.name) == "title";
    } else if (t.kind == XmlToken::Kind::end_tag || t.kind == XmlToken::Kind::empty_tag) {
      open = false;
    } else if (open && (t.kind == XmlToken::Kind::text || t.kind == XmlToken::Kind::reference)) {
      // The loop below overwrites t, so the start and end of the run are saved first. "A &amp; B"
      // can arrive as text, reference and text; the span from the first to the last is unescaped
      // in one go.
      const size_t begin = t.begin;
      size_t end = t.end;
      XmlStep step;
      while ((step = tokens.next(t)) == XmlStep::token &&
             (t.kind == XmlToken::Kind::text || t.kind == XmlToken::Kind::reference))
        end = t.end;
      // step outlives the loop so that malformed XML, which gives no title, can be told from a run
      // that simply ended.
      if (step == XmlStep::error) return std::nullopt;
      auto value = fileguard::unescape_xml_text(std::string_view(text).substr(begin, end - begin));
      if (!value) return std::nullopt;
      std::string trimmed = tools::trim_unicode(*value);
      // A blank title ends the search; later title elements are not tried.
      if (trimmed.empty()) return std::nullopt;
      return trimmed;
    }
  }
  return std::nullopt;
}

// Counts appearances but collects distinct ids: one picture shown twice adds 2 to images and a
// single id to referenced.
void count_paragraph(const docx::Para& p, DocxPreview& preview, std::set<std::string>& referenced) {
  for (const auto& s : p.segments) {
    if (!s.image) continue;
    ++preview.images;
    referenced.insert(s.image->rel);
  }
}

}  // namespace

// Recognises a picture by its signature and gives nothing for other formats. The size tests come
// first because a short input would make the later substr(8, 4) throw.
std::optional<std::string> picture_media_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a"))
    return "image/gif";
  // RIFF also opens other formats such as WAV, so the tag at bytes 8 to 11, after the four size
  // bytes, has to match as well.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Has three outcomes: an error when the archive or entry cannot be read, an empty optional when
// the entry is absent or over the limit, and otherwise the bytes. Callers have to test both
// layers.
docx::DResult<std::optional<std::string>> read_media_part(std::string_view package,
                                                          std::string_view name, uint64_t limit) {
  auto archive = zip::ZipReader::open(package, false);
  if (!archive.ok()) return docx::fail_with_cause("not a .docx (zip) file", archive.error());
  auto index = (*archive)->find(name);
  if (!index) return std::optional<std::string>();
  auto info = (*archive)->entry(*index);
  if (!info.ok()) return docx::fail(info.error());
  // The declared size spares unpacking an entry that admits to being too large.
  if (info->size > limit) return std::optional<std::string>();
  // The declared size may be wrong, so the read gets room for one byte past the limit and the
  // length is tested again: with a limit of 10, an 11-byte result is recognised as over it.
  auto bytes = (*archive)->read(*index, limit + 1);
  if (!bytes.ok()) return docx::fail(bytes.error());
  if (bytes->size() > limit) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

// The order matters: path rules before disk access, size before reading, and the guard before the
// loader parses anything. Each failure returns its own sentence, and no partial preview is handed
// out.
docx::DResult<DocxPreview> build_docx_preview(const DocxGuard& guard, const std::string& base,
                                              const std::string& rel) {
  // The root is canonicalized as well, so path_within compares two paths of the same form.
  auto root = tools::canonicalize(base);
  if (!root.ok()) return docx::fail("Project folder is unavailable");
  if (!relative_document_path(rel))
    return docx::fail("Document path must be relative to the project");
  if (!previewable_extension(rel)) return docx::fail("Only DOCX files can be previewed");
  auto document = tools::canonicalize(*root + "/" + rel);
  if (!document.ok())
    return docx::fail_with_cause("Document was not found", document.error().message);
  struct stat st {};
  // The result is kept instead of returned at once, so a path outside the root gets the "outside"
  // message whether or not stat worked on it. Directories and devices share that message.
  const bool stat_ok = ::stat(document->c_str(), &st) == 0;
  if (!tools::path_within(*root, *document) || (stat_ok && !S_ISREG(st.st_mode)))
    return docx::fail("Document is outside the project folder");
  if (!stat_ok) return docx::fail("Unable to read document metadata");
  if (static_cast<uint64_t>(st.st_size) > kMaxPreviewBytes)
    return docx::fail("DOCX exceeds the 25 MB preview limit");
  // The cap is given again because the file may have grown since stat; over_cap is then worded
  // like the earlier size test.
  auto bytes = file_ops().read_regular(*document, kMaxPreviewBytes);
  if (!bytes.ok()) {
    if (bytes.error() == make_error_code(FileOpsErrc::over_cap))
      return docx::fail("DOCX exceeds the 25 MB preview limit");
    return docx::fail_with_cause("Unable to read DOCX", bytes.error().message());
  }
  // The same check as the reading tool's: the pane opens the same outside
  // bytes with the same engine.
  if (auto checked = guard.check_docx(*bytes); !checked.ok())
    return docx::fail(guard_refusal_message(checked.error()));
  DocxPreview preview;
  // Has to precede the next statement, which moves the bytes into the loader.
  preview.sha256 = tools::sha256_hex(*bytes);
  auto loaded = docx::load_document(std::move(*bytes));
  if (!loaded.ok()) return Err(std::move(loaded).error());
  preview.pane = docx::document_view(*loaded);
  std::set<std::string> referenced;
  for (const auto& block : preview.pane.blocks) {
    if (block.type == docx::Block::Type::table) {
      ++preview.tables;
      for (const auto& row : block.rows)
        for (const auto& cell : row)
          for (const auto& p : cell) count_paragraph(p, preview, referenced);
    } else {
      count_paragraph(block.paragraph, preview, referenced);
    }
  }
  // Taken from the loaded document, not tallied in the walk above as tables and images are.
  preview.paragraphs = loaded->document.paragraphs.size();
  auto pictures = collect_pictures(loaded->package.bytes, referenced);
  if (!pictures.ok()) return Err(std::move(pictures).error());
  preview.pictures = std::move(*pictures);
  if (auto title = core_title(loaded->package.bytes)) {
    preview.title = std::move(*title);
  } else {
    // The fallback uses the resolved document path, not rel as it was passed in. A stem that is
    // not valid UTF-8 cannot be put into the JSON text, so the fixed word replaces it.
    const std::string stem = fs::path(*document).stem().string();
    preview.title = !stem.empty() && tools::is_valid_utf8(stem) ? stem : "Document";
  }
  return preview;
}

// Writes the object by hand. Titles, ids and URLs go through string(), while raw() is kept for
// fixed punctuation and numbers, which need no quoting; new text fields must follow the same
// split.
std::string docx_preview_json(const DocxPreview& preview) {
  core::JsonTextWriter w;
  w.raw("{\"title\":");
  w.string(preview.title);
  w.raw(",\"sha256\":");
  w.string(preview.sha256);
  w.raw(",\"pane\":");
  docx::write_view_json(preview.pane, w);
  w.raw(",\"pictures\":{");
  bool first = true;
  for (const auto& [id, url] : preview.pictures) {
    if (!first) w.raw(",");
    first = false;
    w.string(id);
    w.raw(":");
    w.string(url);
  }
  w.raw("},\"paragraphs\":" + std::to_string(preview.paragraphs) + ",\"tables\":" +
        std::to_string(preview.tables) + ",\"images\":" + std::to_string(preview.images) + "}");
  return std::move(w.text());
}

// Accepts each decision as a list of exactly three values or as an object, and stops at the first
// bad one. Unknown object keys are ignored, and whether change and author fit together is left to
// check_decision_target.
Result<std::vector<PaneDecision>, std::string> read_pane_decisions(const Json& value) {
  auto invalid_type = [](const Json& found, std::string_view expected) {
    return Err("invalid type: " + tools::json_found_words(found) + ", expected " +
               std::string(expected));
  };
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<PaneDecision> out;
  for (const Json& d : value) {
    // Stands in for absent keys, so "change" left out and "change": null read the same.
    const Json null_value;
    const Json* fields[3] = {&null_value, &null_value, &null_value};
    if (d.is_array()) {
      if (d.size() < 3)
        return Err("invalid length " + std::to_string(d.size()) +
                   ", expected struct PaneDecision with 3 elements");
      if (d.size() > 3)
        return Err("invalid length " + std::to_string(d.size()) +
                   ", expected fewer elements in array");
      for (size_t k = 0; k < 3; ++k) fields[k] = &d[k];
    } else if (d.is_object()) {
      const char* keys[3] = {"verdict", "change", "author"};
      for (size_t k = 0; k < 3; ++k) {
        auto it = d.find(keys[k]);
        if (it != d.end()) fields[k] = &*it;
      }
      // Without this test an absent verdict would be reported as a null of the wrong type, because
      // its pointer still refers to null_value.
      if (!d.contains("verdict")) return Err(std::string("missing field `verdict`"));
    } else {
      return invalid_type(d, "struct PaneDecision");
    }
    // Any text is a verdict here: one that is neither accept nor reject is
    // the body's own sentence ("unknown decision ..."), not the reader's.
    if (!fields[0]->is_string()) return invalid_type(*fields[0], "a string");
    PaneDecision decision{fields[0]->get<std::string>(), std::nullopt, std::nullopt};
    for (size_t k = 1; k < 3; ++k) {
      if (fields[k]->is_null()) continue;
      if (!fields[k]->is_string()) return invalid_type(*fields[k], "a string");
      (k == 1 ? decision.change : decision.author) = fields[k]->get<std::string>();
    }
    out.push_back(std::move(decision));
  }
  return out;
}

// Converts every decision before a target is chosen or the save begins, so one bad decision among
// several means nothing is applied.
docx::DResult<SavedEdit> apply_preview_decisions(const DocxGuard& guard,
                                                 const tools::ProjectPaths& project,
                                                 const std::string& path,
                                                 const std::string& expected_digest,
                                                 const std::vector<PaneDecision>& decisions,
                                                 bool overwrite, const CancellationToken& stop) {
  if (decisions.empty()) return docx::fail("there is nothing to save");
  std::vector<docx::EditOperation> operations;
  for (const auto& d : decisions) {
    auto op = check_decision_target(d.verdict, d.change, d.author);
    if (!op.ok()) return Err(std::move(op).error());
    operations.push_back(std::move(*op));
  }
  // path remains the source to read, while the target worked out here, which depends on overwrite,
  // is where the result goes.
  auto target = edit_target_path(project, path, overwrite);
  if (!target.ok()) return Err(std::move(target).error());
  // Decisions write no tracked change, so the author is only the product's.
  return apply_and_save_docx(guard, project, path, expected_digest, operations, "Quenmoor", *target,
                             stop);
}

// The JSON keys differ from the field names: "revisions" holds tracked_changes_written and "left"
// holds left_for_word. A reader of this text depends on the keys, so renaming a field must not
// change them.
std::string saved_decisions_json(const SavedEdit& saved) {
  core::JsonTextWriter w;
  auto list = [&w](const std::vector<std::string>& items) {
    w.raw("[");
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) w.raw(",");
      w.string(items[i]);
    }
    w.raw("]");
  };
  w.raw("{\"path\":");
  w.string(saved.target);
  w.raw(",\"sha256\":");
  w.string(saved.sha256);
  w.raw(",\"revisions\":" + std::to_string(saved.tracked_changes_written) + ",\"decided\":");
  list(saved.decided);
  w.raw(",\"left\":");
  list(saved.left_for_word);
  w.raw(",\"previous_version\":");
  // The key is written in both cases, with null for no previous version, so a reader need not test
  // whether it exists.
  if (saved.previous_version) {
    w.string(*saved.previous_version);
  } else {
    w.raw("null");
  }
  w.raw("}");
  return std::move(w.text());
}

}  // namespace qm::docx_tools
