// The DOM index built from the text of a whole-document reply of 200,000
// nodes, against a bare SAX pass of the JSON reader over the same text:
// what laying the nodes out and keying them costs beyond reading the reply.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "bench/ratio_reporter.h"
#include "browser/dom.h"

namespace {

// Compares DomIndex::build with a parse that keeps nothing, over one synthetic document reply made
// on first use. recorded_reply() writes the reply as text, nested as document, body, lists, items
// and text nodes, with a running counter that gives the ids and also decides when to stop. NoOpSax
// accepts the events and drops them, so the bare pass is the floor that main divides the build's
// time by.
constexpr int kNodes = 200'000;

// A reply in the browser's own shape: sections of list items, each an
// element with attributes and a text node.
std::string recorded_reply() {
  int next = 1;
  auto ids = [&] {
    const int id = next++;
    return "\"nodeId\":" + std::to_string(id + 100000) + ",\"backendNodeId\":" + std::to_string(id);
  };
  std::string text = "{\"root\":{" + ids() +
                     ",\"nodeType\":9,\"nodeName\":\"#document\",\"localName\":\"\","
                     "\"nodeValue\":\"\",\"childNodeCount\":1,\"children\":[";
  text += "{" + ids() +
          ",\"nodeType\":1,\"nodeName\":\"BODY\",\"localName\":\"body\",\"nodeValue\":\"\","
          "\"children\":[";
  bool first_section = true;
  // The document and the body take ids 1 and 2, and a full list takes 101: itself and 50 items of
  // two nodes. After 1,980 lists the counter stands at 199,983; the last list stops at 8 items,
  // when it reaches 200,000, so the ids run from 1 to 199,999.
  while (next < kNodes) {
    if (!first_section) text += ",";
    first_section = false;
    text += "{" + ids() +
            ",\"nodeType\":1,\"nodeName\":\"UL\",\"localName\":\"ul\",\"nodeValue\":\"\","
            "\"children\":[";
    for (int i = 0; i < 50 && next < kNodes; ++i) {
      if (i > 0) text += ",";
      // The two ids() calls sit in one expression whose operands may be evaluated in either order:
      // the item and its text node get different ids, but which is lower isn't fixed. The
      // attributes come after the children, so a reader meets an element's subtree first.
      text += "{" + ids() +
              ",\"nodeType\":1,\"nodeName\":\"LI\",\"localName\":\"li\",\"nodeValue\":\"\","
              "\"childNodeCount\":1,\"children\":[{" +
              ids() +
              ",\"nodeType\":3,\"nodeName\":\"#text\",\"localName\":\"\",\"nodeValue\":\"Item "
              "number " +
              std::to_string(i) + "\"}],\"attributes\":[\"class\",\"item\",\"data-n\",\"" +
              std::to_string(i) + "\"]}";
    }
    text += "],\"attributes\":[\"class\",\"list\"]}";
  }
  text +=
      "],\"attributes\":[]}],\"documentURL\":\"https://shop.example.com/\","
      "\"baseURL\":\"https://shop.example.com/\",\"xmlVersion\":\"\"}}";
  return text;
}

const std::string& reply() {
  static const std::string text = recorded_reply();
  return text;
}

// Isn't derived from json_sax: the parser finds these methods by name and signature, so the
// signatures must stay as the library expects. Returning true goes on with the parse; parse_error
// returns false and ends it.
struct NoOpSax {
  using Sax = nlohmann::json_sax<qm::Json>;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Sax::number_integer_t) { return true; }
  bool number_unsigned(Sax::number_unsigned_t) { return true; }
  bool number_float(Sax::number_float_t, const Sax::string_t&) { return true; }
  bool string(Sax::string_t&) { return true; }
  bool binary(Sax::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool key(Sax::string_t&) { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

void BM_BareSaxPass(benchmark::State& state) {
  for (auto _ : state) {
    NoOpSax sax;
    const bool ok = qm::Json::sax_parse(reply().begin(), reply().end(), &sax);
    benchmark::DoNotOptimize(ok);
  }
}

void BM_DomIndexBuild(benchmark::State& state) {
  size_t nodes = 0;
  for (auto _ : state) {
    auto index = qm::browser::DomIndex::build(reply());
    nodes = index.nodes().size();
    benchmark::DoNotOptimize(index);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}

BENCHMARK(BM_BareSaxPass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DomIndexBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A build of 30 ms over a pass of 20 ms prints 1.50x. The names carry the /real_time that
  // UseRealTime adds.
  if (const auto ratio =
          reporter.time_ratio("BM_DomIndexBuild/real_time", "BM_BareSaxPass/real_time"))
    std::printf("DomIndex::build / bare SAX pass = %.2fx (aim: 1.5x or less)\n", *ratio);
  return 0;
}
