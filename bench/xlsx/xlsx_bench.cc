// The workbook module against the work it cannot avoid, on a workbook of
// 200,000 rows that is nearly 20 MiB: read_xlsx's overview against libzip
// inflating the sheet parts alone ("ratio_to_inflate", aim 3x), and the
// normalisation against libzip recompressing every entry
// ("ratio_to_recompress", aim 1.3x). And the peak memory of reading a
// sheet with cells at A1 and XFD1048576 against an empty workbook
// ("peak_ratio", aim 1.5x): grids are sparse. And inspect_workbook on the
// same package against zlib inflating every entry once
// ("ratio_to_zlib", aim 4x). And a 200-row window of a 50,000-row sheet
// through read_xlsx against a window of a 200-row sheet
// ("ratio_to_small_sheet", aim 2x): paging costs the rows it shows, the
// sheet being read once. And the same window of a 50,000-row sheet of 25
// columns, 1.25 million cells, past what a workbook keeps whole, against
// one of a sheet of 10 columns, which is kept whole, for each cell shown
// ("ratio_to_10_columns", aim 2x): a window of a sheet kept as its rows
// walks those rows alone, and a window of 25 columns shows 2.5 times the
// cells, so that the time of a window alone would stand at 2.5 times when
// walking cost nothing.
#include <benchmark/benchmark.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "hand_built.h"
#include "tools/text.h"
#include "xlsx/inspect.h"
#include "xlsx/normalise.h"
#include "xlsx/read_tool.h"
#include "zip/zip_archive.h"

// Every allocation of the program is counted, to find the peak of one read.
namespace {
std::atomic<size_t> g_live{0}, g_peak{0};
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size + 16);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<size_t*>(p) = size;
  const size_t live = g_live.fetch_add(size) + size;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*reinterpret_cast<size_t*>(base));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

// The process's CPU time, not the wall clock: the benchmarks run on shared
// machines, where the wall clock mostly measures the other processes.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
using qm::xlsx::testing::HandBook;

// Rows of a number, a date, and two texts of letters no compressor can
// shorten much, so that 200,000 rows come near 20 MiB while staying well
// inside the 100 MiB the package may expand to.
const std::string& big_workbook() {
  static const std::string bytes = [] {
    std::mt19937_64 rng(7);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto noise = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % 64]);
      return s;
    };
    std::string data;
    data.reserve(100'000'000);
    for (int r = 1; r <= 200'000; ++r) {
      const std::string n = std::to_string(r);
      data += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(rng() % 100000000) +
              "." + std::to_string(rng() % 1000) + "</v></c><c r=\"B" + n + "\" s=\"1\"><v>" +
              std::to_string(40000 + rng() % 10000) + "</v></c><c r=\"C" + n +
              "\" t=\"inlineStr\"><is><t>" + noise(45) + "</t></is></c><c r=\"D" + n +
              "\" t=\"inlineStr\"><is><t>" + noise(45) + "</t></is></c></row>";
    }
    HandBook book;
    book.styles = qm::xlsx::testing::styles_with({}, {0, 14});
    book.sheets = {{"Data", data}};
    return book.zip();
  }();
  return bytes;
}

template <class F>
double timed(benchmark::State& state, F&& body) {
  int64_t runs = 0;
  const double start = cpu_seconds();
  for (auto _ : state) {
    body();
    ++runs;
  }
  return (cpu_seconds() - start) / static_cast<double>(runs);
}

double g_overview = 0, g_normalise = 0, g_inspect = 0;

void BM_ReadXlsxOverview(benchmark::State& state) {
  const std::string& bytes = big_workbook();
  state.counters["package_mib"] = static_cast<double>(bytes.size()) / 1048576.0;
  g_overview = timed(state, [&] {
    auto text = qm::xlsx::workbook_text(bytes, qm::Json{{"sheet", nullptr}});
    if (!text) state.SkipWithError(text.error().full_text().c_str());
    benchmark::DoNotOptimize(text);
  });
}

