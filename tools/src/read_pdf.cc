/*
 * Returns the text of a PDF's pages within a budget per call. read_pdf_call resolves the path,
 * gets the checked document from load_checked_pdf, then adds pages until the budget is spent and
 * tells the caller where to go on. load_checked_pdf keeps recent documents in g_cache, matched by
 * path and file stamp and guarded by g_cache_mu, so reading a long PDF over several calls need not
 * check it each time. ReadPdfTool offers this as a tool.
 */
#include "tools/read_pdf.h"

#include "base/file_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <mutex>

#include "core/json_writer.h"
#include "core/tool_arguments.h"
#include "tools/paths.h"
#include "tools/text.h"
#include "tools/text_window.h"

namespace qm::tools {
namespace {

constexpr uint64_t kPageBudget = 25000;

// Identifies one state of a file. The inode and device catch a file replaced by another of the
// same size and time, and ctime catches a rewrite whose mtime was set back.
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev),
          static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

struct CacheEntry {
  std::string path;
  FileStamp stamp;
  std::shared_ptr<const CheckedPdf> pdf;
};

std::mutex g_cache_mu;
std::list<CacheEntry> g_cache;  // least recently used first

// Estimates what a text costs as a JSON string: its escaped bytes and two quotes, divided by 3 and
// rounded up, plus a fixed 8. Ten plain letters give 12 bytes, so the cost is 4 + 8 = 12.
uint64_t json_string_cost(std::string_view text) {
  uint64_t bytes = 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      bytes += 2;
    } else if (c < 0x20) {
      bytes += 6;
    } else {
      bytes += 1;
    }
  }
  return (bytes + 2) / 3 + 8;
}

// Null, negative, fractional and non-numeric values count as not given, so the caller's default
// applies. Larger numbers are held to the greatest uint32_t, the type page numbers are passed on
// in.
std::optional<uint64_t> page_arg(const Json& args, const char* key) {
  if (!args.contains(key)) return std::nullopt;
  const Json& v = args[key];
  uint64_t n;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    n = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    return std::nullopt;
  }
  return std::min<uint64_t>(n, 4294967295u);
}

class ReadPdfTool : public BasicTool {
 public:
  explicit ReadPdfTool(std::shared_ptr<const PdfChecker> checker) : checker_(std::move(checker)) {}
  core::ToolEffect effect() const override { return core::ToolEffect::read_only; }
  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // The work owns its checker pointer, context and arguments, so it does not depend on this tool
    // object staying alive.
    return run_tool_blocking(
        [checker = checker_, ctx = std::move(ctx), args = std::move(args)] {
          return read_pdf_call(*checker, ctx, args);
        },
        stop);
  }

 protected:
  std::string name() const override { return "read_pdf"; }
  std::string description() const override {
    return "Scan and extract page text from a PDF. Active content and embedded files are "
           "rejected. Returns the pages asked for, up to about 75,000 characters per call; when "
           "they do not all fit, next_page says where to carry on.";
  }
  Json input_schema() const override {
    const Json nullable = Json::array({"integer", "null"});
    return core::object_schema(
        {{"path", {{"type", "string"}}},
         {"first_page",
          {{"type", nullable},
           {"description", "First page to read, from 1; null for the first page."}}},
         {"last_page",
          {{"type", nullable},
           {"description", "Last page to read; null for the last page of the PDF."}}}},
        {"path", "first_page", "last_page"});
  }

 private:
  std::shared_ptr<const PdfChecker> checker_;
};

}  // namespace

void clear_pdf_cache() {
  std::lock_guard lock(g_cache_mu);
  g_cache.clear();
}

