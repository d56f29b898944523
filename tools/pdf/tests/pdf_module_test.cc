// The PDF libraries come into the process with its first PDF, not before:
// this executable links the tool host alone, as the program does.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "doc_pdf_qpdf.h"
#include "tools/read_pdf.h"

namespace pdf_module_test {
namespace {

bool mapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/" + library) != std::string::npos) return true;
  }
  return false;
}

TEST(PdfModule, ItsLibrariesAreMappedOnlyOnceAPdfIsWrittenAndTheyStillReadIt) {
  for (const char* library : {"libpoppler", "libqpdf"}) {
    EXPECT_FALSE(mapped(library)) << library << " is mapped before any PDF";
  }
  const std::string pdf = qm::tools::write_pdf_objects(
      {"BT /F1 12 Tf 72 720 Td (Written and read back) Tj ET"}, nullptr);
  for (const char* library : {"libpoppler", "libqpdf"}) {
    EXPECT_TRUE(mapped(library)) << library << " is not mapped after a PDF was written";
  }
  auto checked = qm::tools::file_guard_pdf_checker()->check_pdf(pdf, qm::tools::kPdfLimit);
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_EQ((*checked)->page_count(), 1u);
  const auto text = (*checked)->page_text(1);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Written and read back"), std::string::npos) << *text;
}

}  // namespace
}  // namespace pdf_module_test