// libzip itself, not our reader: the anchor stays put when our reader
// gets faster, as the overview reads through that reader.
void BM_InflateSheetPartsAlone(benchmark::State& state) {
  const std::string& bytes = big_workbook();
  const double base = timed(state, [&] {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
      if (source) zip_source_free(source);
      state.SkipWithError("libzip could not open the workbook");
      return;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
      if (!name || std::string_view(name).rfind("xl/worksheets/", 0) != 0) continue;
      zip_stat_t stat;
      zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
      if (!file || zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
        state.SkipWithError("libzip could not read a sheet");
        break;
      }
      // Room as a reader would take it, not cleared first.
      auto content = std::make_unique_for_overwrite<char[]>(stat.size);
      const zip_int64_t got = zip_fread(file, content.get(), stat.size);
      zip_fclose(file);
      if (got != static_cast<zip_int64_t>(stat.size)) state.SkipWithError("a sheet fell short");
      benchmark::DoNotOptimize(content.get());
    }
    zip_discard(archive);
    zip_error_fini(&error);
  });
  state.counters["ratio_to_inflate"] = base > 0 ? g_overview / base : 0;
}

void BM_NormaliseCoreDates(benchmark::State& state) {
  const std::string& bytes = big_workbook();
  g_normalise = timed(state, [&] {
    auto out = qm::xlsx::normalise_core_dates(bytes);
    if (!out) state.SkipWithError(out.error().full_text().c_str());
    benchmark::DoNotOptimize(out);
  });
}

void BM_RecompressEveryEntry(benchmark::State& state) {
  const std::string& bytes = big_workbook();
  const double base = timed(state, [&] {
    auto reader = qm::zip::ZipReader::open(bytes, false);
    std::vector<std::string> contents;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source);
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    contents.reserve((*reader)->count());
    for (uint64_t i = 0; i < (*reader)->count(); ++i) {
      auto info = (*reader)->entry(i);
      contents.push_back(*(*reader)->read(i, info->size + 1));
      const zip_int64_t index = zip_file_add(
          archive, info->name.c_str(),
          zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0), 0);
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6);
    }
    zip_close(archive);
    zip_source_free(source);
    zip_error_fini(&error);
  });
  state.counters["ratio_to_recompress"] = base > 0 ? g_normalise / base : 0;
}

size_t peak_of_reading(const std::string& bytes) {
  g_peak.store(g_live.load());
  const size_t before = g_live.load();
  {
    auto book = qm::xlsx::Workbook::open(bytes);
    auto grids = book->read_sheet(0);
    benchmark::DoNotOptimize(grids);
  }
  return g_peak.load() - before;
}

