// Edits and decisions on fuzzed documents: the input's first line chooses
// the operations, the rest is word/document.xml. Every call must refuse or
// answer a package whose document parses again with the same paragraphs.
#include <zip.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "docx/edit.h"
#include "docx/package.h"
#include "docx/parse.h"

namespace {

// Builds the zip in memory and returns its bytes; document must outlive zip_close, because the
// archive reads the buffer only then and doesn't copy it.
std::string package_holding(const std::string& document) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Opening the archive takes over one reference to the source and closing it drops that one; this
  // extra reference keeps the buffer readable afterwards, and zip_source_free below releases it.
  zip_source_keep(out);
  zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  zip_source_t* part = zip_source_buffer(archive, document.data(), document.size(), 0);
  zip_file_add(archive, "word/document.xml", part, 0);
  zip_source_t* comments = zip_source_buffer(archive, "<c w:id=\"40\"/>", 14, 0);
  zip_file_add(archive, "word/comments.xml", comments, 0);
  zip_close(archive);
  std::string bytes;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
    bytes.resize(st.size);
    zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
    // A failed read gives -1, which becomes an empty package instead of a huge size.
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    zip_source_close(out);
  }
  zip_source_free(out);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::docx;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t line = input.find('\n');
  if (line == std::string::npos) return 0;
  const std::string plan = input.substr(0, line);
  const std::string package = package_holding(input.substr(line + 1));
  auto opened = open_docx(package);
  if (!opened.ok()) return 0;
  auto before = parse_document(opened->document_xml);
  // The paragraph count is a divisor below, so it must not be zero.
  if (!before.ok() || before->paragraphs.empty()) return 0;
  std::vector<EditOperation> ops;
  // Three plan bytes make one operation: paragraph, kind, position. Leftover bytes are ignored,
  // and six operations are the limit.
  for (size_t i = 0; i + 2 < plan.size() && ops.size() < 6; i += 3) {
    const auto& p =
        before->paragraphs[static_cast<unsigned char>(plan[i]) % before->paragraphs.size()];
    const unsigned char kind = static_cast<unsigned char>(plan[i + 1]);
    const size_t at = p.text.empty() ? 0 : static_cast<unsigned char>(plan[i + 2]) % p.text.size();
    // Bit 4 of kind picks the verdict: 0 accepts a change, 4 rejects it. With no changes in the
    // document, such kinds fall through to a replacement.
    if (kind % 4 == 0 && !before->changes.empty()) {
      ops.push_back(
          Decision{{DecisionTarget::Kind::Change, before->changes[at % before->changes.size()].id},
                   kind & 4 ? Verdict::Reject : Verdict::Accept});
    } else if (kind % 4 == 1) {
      ops.push_back(
          Decision{{DecisionTarget::Kind::All, ""}, kind & 4 ? Verdict::Reject : Verdict::Accept});
    } else {
      // With kind 10 the text sought is up to 1 + 10 % 7 = 4 long, cut short at the paragraph's
      // end; the three plan bytes themselves are the new text.
      ops.push_back(Replacement{p.id, p.text.substr(at, 1 + kind % 7), plan.substr(i, 3)});
    }
  }
  // A fixed author and time keep a run repeatable for the same input.
  auto result =
      apply_operations(package, ops, EditContext{"F", std::chrono::system_clock::from_time_t(0)});
  if (!result.ok()) {
    // Refusing is a valid answer, except when the message starts with "self-check".
    if (result.error().message.rfind("self-check", 0) == 0) __builtin_trap();
    return 0;
  }
  auto again = open_docx(result->package);
  if (!again.ok()) __builtin_trap();
  auto after = parse_document(again->document_xml);
  // Only the number of paragraphs is compared, since replacements may change their text.
  if (!after.ok() || after->paragraphs.size() != before->paragraphs.size()) __builtin_trap();
  return 0;
}
