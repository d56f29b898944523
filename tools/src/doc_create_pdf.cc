// create_pdf: the limits, the layout, the PDF check a file from outside
// gets, and one atomic write that never replaces a file.
#include <cctype>

#include "doc_destination.h"
#include "tools/atomic_write.h"
#include "tools/doc_pdf.h"
#include "tools/doc_tools.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

// The tests use "greater than", so 500 blocks pass and 501 fail. The text limit counts characters,
// not bytes.
constexpr size_t kMaxBlocks = 500;
constexpr size_t kMaxCharacters = 250'000;
// The message in check_limits spells out "1 and 8", so the two must change together.
constexpr size_t kMaxColumns = 8;

// Takes any letter case, such as "Pdf". The length is tested first because three characters are
// read by index; the casts keep negative char values away from tolower, for which they are
// undefined.
bool pdf_extension(std::string_view ext) {
  return ext.size() == 3 && std::tolower(static_cast<unsigned char>(ext[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(ext[1])) == 'd' &&
         std::tolower(static_cast<unsigned char>(ext[2])) == 'f';
}

// Invalid UTF-8 is counted in its repaired form; valid text avoids that copy. An "é" stored in two
// bytes counts once.
size_t characters(const std::string& text) {
  return is_valid_utf8(text) ? utf8_count(text) : utf8_count(utf8_lossy(text));
}

// The block limits in their order: count, then the walk over tables and
// text, then the total.
Result<void, std::string> check_limits(const std::vector<Block>& blocks) {
  if (blocks.empty()) return Err(std::string("PDF must contain at least one block"));
  if (blocks.size() > kMaxBlocks) return Err(std::string("PDF contains too many blocks"));
  size_t count = 0;
  for (const Block& block : blocks) {
    // A block holds one alternative, so at most one of these tests matches. A page break matches
    // none: it counts as a block but adds no characters.
    if (const auto* b = std::get_if<doc::Title>(&block)) count += characters(b->text);
    if (const auto* b = std::get_if<doc::Subtitle>(&block)) count += characters(b->text);
    if (const auto* b = std::get_if<doc::Heading>(&block)) count += characters(b->text);
    if (const auto* b = std::get_if<doc::Paragraph>(&block)) {
      for (const RunSpec& run : b->runs) count += characters(run.text);
    }
    if (const auto* b = std::get_if<doc::Table>(&block)) {
      // The header comes first because its width is the measure for the rows: with three header
      // cells, a row of two is refused.
      if (b->header.empty() || b->header.size() > kMaxColumns)
        return Err(std::string("PDF tables must contain between 1 and 8 columns"));
      for (const auto& cell : b->header) count += characters(cell);
      for (const auto& row : b->rows) {
        if (row.size() != b->header.size())
          return Err(std::string("table rows must contain the same number of cells as the header"));
        for (const auto& cell : row) count += characters(cell);
      }
    }
    if (const auto* b = std::get_if<doc::List>(&block)) {
      for (const auto& item : b->items) count += characters(item);
    }
    if (const auto* b = std::get_if<doc::Signature>(&block))
      count += characters(b->name) + characters(b->title);
  }
  // Judged after the walk, so a malformed table is reported ahead of too much text.
  if (count > kMaxCharacters)
    return Err(std::string("PDF document text exceeds the local creation limit"));
  return {};
}

class CreatePdfTool final : public BasicTool {
 public:
  explicit CreatePdfTool(std::shared_ptr<const PdfChecker> checker)
      : checker_(std::move(checker)) {}
  core::ToolEffect effect() const override { return core::ToolEffect::create_or_update; }
  ToolResult call(ToolContext ctx, Json args, CancellationToken stop) override {
    // Copying the shared pointer keeps the checker alive for the job even if the tool object is
    // destroyed first; capturing this would not.
    return run_tool_blocking([checker = checker_, ctx = std::move(ctx), args = std::move(args),
                              stop] { return build_pdf_file(*checker, ctx, args, stop); },
                             stop);
  }

 protected:
  std::string name() const override { return "create_pdf"; }
  std::string description() const override {
    return "Create a new validated, passive PDF from structured blocks. Use a new versioned "
           "filename when "
           "revising; never overwrites.";
  }
  Json input_schema() const override {
    return document_tool_schema("New relative .pdf path; the destination must not already exist.");
  }

 private:
  std::shared_ptr<const PdfChecker> checker_;
};

}  // namespace

// Keeps the PDF in memory through layout and checking and writes it to the destination as the last
// step that can fail, so a refused PDF leaves no file there.
ToolResult build_pdf_file(const PdfChecker& checker, const ToolContext& ctx, const Json& args,
                          const CancellationToken& stop) {
  auto spec = read_doc_spec(args);
  if (!spec) return Err(std::move(spec).error());
  auto target =
      new_document_destination(ctx, spec->filename, pdf_extension, "filename must end in .pdf");
  if (!target) return Err(std::move(target).error());
  // Placed before the layout, so input over the limits costs no layout work.
  if (auto limits = check_limits(spec->blocks); !limits) return Err(std::move(limits).error());
  auto bytes = layout_pdf(spec->blocks);
  if (!bytes) return Err(std::move(bytes).error());
  // The check reads the finished bytes, the same ones that are written and hashed, so a layout
  // fault shows up before a file exists.
  auto checked = checker.check_pdf(*bytes, kPdfOutputLimit);
  if (!checked) return Err(std::move(checked).error());
  const uint32_t pages = (*checked)->page_count();
  // A PDF may pass the check and still report zero pages; that counts as a failure too.
  if (pages == 0) return Err(std::string("PDF validation found no pages"));
  // The last point where a stop is honoured. Later the file may exist, and reporting failure would
  // mislead the caller.
  if (auto running = not_stopped(stop); !running) return Err(std::move(running).error());
  // An existing file makes this fail, even one created since the destination was checked.
  if (auto written = write_new_file_atomically(*target, *bytes); !written)
    return Err(written.error().message);

  // Hashes the buffer that was just written, so the file need not be read back.
  const std::string sha = sha256_hex(*bytes);
  ToolOutput out;
  out.content = Json{{"path", spec->filename},     {"sha256", sha},
                     {"bytes", bytes->size()},     {"pages", pages},
                     {"metadata", spec->metadata}, {"footer", spec->footer}};
  out.provenance.push_back({utf8_lossy(*target), sha, std::nullopt});
  return out;
}

std::shared_ptr<core::Tool> make_create_pdf_tool(std::shared_ptr<const PdfChecker> checker) {
  return std::make_shared<CreatePdfTool>(std::move(checker));
}

}  // namespace qm::tools