void BM_PeakMemoryFarCorners(benchmark::State& state) {
  HandBook far, empty;
  far.sheets = {{"Far",
                 "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                 "<row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row>"}};
  empty.sheets = {{"Far", ""}};
  const std::string far_bytes = far.zip(), empty_bytes = empty.zip();
  size_t far_peak = 0, empty_peak = 0;
  for (auto _ : state) {
    far_peak = peak_of_reading(far_bytes);
    empty_peak = peak_of_reading(empty_bytes);
  }
  state.counters["far_peak_bytes"] = static_cast<double>(far_peak);
  state.counters["empty_peak_bytes"] = static_cast<double>(empty_peak);
  state.counters["peak_ratio"] =
      empty_peak > 0 ? static_cast<double>(far_peak) / static_cast<double>(empty_peak) : 0;
}

void BM_InspectWorkbook(benchmark::State& state) {
  const std::string& bytes = big_workbook();
  g_inspect = timed(state, [&] {
    auto out = qm::xlsx::inspect_workbook(bytes);
    if (!out) state.SkipWithError(out.error().full_text().c_str());
    benchmark::DoNotOptimize(out);
  });
}

void BM_ZlibInflateEveryEntry(benchmark::State& state) {
  const std::string& bytes = big_workbook();
  auto zip = qm::zip::ZipReader::open(bytes, false);
  std::vector<std::pair<std::string, uint64_t>> raw;  // deflated data and its size inflated
  for (uint64_t i = 0; i < (*zip)->count(); ++i) {
    auto info = (*zip)->entry(i);
    raw.emplace_back(*(*zip)->read_compressed(i, info->compressed_size + 1), info->size);
  }
  const double base = timed(state, [&] {
    for (const auto& [data, size] : raw) {
      std::string out(size, '\0');
      z_stream z{};
      inflateInit2(&z, -15);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      inflate(&z, Z_FINISH);
      inflateEnd(&z);
      benchmark::DoNotOptimize(out);
    }
  });
  state.counters["ratio_to_zlib"] = base > 0 ? g_inspect / base : 0;
}

// A sheet of `rows` rows of `columns` cells (a number, a date, three
// texts, then numbers), as a file in a folder of its own, and the context
// of a call there.
struct SheetOnDisk {
  std::string folder;
  qm::tools::ToolContext ctx;
};
SheetOnDisk sheet_on_disk(int rows, int columns = 5) {
  std::string data;
  std::vector<std::string> labels;
  for (int c = 0; c < columns; ++c) labels.push_back(qm::tools::column_label(c));
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + std::to_string(r * 7 % 1000) +
            ".25</v></c><c r=\"B" + n + "\" s=\"1\"><v>" + std::to_string(40000 + r % 5000) +
            "</v></c><c r=\"C" + n + "\" t=\"inlineStr\"><is><t>North " + n +
            "</t></is></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>Invoice " + n +
            "</t></is></c><c r=\"E" + n + "\" t=\"inlineStr\"><is><t>paid</t></is></c>";
    for (int c = 5; c < columns; ++c)
      data += "<c r=\"" + labels[static_cast<size_t>(c)] + n + "\"><v>" +
              std::to_string((r * 31 + c * 7) % 10000) + ".5</v></c>";
    data += "</row>";
  }
  HandBook book;
  book.styles = qm::xlsx::testing::styles_with({}, {0, 14});
  book.sheets = {{"Data", data}};
  char folder[] = "/tmp/xlsx_bench_XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  SheetOnDisk out{folder, {}};
  std::ofstream(out.folder + "/book.xlsx", std::ios::binary) << book.zip();
  out.ctx.scope.root = out.folder;
  return out;
}

// One window of 200 rows after another, paging through the whole sheet and
// round again, each through read_xlsx's own body (the file's check, the
// workbook kept as one read_xlsx tool keeps it, the table); the first call, which reads the
// workbook and walks the sheet, is timed apart.
double page_through(benchmark::State& state, int rows, int columns = 5) {
  SheetOnDisk sheet = sheet_on_disk(rows, columns);
  qm::xlsx::BookKeeper keeper;  // as the read_xlsx tool of one turn keeps it
  auto window = [&](int64_t start) {
    auto r = qm::xlsx::read_workbook(
        sheet.ctx,
        qm::Json{
            {"path", "book.xlsx"}, {"sheet", "Data"}, {"start_row", start}, {"row_count", 200}},
        &keeper);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  };
  const double first_start = cpu_seconds();
  window(1);
  state.counters["first_call_ms"] = (cpu_seconds() - first_start) * 1000;
  int64_t start = 1;
  const double each = timed(state, [&] {
    window(start);
    start = start + 200 > rows ? 1 : start + 200;
  });
  state.counters["window_ms"] = each * 1000;
  std::filesystem::remove_all(sheet.folder);
  return each;
}

double g_small_window = 0;

void BM_ReadXlsxWindowOf200Rows(benchmark::State& state) {
  g_small_window = page_through(state, 200);
}

void BM_ReadXlsxWindowOf50000Rows(benchmark::State& state) {
  const double each = page_through(state, 50'000);
  state.counters["ratio_to_small_sheet"] = g_small_window > 0 ? each / g_small_window : 0;
}

double g_ten_columns = 0;

void BM_ReadXlsxWindowOf50000RowsOf10Columns(benchmark::State& state) {
  g_ten_columns = page_through(state, 50'000, 10);
}

void BM_ReadXlsxWindowOf50000RowsOf25Columns(benchmark::State& state) {
  const double each = page_through(state, 50'000, 25);
  state.counters["window_ratio_to_10_columns"] = g_ten_columns > 0 ? each / g_ten_columns : 0;
  // For each cell shown: 25 columns of a window against 10.
  state.counters["ratio_to_10_columns"] =
      g_ten_columns > 0 ? (each / 25) / (g_ten_columns / 10) : 0;
}

BENCHMARK(BM_ReadXlsxOverview)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadXlsxWindowOf200Rows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadXlsxWindowOf50000Rows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadXlsxWindowOf50000RowsOf10Columns)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReadXlsxWindowOf50000RowsOf25Columns)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_InflateSheetPartsAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NormaliseCoreDates)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RecompressEveryEntry)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PeakMemoryFarCorners)->Iterations(3);
BENCHMARK(BM_InspectWorkbook)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ZlibInflateEveryEntry)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
