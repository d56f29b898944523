// The document writers against the work they cannot avoid. create_docx of
// a 2,000-block specification (read, build, pack, mark, check, write the
// preview and the file) against libzip deflating the same parts alone (the
// bench's own packing, zlib's deflate at level 6 through libzip, so the ratio
// does not move when the product's own ZIP writer gets faster); and
// layout_pdf of 500 blocks holding 250,000 characters against zlib
// compressing that document's content streams alone. The counters
// "ratio_to_libzip" and "ratio_to_zlib" are our wall time over the
// baseline's; "cpu_ratio_to_libzip" and "cpu_ratio_to_zlib" the same in
// this thread's processor time, which a loaded machine disturbs less (and
// which leaves out create_docx's waits for the disk to sync).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <time.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file-guard/check.h"
#include "tools/doc_docx.h"
#include "tools/doc_pdf.h"
#include "tools/doc_tools.h"

namespace {

using Clock = std::chrono::steady_clock;
using qm::Json;

Json docx_spec() {
  Json blocks = Json::array();
  for (int i = 0; i < 2000; ++i) {
    switch (i % 5) {
      case 0:
        blocks.push_back(
            {{"type", "heading"}, {"level", 1 + i % 3}, {"text", "Section " + std::to_string(i)}});
        break;
      case 1:
        blocks.push_back(
            {{"type", "paragraph"},
             {"runs",
              {{{"text", "The supplier delivers the goods within thirty days of the order; "}},
               {{"text", "payment is due net 30."}, {"bold", true}}}}});
        break;
      case 2:
        blocks.push_back(
            {{"type", "table"},
             {"header", {"Item", "Quantity", "Price"}},
             {"rows", {{"Pens", "12", "4.00"}, {"Paper", "500", "9.50"}, {"Ink", "3", "21.00"}}}});
        break;
      case 3:
        blocks.push_back(
            {{"type", "list"}, {"style", "numbered"}, {"items", {"First step", "Second step"}}});
        break;
      default:
        blocks.push_back({{"type", "signature_block"}, {"name", "Ann Lee"}, {"title", "Director"}});
    }
  }
  return Json{{"filename", "bench.docx"}, {"blocks", blocks}};
}

std::vector<qm::tools::Block> pdf_blocks() {
  Json blocks = Json::array();
  const std::string sentence =
      "The quarterly figures show steady growth across every region we serve. ";
  for (int i = 0; i < 500; ++i) {
    std::string text;
    while (text.size() < 495) text += sentence;
    text.resize(495);
    if (i % 10 == 0) {
      blocks.push_back({{"type", "heading"}, {"level", 2}, {"text", text.substr(0, 5)}});
      blocks.push_back({{"type", "paragraph"}, {"runs", {{{"text", text}}}}});
      ++i;
    } else {
      blocks.push_back({{"type", "paragraph"}, {"runs", {{{"text", text + "abcde"}}}}});
    }
  }
  auto spec = qm::tools::read_doc_spec(Json{{"filename", "b.pdf"}, {"blocks", blocks}});
  return spec.ok() ? spec->blocks : std::vector<qm::tools::Block>{};
}

struct Times {
  double wall = 0;  // seconds per run
  double cpu = 0;   // this thread's processor seconds per run
};

Times g_docx;
Times g_pdf;

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class F>
Times timed(benchmark::State& state, F&& body) {
  int64_t runs = 0;
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (auto _ : state) {
    body();
    ++runs;
  }
  const double n = static_cast<double>(runs);
  return {std::chrono::duration<double>(Clock::now() - start).count() / n,
          (thread_cpu_seconds() - cpu_start) / n};
}

void ratios(benchmark::State& state, const Times& ours, const Times& base, const char* wall_name,
            const char* cpu_name) {
  state.counters[wall_name] = base.wall > 0 ? ours.wall / base.wall : 0;
  state.counters[cpu_name] = base.cpu > 0 ? ours.cpu / base.cpu : 0;
}

void BM_CreateDocx(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-docx-bench-XXXXXX").string();
  const std::string root = ::mkdtemp(tmpl.data());
  qm::core::ToolContext ctx;
  ctx.scope.root = root;
  const Json args = docx_spec();
  g_docx = timed(state, [&] {
    auto r = qm::tools::build_docx_file(ctx, args, {});
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    std::filesystem::remove(root + "/bench.docx");
    std::filesystem::remove_all(root + "/.quenmoor/cache");
  });
  std::filesystem::remove_all(root);
}

// The parts packed as a libzip archive in memory, as a plain libzip user
// would: each part deflated at level 6 by libzip, one DOS time, Unix
// permissions, the archive read back out of its buffer source. Empty on any
// libzip failure.
std::string libzip_pack(const qm::tools::DocxDocument& document) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_error_fini(&error);
  if (buffer == nullptr) return {};
  zip_source_keep(buffer);  // the archive writes its bytes back into it
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, nullptr);
  if (archive == nullptr) {
    zip_source_free(buffer);
    zip_source_free(buffer);
    return {};
  }
  for (const auto& part : document.parts) {
    zip_source_t* data = zip_source_buffer(archive, part.xml.data(), part.xml.size(), 0);
    const zip_int64_t index =
        data == nullptr ? -1 : zip_file_add(archive, part.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (data != nullptr) zip_source_free(data);
      zip_discard(archive);
      zip_source_free(buffer);
      return {};
    }
    const auto i = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 6);
    zip_file_set_dostime(archive, i, 0, (0 << 9) | (1 << 5) | 1, 0);
    zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    return {};
  }
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      zip_source_open(buffer) == 0) {
    out.resize(static_cast<size_t>(st.size));
    const zip_int64_t n = zip_source_read(buffer, out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return out;
}

void BM_LibzipSameParts(benchmark::State& state) {
  auto spec = qm::tools::read_doc_spec(docx_spec());
  auto document = qm::tools::compose_docx_document(spec->blocks);
  // The baseline must make the same package the tool makes: a Word file the
  // file guard accepts.
  const std::string packed = libzip_pack(*document);
  if (packed.empty() || !qm::fileguard::check_file(qm::fileguard::DocKind::docx, packed).ok()) {
    state.SkipWithError("libzip did not pack the parts into a Word package");
    return;
  }
  const Times base = timed(state, [&] { benchmark::DoNotOptimize(libzip_pack(*document)); });
  ratios(state, g_docx, base, "ratio_to_libzip", "cpu_ratio_to_libzip");
}

void BM_LayoutPdf(benchmark::State& state) {
  const auto blocks = pdf_blocks();
  g_pdf = timed(state, [&] {
    auto r = qm::tools::layout_pdf(blocks);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  });
}

void BM_ZlibContentStreams(benchmark::State& state) {
  auto layout = qm::tools::place_pdf_blocks(pdf_blocks());
  const std::vector<std::string>& streams = layout->pages;
  const Times base = timed(state, [&] {
    for (const std::string& s : streams) {
      uLongf size = compressBound(s.size());
      std::string out(size, '\0');
      compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(s.data()), s.size(), Z_DEFAULT_COMPRESSION);
      benchmark::DoNotOptimize(out);
    }
  });
  ratios(state, g_pdf, base, "ratio_to_zlib", "cpu_ratio_to_zlib");
}

BENCHMARK(BM_CreateDocx)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LibzipSameParts)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LayoutPdf)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibContentStreams)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
