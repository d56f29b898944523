// Reads a PDF of a folder as the model does, every page through read_pdf,
// which keeps the opened document for the next call, and then returns
// from main as the program does, the document still kept: what the
// process's exit then runs must end with status 0.
//   read_pdf_then_exit FOLDER FILE
#include <cstdio>

#include "tools/read_pdf.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: read_pdf_then_exit FOLDER FILE\n");
    return 2;
  }
  qm::tools::ToolContext ctx;
  ctx.scope.root = argv[1];
  const auto checker = qm::tools::file_guard_pdf_checker();
  qm::Json first = nullptr;
  size_t pages = 0, bytes = 0;
  for (;;) {
    auto r = qm::tools::read_pdf_call(
        *checker, ctx, qm::Json{{"path", argv[2]}, {"first_page", first}, {"last_page", nullptr}});
    if (!r.ok()) {
      std::fprintf(stderr, "read_pdf: %s\n", r.error().c_str());
      return 1;
    }
    for (const auto& page : r->content["pages"]) {
      ++pages;
      bytes += page["text"].get<std::string>().size();
    }
    if (r->content["next_page"].is_null()) break;
    first = r->content["next_page"];
  }
  std::printf("%zu pages, %zu bytes of text\n", pages, bytes);
  return 0;
}
