// Reading a 64 MiB recorded reply of small text deltas: the framing alone
// (frames, both checksums, headers) against zlib's crc32 over the same bytes,
// its floor since every byte is checksummed; and the whole assembly into
// reply items against parsing the frames' JSON payloads alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bedrock/event_stream.h"
#include "bedrock/reply.h"
#include "bench/ratio_reporter.h"
#include "fake_router/event_stream_encoder.h"

namespace {

// Times four passes over one recorded event stream, as two pairs of a measured path and its floor.
// recording() encodes the stream on first use and splits it once into frame payloads, so the JSON
// anchor needs no framing of its own. Framing is fed in kChunk pieces beside a CRC over the same
// pieces; the assembly pulls the bytes through MemoryBody beside a parse of the payloads. main
// prints both ratios once the runs are over.
constexpr size_t kStreamBytes = 64u << 20;
constexpr size_t kChunk = 16 * 1024;  // a typical read from the socket

struct Recording {
  std::string bytes;
  std::vector<std::string> payloads;
};

const Recording& recording() {
  static const Recording r = [] {
    Recording out;
    out.bytes = qm::testing::text_delta_stream(kStreamBytes);
    qm::bedrock::FrameBuffer buffer;
    buffer.push(out.bytes);
    for (;;) {
      auto f = buffer.decode_frame();
      // Any result other than an EventFrame ends the collection, be it the end of the data or a
      // failure.
      if (!std::holds_alternative<qm::bedrock::EventFrame>(f)) break;
      out.payloads.push_back(std::get<qm::bedrock::EventFrame>(f).payload);
    }
    return out;
  }();
  return r;
}

// A body that hands out the recording in socket-sized chunks.
class MemoryBody : public qm::router::BodyReader {
 public:
  // Holds a reference, not a copy, so the string must outlive the reader. The recording is static,
  // so it does.
  explicit MemoryBody(const std::string& bytes) : bytes_(bytes) {}
  qm::router::BodyRead read_until(const qm::CancellationToken&,
                                  std::optional<std::chrono::steady_clock::time_point>) override {
    if (pos_ >= bytes_.size()) return qm::router::BodyEnd{};
    // A body of 20,000 bytes comes out as 16,384, then 3,616, then BodyEnd, which every later call
    // returns as well. The token and the deadline go unused, as nothing here waits.
    const size_t n = std::min(kChunk, bytes_.size() - pos_);
    std::string chunk = bytes_.substr(pos_, n);
    pos_ += n;
    return chunk;
  }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

void BM_Crc32Anchor(benchmark::State& state) {
  const std::string& bytes = recording().bytes;
  for (auto _ : state) {
    uLong crc = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
      const size_t n = std::min(kChunk, bytes.size() - pos);
      // The running value is passed back in, so the result equals one CRC over the whole stream.
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data() + pos), n);
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Framing(benchmark::State& state) {
  const std::string& bytes = recording().bytes;
  for (auto _ : state) {
    qm::bedrock::FrameBuffer buffer;
    qm::bedrock::EventFrame frame;
    size_t frames = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
      // A push may complete several frames or end in the middle of one, so the inner loop drains
      // what is complete before the next chunk goes in. substr shortens the last piece by itself.
      buffer.push(std::string_view(bytes).substr(pos, kChunk));
      while (std::holds_alternative<bool>(buffer.decode_into(frame))) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_JsonPayloadsAnchor(benchmark::State& state) {
  const auto& payloads = recording().payloads;
  for (auto _ : state) {
    size_t members = 0;
    for (const auto& p : payloads) members += qm::Json::parse(p).size();
    benchmark::DoNotOptimize(members);
  }
  // Counts the whole stream and not just the payloads, so that the rate has the same basis as the
  // assembly's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording().bytes.size()));
}

void BM_Assembly(benchmark::State& state) {
  const std::string& bytes = recording().bytes;
  for (auto _ : state) {
    qm::bedrock::ReplyReader reader(std::make_unique<MemoryBody>(bytes), std::chrono::seconds(300),
                                    std::nullopt);
    size_t items = 0;
    while (std::holds_alternative<qm::bedrock::ReplyItem>(reader.next({}))) ++items;
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_Crc32Anchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Framing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonPayloadsAnchor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assembly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qm::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_Framing", "BM_Crc32Anchor", 2.0);
  reporter.print_ratio("BM_Assembly", "BM_JsonPayloadsAnchor", 1.5);
  return 0;
}
