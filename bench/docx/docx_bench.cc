// The Word engine against its anchors, each pair in the same run: parsing a
// 10 MiB word/document.xml against pugixml parsing the same text, and 100
// tracked replacements in a package of about 15 MiB (12 MiB of it
// pictures, 5 MiB of document text) against
// inflating every entry of that package once. Counters report our time
// over the anchor's.
#include <benchmark/benchmark.h>
#include <zip.h>

#include <chrono>
#include <pugixml.hpp>
#include <random>
#include <string>

#include "docx/edit.h"
#include "docx/parse.h"
#include "docx_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string prose(std::mt19937& rng, size_t words) {
  static const char* kWords[] = {"the", "quarterly", "report", "shows", "revenue", "growth", "in", "all",
                                 "regions", "and", "a", "steady", "margin", "over", "last", "year"};
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % 16];
  }
  return s;
}

// Paragraphs of formatted runs with some tracked changes, about `bytes` long.
std::string body(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  int n = 0;
  while (out.size() < bytes) {
    ++n;
    out += "<w:p w14:paraId=\"" + std::to_string(n) + "\"><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr>";
    out += "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Clause " + std::to_string(n) + ": </w:t></w:r>";
    out += "<w:r><w:t xml:space=\"preserve\">" + prose(rng, 30) + " </w:t></w:r>";
    if (n % 7 == 0) {
      out += "<w:ins w:id=\"" + std::to_string(n) + "\" w:author=\"Ann\" w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>" +
             prose(rng, 4) + "</w:t></w:r></w:ins>";
    }
    out += "<w:r><w:t xml:space=\"preserve\">marker" + std::to_string(n) + " ends here.</w:t></w:r></w:p>";
  }
  return out;
}

void BM_ParseAgainstPugixml(benchmark::State& state) {
  const std::string xml = qm::docx::testing::document_xml(body(10 << 20, 1));
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto parsed = qm::docx::parse_document(xml);
    ours += seconds_since(start);
    if (!parsed.ok()) state.SkipWithError(parsed.error().full_text().c_str());
    benchmark::DoNotOptimize(parsed);
    start = Clock::now();
    pugi::xml_document dom;
    auto loaded = dom.load_buffer(xml.data(), xml.size());
    anchor += seconds_since(start);
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["parse_ratio"] = ours / anchor;
}
BENCHMARK(BM_ParseAgainstPugixml)->Iterations(5)->Unit(benchmark::kMillisecond);

size_t inflate_every_entry(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
  size_t total = 0;
  std::string buffer(1 << 16, '\0');
  zip_int64_t n = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_int64_t got;
    while ((got = zip_fread(f, buffer.data(), buffer.size())) > 0) total += static_cast<size_t>(got);
    zip_fclose(f);
  }
  zip_discard(archive);
  return total;
}

void BM_ApplyOperationsAgainstInflate(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, std::string>> parts;
  // Pictures as uncompressed bitmaps store them: noisy pixels that deflate
  // somewhat, so the package holds about 12 MiB of deflated pictures.
  for (int i = 0; i < 12; ++i) {
    std::string picture(3 << 19, '\0');
    for (size_t k = 0; k < picture.size(); ++k) picture[k] = static_cast<char>((k / 3) % 64 + (rng() % 24));
    parts.emplace_back("word/media/image" + std::to_string(i) + ".bmp", std::move(picture));
  }
  const std::string package = qm::docx::testing::package_with(body(5 << 20, 2), std::move(parts));
  std::vector<qm::docx::EditOperation> ops;
  for (int i = 0; i < 100; ++i) {
    const int p = 1 + i * 90;
    ops.push_back(qm::docx::Replacement{"p" + std::to_string(p), "marker" + std::to_string(p) + " ends",
                                        "marker" + std::to_string(p) + " finishes"});
  }
  const qm::docx::EditContext context{"Bench", std::chrono::system_clock::now()};
  double ours = 0, anchor = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = qm::docx::apply_operations(package, ops, context);
    ours += seconds_since(start);
    if (!result.ok()) state.SkipWithError(result.error().full_text().c_str());
    benchmark::DoNotOptimize(result);
    start = Clock::now();
    benchmark::DoNotOptimize(inflate_every_entry(package));
    anchor += seconds_since(start);
  }
  state.counters["package_MiB"] = static_cast<double>(package.size()) / (1 << 20);
  state.counters["edit_ratio"] = ours / anchor;
}
BENCHMARK(BM_ApplyOperationsAgainstInflate)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
