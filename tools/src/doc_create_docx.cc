// create_docx: the road from a block specification to a new .docx in the
// project. The preview is written before the document: its name depends
// only on the checked bytes, and a failure after the document is in place
// would report failure for a file that exists (and make a retry hit
// "destination exists").
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_ops.h"
#include "doc_destination.h"
#include "file-guard/xml.h"
#include "tools/atomic_write.h"
#include "tools/doc_docx.h"
#include "tools/doc_tools.h"
#include "tools/paths.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

// Opens the article that docx_preview_html closes. The styles are inline, so the preview needs no
// second file.
constexpr std::string_view kPreviewHead =
    "<!doctype html><meta charset=utf-8><style>body{font:15px "
    "Calibri,Arial,sans-serif;color:#1f2933;"
    "max-width:760px;margin:48px auto;line-height:1.5}h1{color:#0b2545}h2,h3,h4{color:#2e74b5}"
    ".subtitle{color:#5b6573;font-size:1.1em}table{border-collapse:collapse;width:100%;table-"
    "layout:fixed;"
    "margin:12px 0}td,th{border:1px solid "
    "#c7cdd4;padding:7px;vertical-align:middle}th{background:#f2f4f7;"
    "color:#0b2545;text-align:left}li{margin:4px 0}</style><article>";

bool docx_extension(std::string_view ext) { return ext == "docx"; }

// Appends one block's fragment to the preview (one text for the whole
// document, escaped in place).
void append_preview(std::string& html, const Block& block) {
  // Block text reaches the page only through this helper, which escapes it; adding such text with
  // a bare += would let it act as markup.
  const auto text = [&](std::string_view t) { fileguard::append_escaped_xml(html, t); };
  // open and close are appended as they stand, so pass literal tags there; only the middle part is
  // escaped.
  const auto element = [&](std::string_view open, std::string_view t, std::string_view close) {
    html += open;
    text(t);
    html += close;
  };
  // A block type without a branch still compiles and adds nothing, so a new type needs its own
  // branch to show up in the preview.
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        // The tests have to be if constexpr: the types have different fields, and a plain if would
        // not compile for the others.
        if constexpr (std::is_same_v<B, doc::Title>) {
          element("<h1>", b.text, "</h1>");
        } else if constexpr (std::is_same_v<B, doc::Subtitle>) {
          element("<p class=subtitle>", b.text, "</p>");
        } else if constexpr (std::is_same_v<B, doc::Heading>) {
          const std::string level = std::to_string(b.level);
          html += "<h" + level + ">";
          text(b.text);
          html += "</h" + level + ">";
        } else if constexpr (std::is_same_v<B, doc::Paragraph>) {
          html += "<p>";
          for (const RunSpec& run : b.runs) {
            // Runs are joined without a separator, so a space between two runs has to be part of
            // their text.
            if (run.bold) {
              element("<strong>", run.text, "</strong>");
            } else {
              text(run.text);
            }
          }
          html += "</p>";
        } else if constexpr (std::is_same_v<B, doc::Table>) {
          html += "<table><thead><tr>";
          for (const auto& cell : b.header) element("<th>", cell, "</th>");
          html += "</tr></thead><tbody>";
          for (const auto& row : b.rows) {
            html += "<tr>";
            for (const auto& cell : row) element("<td>", cell, "</td>");
            html += "</tr>";
          }
          html += "</tbody></table>";
        } else if constexpr (std::is_same_v<B, doc::List>) {
          // Both spellings give a numbered list; any other style gives bullets.
          const bool ordered = b.style == "number" || b.style == "numbered";
          html += ordered ? "<ol>" : "<ul>";
          for (const auto& item : b.items) element("<li>", item, "</li>");
          html += ordered ? "</ol>" : "</ul>";
        } else if constexpr (std::is_same_v<B, doc::PageBreak>) {
          // HTML on screen has no pages, so the break is drawn as a rule.
          html += "<hr>";
        } else if constexpr (std::is_same_v<B, doc::Signature>) {
          // Two calls build one paragraph: the first leaves it open after the name, the second
          // adds the title and closes it.
          element("<p><br>", b.name, "<br>");
          element("", b.title, "</p>");
        }
      },
      block);
}

// Packs into the temporary file and reads the bytes back from it, so what
// is checked and written is what reached the disk.
TResult<std::string> pack_through(SiblingTempFile& temp, DocxDocument document) {
  auto packed = pack_docx(std::move(document));
  if (!packed) return Err(std::move(packed).error());
  if (auto written = temp.write_all(*packed); !written) return Err(std::move(written).error());
  // Writing left the file offset at the end; without the rewind the read would start there and
  // find nothing.
  if (::lseek(temp.fd(), 0, SEEK_SET) != 0) return Err(io_error_at(last_os_error(), temp.path()));
  auto back = file_ops().read_capped(temp.fd(), packed->size());
  if (!back) return Err(io_error_at(from_file_error(back.error()), temp.path()));
  // The caller receives the result of finish_table_xml, not the raw read, and validates, hashes
  // and writes those same bytes.
  return finish_table_xml(*back);
}