TResult<std::shared_ptr<const CheckedPdf>> load_checked_pdf(const std::string& path,
                                                            const PdfChecker& checker) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  if (static_cast<uint64_t>(st.st_size) > kPdfLimit)
    return Err(Error::plain("PDF exceeds the local safety limit"));
  const FileStamp before = stamp_of(st);
  {
    std::lock_guard lock(g_cache_mu);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (it->path == path && it->stamp == before) {
        // A hit moves to the end because eviction takes from the front.
        g_cache.splice(g_cache.end(), g_cache, it);
        return g_cache.back().pdf;
      }
    }
  }
  auto read = file_ops().read_regular(path, kPdfLimit);
  if (!read) {
    // The file may have grown since the stat, so the limit is applied to the read as well.
    if (read.error() == FileOpsErrc::over_cap)
      return Err(Error::plain("PDF exceeds the local safety limit"));
    return Err(from_file_error(read.error()));
  }
  std::string bytes = std::move(*read);
  // The digest has to be taken before the bytes are moved into the checker.
  const std::string digest = sha256_hex(bytes);
  auto doc = checker.check_pdf(std::move(bytes), kPdfLimit);
  if (!doc) return Err(Error::plain(doc.error()));
  auto pdf = std::make_shared<const CheckedPdf>(CheckedPdf{std::move(*doc), digest});
  struct stat after;
  // If the file changed between the two stat calls, the bytes read may not belong to `before`. The
  // result is still returned but not cached, or later calls could get it for the wrong state.
  if (::stat(path.c_str(), &after) != 0 || !(stamp_of(after) == before)) return pdf;
  std::lock_guard lock(g_cache_mu);
  // The lock was free during the read and the check, so another thread may have stored this path
  // meanwhile; its entry is replaced. At most two documents stay cached.
  g_cache.remove_if([&](const CacheEntry& e) { return e.path == path; });
  if (g_cache.size() > 1) g_cache.pop_front();
  g_cache.push_back({path, before, pdf});
  return pdf;
}

ToolResult read_pdf_call(const PdfChecker& checker, const ToolContext& ctx, const Json& args) {
  auto rel = required_relative_path_arg(args, "path");
  if (!rel) return Err(rel.error().message);
  auto resolved = resolve_project_path(ProjectPaths::from_scope(ctx.scope), *rel);
  if (!resolved) return Err(resolved.error().message);
  auto pdf = load_checked_pdf(*resolved, checker);
  if (!pdf) return Err(pdf.error().message);
  const uint64_t count = (*pdf)->document->page_count();
  uint64_t first = page_arg(args, "first_page").value_or(1);
  if (first == 0) first = 1;
  uint64_t last = std::min(page_arg(args, "last_page").value_or(count), count);
  // A PDF with no pages ends here too, since first is at least 1.
  if (first > count)
    return Err("the PDF has " + std::to_string(count) + " pages, so there is no page " +
               std::to_string(first));
  if (last < first)
    return Err("last_page " + std::to_string(last) + " comes before first_page " +
               std::to_string(first));
  Json pages = Json::array();
  std::vector<uint32_t> returned;
  uint64_t cost = 0;
  uint64_t next = 0;
  bool unfinished = false;
  for (uint64_t p = first; p <= last; ++p) {
    const std::string text = (*pdf)->document->page_text(static_cast<uint32_t>(p)).value_or("");
    cost += json_string_cost(text);
    if (cost <= kPageBudget) {
      pages.push_back({{"page", p}, {"text", text}});
      returned.push_back(static_cast<uint32_t>(p));
      continue;
    }
    // A first page over the budget is cut instead of held back, or the caller would be sent to the
    // same page for ever. The next call starts at p + 1, so the rest of this page is not offered.
    if (returned.empty()) {
      // The 8 matches the fixed part that json_string_cost adds to a page.
      const size_t cut = core::json_budget_cut(text, kPageBudget - 8);
      pages.push_back({{"page", p},
                       {"text", text.substr(0, cut)},
                       {"clipped", "Page " + std::to_string(p) +
                                       " has more text than one read can return; this is its "
                                       "start."}});
      returned.push_back(static_cast<uint32_t>(p));
      next = p + 1;
      unfinished = p < last;
    } else {
      next = p;
      unfinished = true;
    }
    break;
  }
  Json result = Json::object();
  result["pages"] = std::move(pages);
  result["page_count"] = count;
  result["next_page"] = unfinished ? Json(next) : Json(nullptr);
  if (unfinished) {
    std::string continuation = "first_page " + std::to_string(next);
    // The upper bound is repeated when it stops short of the end. If pages 2 to 8 of 10 are asked
    // for and 2 to 4 fit, the note says first_page 5 and last_page 8.
    if (last < count) continuation += " and last_page " + std::to_string(last);
    result["note"] = "Pages " + std::to_string(first) + " to " + std::to_string(returned.back()) +
                     " of " + std::to_string(count) + ". Call read_pdf with " + continuation +
                     " to carry on.";
  }
  ToolOutput out = plain_output(std::move(result));
  // The digest is that of the bytes the text came from, even if the file has changed since.
  out.provenance.push_back({utf8_lossy(*resolved), (*pdf)->sha256, returned});
  return out;
}

std::shared_ptr<core::Tool> make_read_pdf_tool(std::shared_ptr<const PdfChecker> checker) {
  return std::make_shared<ReadPdfTool>(std::move(checker));
}

}  // namespace qm::tools
