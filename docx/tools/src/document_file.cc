#include "docx_tools/document_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file_ops.h"

namespace qm::docx_tools {
namespace {

constexpr const char* kUnreadable = "the file can't be read";
constexpr const char* kTooLarge = "the document is larger than the file guard's limit";

}  // namespace

docx::Error engine_error(const tools::Error& error) {
  docx::Error out{error.message, {}};
  if (!error.cause.empty()) out.causes.push_back(error.cause);
  return out;
}

docx::DResult<std::string> check_docx_size(const DocxGuard& guard, const std::string& path) {
  // The size is taken from the open file, so the file measured is the file
  // read even when the name is replaced in between.
  auto fd = file_ops().open_regular(path);
  if (!fd.ok()) return docx::fail_with_cause(kUnreadable, fd.error().message());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return docx::fail_with_cause(kUnreadable, std::strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > kMaxDocxFileBytes) return docx::fail(kTooLarge);
  auto bytes = file_ops().read_capped(fd->get(), kMaxDocxFileBytes);
  if (!bytes.ok()) {
    if (bytes.error() == make_error_code(FileOpsErrc::over_cap)) return docx::fail(kTooLarge);
    return docx::fail_with_cause(kUnreadable, bytes.error().message());
  }
  if (auto checked = guard.check_docx(*bytes); !checked.ok())
    return docx::fail(guard_refusal_message(checked.error()));
  return std::move(*bytes);
}

}  // namespace qm::docx_tools