// Writes the preview unless a file of that name is there already: its name
// is the digest of the document, so an existing one shows the same blocks.
Result<void, std::string> save_preview(const std::string& root, const std::string& name,
                                       const std::string& html, const CancellationToken& stop) {
  auto cache = open_internal_folder(root, "cache", true);
  if (!cache) return Err(cache.error().message);
  const std::string path = *cache + "/" + name;
  struct stat st;
  // Comes before the stop check, since an existing preview leaves nothing to do.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (auto running = not_stopped(stop); !running) return running;
  auto written = write_new_file_atomically(path, html);
  // Another run may create the file between the stat and the write. The name stands for the same
  // document, so already_exists counts as success.
  if (!written && !written.error().is(IoKind::already_exists)) return Err(written.error().message);
  return {};
}

class CreateDocxTool final : public BasicTool {
 public:
  core::ToolEffect effect() const override { return core::ToolEffect::create_or_update; }
  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // The job owns its context and arguments, which are moved into the lambda. stop is copied,
    // because run_tool_blocking needs it as well.
    return run_tool_blocking([ctx = std::move(ctx), args = std::move(args),
                              stop] { return build_docx_file(ctx, args, stop); },
                             stop);
  }

 protected:
  std::string name() const override { return "create_docx"; }
  std::string description() const override {
    return "Create a new validated Word document from structured blocks. Never overwrites.";
  }
  Json input_schema() const override {
    return document_tool_schema("New relative .docx path; the destination must not already exist.");
  }
};

}  // namespace

std::string docx_preview_html(const std::vector<Block>& blocks) {
  std::string html;
  // Only an estimate to save regrowth; longer text simply makes the string grow.
  html.reserve(kPreviewHead.size() + 64 * blocks.size() + 16);
  html += kPreviewHead;
  for (const Block& block : blocks) append_preview(html, block);
  html += "</article>";
  return html;
}

// Checks the arguments, the destination and the blocks and composes document and preview in
// memory; then packs and validates by way of the internal tmp folder; then writes the preview and
// last the document. A failing step returns at once, so the later ones can rely on what came
// before.
ToolResult build_docx_file(const ToolContext& ctx, const Json& args,
                           const CancellationToken& stop) {
  auto spec = read_doc_spec(args);
  if (!spec) return Err(std::move(spec).error());
  auto target =
      new_document_destination(ctx, spec->filename, docx_extension, "filename must end in .docx");
  if (!target) return Err(std::move(target).error());
  // Counted from the blocks, not from the composed document, so the validation further down
  // compares the package with what was asked for.
  const DocxCounts counts = docx_counts(spec->blocks);
  // Here a value means failure: the helper returns a fault or nothing, unlike the results around
  // it.
  if (auto fault = docx_text_fault(spec->blocks)) return Err(std::move(*fault));
  auto document = compose_docx_document(spec->blocks);
  if (!document) return Err(std::move(document).error());
  if (auto marked = mark_table_headers(*document); !marked) return Err(marked.error().message);
  const std::string preview = docx_preview_html(spec->blocks);

  if (auto running = not_stopped(stop); !running) return Err(std::move(running).error());
  auto tmp = open_internal_folder(ctx.scope.root, "tmp", true);
  if (!tmp) return Err(tmp.error().message);
  auto temp = SiblingTempFile::create(*tmp);
  if (!temp) return Err(temp.error().message);
  // The temporary file serves only the round trip; the destination is written later from the bytes
  // in memory. document must not be used after this move.
  auto bytes = pack_through(*temp, std::move(*document));
  if (!bytes) return Err(bytes.error().message);
  if (auto valid = validate_docx_package(*bytes, counts); !valid) return Err(valid.error().message);

  // One digest names the preview and is reported to the caller, so any change to the bytes has to
  // happen before it.
  const std::string sha = sha256_hex(*bytes);
  const std::string preview_name = sha + ".preview.html";
  // If the final write then fails, the preview stays in the cache, and a retry that yields the
  // same bytes finds it by name.
  if (auto saved = save_preview(ctx.scope.root, preview_name, preview, stop); !saved)
    return Err(saved.error());
  // The last point where a stop is honoured; a stop that comes after the write cannot turn a
  // finished file into a failure.
  if (auto running = not_stopped(stop); !running) return Err(std::move(running).error());
  // Fails on an existing file, so one that appeared after the destination was checked is not
  // replaced.
  if (auto written = write_new_file_atomically(*target, *bytes); !written)
    return Err(written.error().message);

  ToolOutput out;
  out.content = Json{{"path", spec->filename},
                     {"sha256", sha},
                     {"bytes", bytes->size()},
                     {"preview", std::string(kInternalFolder) + "/cache/" + preview_name},
                     {"metadata", spec->metadata},
                     {"footer", spec->footer}};
  // Provenance carries the target path that was written, while the output's path repeats the
  // filename from the request.
  out.provenance.push_back({utf8_lossy(*target), sha, std::nullopt});
  return out;
}

std::shared_ptr<core::Tool> make_create_docx_tool() { return std::make_shared<CreateDocxTool>(); }

}  // namespace qm::tools
