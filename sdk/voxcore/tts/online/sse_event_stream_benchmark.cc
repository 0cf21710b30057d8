// Event-stream parsing throughput against a plain line split, in the same
// run: 64 MiB of audio events (about 8 KiB of base64 each, CR LF line
// ends) handed over in 16 KiB blocks, as libcurl hands a body over.
// BM_FeedEventStream runs SseEventStreamParser::FeedEventStream and counts
// the events; BM_MemchrLineSplit finds the same line ends with memchr and
// counts the empty lines. Both report bytes per second; the parser's
// figure over the split's is the ratio.
#include <string.h>

#include <string>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/tts/online/sse_event_stream_parser.h"

namespace nuvela {
namespace voxcore {
namespace tts {
namespace {

constexpr size_t kStreamBytes = 64 << 20;
constexpr size_t kBlockBytes = 16 << 10;

const std::string& Stream() {
  static const std::string* stream = [] {
    // One info line per event would measure the log, not the parser.
    base::SetMinLogLevel(base::LOG_WARNING);
    SetLogLevel(kWarning);
    auto* text = new std::string;
    text->reserve(kStreamBytes + 16384);
    std::string audio(8192, 'A');
    for (size_t i = 0; i < audio.size(); ++i)
      audio[i] =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
              [(i * 7 + i / 64) % 64];
    for (int seq = 0; text->size() < kStreamBytes; ++seq) {
      *text += "event: audio\r\ndata: {\"Type\":\"audio\",\"Seq\":" +
               std::to_string(seq) +
               ",\"IsEnd\":false,\"ChunkId\":\"c\",\"Audio\":\"" + audio +
               "\"}\r\n\r\n";
    }
    return text;
  }();
  return *stream;
}

void BM_FeedEventStream(benchmark::State& state) {
  const std::string& stream = Stream();
  size_t events = 0;
  size_t data_bytes = 0;
  SseEventStreamParser parser([&](const SseEvent& event) {
    ++events;
    data_bytes += event.data.size();
  });
  for (auto _ : state) {
    parser.Reset();
    events = 0;
    for (size_t offset = 0; offset < stream.size(); offset += kBlockBytes) {
      const size_t n = std::min(kBlockBytes, stream.size() - offset);
      if (!parser.FeedEventStream(stream.data() + offset, n)) {
        state.SkipWithError("parse failed");
        return;
      }
    }
    parser.Finish();
    benchmark::DoNotOptimize(data_bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) *
                          state.iterations());
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_FeedEventStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemchrLineSplit(benchmark::State& state) {
  const std::string& stream = Stream();
  size_t empty_lines = 0;
  for (auto _ : state) {
    empty_lines = 0;
    size_t line_length = 0;
    for (size_t offset = 0; offset < stream.size(); offset += kBlockBytes) {
      const char* p = stream.data() + offset;
      const char* const end = p + std::min(kBlockBytes, stream.size() - offset);
      while (p < end) {
        const char* lf = static_cast<const char*>(
            memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!lf) {
          line_length += static_cast<size_t>(end - p);
          break;
        }
        line_length += static_cast<size_t>(lf - p);
        // "\r" alone before the LF: an empty line.
        empty_lines += line_length <= 1;
        line_length = 0;
        p = lf + 1;
      }
    }
    benchmark::DoNotOptimize(empty_lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(stream.size()) *
                          state.iterations());
  state.counters["events"] = static_cast<double>(empty_lines);
}
BENCHMARK(BM_MemchrLineSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tts
}  // namespace voxcore
}  // namespace nuvela
