/*
 * Reads an HTML page or a PDF from a project for preview, refusing what fails a check with a
 * sentence for the user. Both kinds go through read_confined, which goes from text checks on the
 * path to the canonical file, its size and its bytes. Then they differ: a page must be valid UTF-8
 * and pass the HTML validator, a PDF must pass the supplied checker. Two Sentences tables give
 * each kind its own wording for the same refusals.
 */
#include "desktop/previews/html_preview.h"

#include <sys/stat.h>

#include "base/ascii.h"
#include "base/file_ops.h"
#include "base/unicode.h"
#include "desktop/projects/project_files.h"
#include "tools/html_validate.h"
#include "tools/paths.h"

namespace qm::desktop {
namespace {

// The sentences of one kind of preview.
struct Sentences {
  const char* unsafe;
  const char* wrong_kind;
  const char* not_found;
  const char* outside;
  const char* no_metadata;
  const char* too_large;
  const char* unreadable;
};

constexpr Sentences kPage = {"Unsafe page path",
                             "Only HTML files can be previewed",
                             "Page could not be found",
                             "Page is outside the selected project",
                             "Unable to read page metadata",
                             "Page exceeds the 2 MB preview limit",
                             "Page is not UTF-8 text"};
constexpr Sentences kPdf = {"Unsafe PDF path",
                            "Only PDF files can be previewed",
                            "PDF could not be found",
                            "PDF is outside the selected project",
                            "Unable to read PDF metadata",
                            "PDF exceeds the 25 MB preview limit",
                            "Unable to read PDF"};

std::string_view last_component(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Every component a plain name: no root, no drive or other prefix, no "."
// and no "..".
bool is_plain_relative(std::string_view path) {
  for (const auto& component : tools::split_path(path))
    if (component.kind != tools::ComponentKind::normal) return false;
  // The raw text is walked too, so "." and ".." are refused however split_path reports them. For
  // "a/../b" the names start at 0, 2 and 5, and the second one fails. The <= lets an empty path or
  // a trailing slash yield one empty name, which passes here.
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    if (name == "." || name == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  const std::string_view name = last_component(path);
  // Only the text after the last dot counts, without regard to ASCII case: "a.pdf.HTML" is html. A
  // name with no dot, or a path ending in a slash, has no extension.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  for (std::string_view extension : extensions)
    if (ascii_iequals(name.substr(dot + 1), extension)) return true;
  return false;
}

// Steps 1 to 8 of both previews: the checked, canonical file and its bytes,
// read at most to the limit and one byte more, so a file that grew after
// its size was looked at is still refused.
struct ReadFile {
  std::string bytes;
  uint64_t size = 0;
};
Result<ReadFile, std::string> read_confined(const std::string& base, std::string_view path,
                                            uint64_t limit,
                                            std::initializer_list<std::string_view> extensions,
                                            const Sentences& say) {
  // The base is made canonical first, since the containment test below compares canonical paths.
  auto root = tools::canonicalize(base);
  if (!root) return Err(std::string("Project folder is unavailable"));
  if (!is_plain_relative(path)) return Err(std::string(say.unsafe));
  if (!has_extension(path, extensions)) return Err(std::string(say.wrong_kind));
  // The canonical path has symlinks resolved, which lets path_within catch a link inside the
  // project that leads out of it; the text check above can't see that.
  auto file = tools::canonicalize(*root + "/" + std::string(path));
  if (!file) return Err(std::string(say.not_found));
  struct stat st;
  const bool regular = ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A directory or other non-regular file gets the same refusal as one outside the project.
  if (!tools::path_within(*root, *file) || !regular) return Err(std::string(say.outside));
  if (::stat(file->c_str(), &st) != 0) return Err(std::string(say.no_metadata));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return Err(std::string(say.too_large));
  auto bytes = file_ops().read_regular(*file, limit);
  if (!bytes) {
    if (bytes.error() == FileOpsErrc::over_cap) return Err(std::string(say.too_large));
    return Err(std::string(say.unreadable));
  }
  return ReadFile{std::move(*bytes), size};
}

}  // namespace

OrderedJson HtmlPreview::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["title"] = title;
  out["html"] = html;
  out["bytes"] = bytes;
  return out;
}

// ASCII lowering keeps every byte in its place, so offsets found in the lowered copy are used on
// the original text. In "<title>Hi</title>" the bracket is at 6 and the closing tag at 9, so 9 - 6
// - 1 = 2 bytes are taken from 7. A missing tag carries npos through to the end test. A title that
// is empty after trimming, or over 300 bytes, gives way to the file name.
std::string read_page_title(std::string_view html, std::string_view path) {
  std::string lowered(html);
  for (char& c : lowered) c = ascii_lower(c);
  const size_t open = lowered.find("<title");
  const size_t close_bracket = open == std::string::npos ? open : lowered.find('>', open);
  const size_t end = close_bracket == std::string::npos
                         ? close_bracket
                         : lowered.find("</title", close_bracket + 1);
  if (end != std::string::npos) {
    const std::string_view title =
        unicode::trim_white_space(html.substr(close_bracket + 1, end - close_bracket - 1));
    if (!title.empty() && title.size() <= 300) return std::string(title);
  }
  const std::string_view name = last_component(path);
  return std::string(name.empty() ? path : name);
}

Result<HtmlPreview, std::string> read_page_for_preview(const std::string& base,
                                                       std::string_view path) {
  auto file = read_confined(base, path, kPagePreviewLimit, {"htm", "html"}, kPage);
  if (!file) return Err(std::move(file).error());
  if (!unicode::is_valid(file->bytes)) return Err(std::string(kPage.unreadable));
  if (auto valid = tools::validate_html_page(file->bytes); !valid)
    return Err("This page can't be previewed safely (" + valid.error() +
               "). Use Show in folder to inspect it instead.");
  HtmlPreview preview;
  // The title is read from the bytes before they are moved into the preview.
  preview.title = read_page_title(file->bytes, path);
  preview.bytes = file->size;
  preview.html = std::move(file->bytes);
  return preview;
}

Result<std::string, std::string> read_pdf_for_preview(const std::string& base,
                                                      std::string_view path,
                                                      const tools::PdfChecker& checker) {
  auto file = read_confined(base, path, kPdfPreviewLimit, {"pdf"}, kPdf);
  if (!file) return Err(std::move(file).error());
  // The checker works under the same size limit as the read, and its error text goes back as it
  // is.
  auto checked = checker.check_pdf(file->bytes, kPdfPreviewLimit);
  if (!checked) return Err(std::move(checked).error());
  return std::move(file->bytes);
}

}  // namespace qm::desktop
