// ParseJson and WriteJson against nlohmann::json on a ~100 KB document shaped
// like a stream of speech-recognition replies: objects with "text",
// "slice_type", "start_time", "end_time" and a "word_list" of word objects,
// mixing integers, doubles, ASCII and CJK text and a few escapes.

#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/logging.h"

namespace base {
namespace {

constexpr size_t kTargetBytes = 100 * 1024;

std::string MakeRecognitionReplies() {
  static const char* const kWords[] = {
      "hello",
      "world",
      "speech",
      "audio",
      "the",
      "\xE4\xBD\xA0\xE5\xA5\xBD",  // 你好
      "\xE4\xB8\x96\xE7\x95\x8C",  // 世界
      "\xE8\xAF\xAD\xE9\x9F\xB3",  // 语音
      "caf\xC3\xA9",
      "\\\"quoted\\\"",
      "tab\\tbed",
      "\\u00e9t\\u00e9",
  };
  // A fixed seed repeats the same random numbers on each run, which keeps the timings comparable.
  std::mt19937 random(2024);
  std::string json = "{\"code\":0,\"message\":\"success\",\"replies\":[";
  int64_t clock_ms = 0;
  // The size is tested before each reply, so the document ends a little above the target with its
  // last object whole.
  for (int reply = 0; json.size() < kTargetBytes; ++reply) {
    if (reply)
      json += ',';
    const int word_count = 3 + static_cast<int>(random() % 10);
    // Each word goes both into |text|, joined by spaces, and into |words|, the array with timings,
    // so the two agree.
    std::string text;
    std::string words = "[";
    const int64_t reply_start = clock_ms;
    for (int w = 0; w < word_count; ++w) {
      const char* word = kWords[random() % std::size(kWords)];
      const int64_t start = clock_ms;
      // A word lasts 120 to 519 ms and starts where the previous one ended, across replies too.
      clock_ms += 120 + static_cast<int64_t>(random() % 400);
      char buffer[256];
      snprintf(buffer, sizeof(buffer),
               "%s{\"word\":\"%s\",\"start_time\":%lld,\"end_time\":%lld,"
               "\"confidence\":%.4f,\"stable\":%s}",
               w ? "," : "", word, static_cast<long long>(start),
               static_cast<long long>(clock_ms),
               0.5 + static_cast<double>(random() % 5000) / 10000.0,
               random() % 2 ? "true" : "false");
      words += buffer;
      if (w)
        text += ' ';
      text += word;
    }
    words += ']';
    char header[128];
    // Formatted after the loop because end_time is known only once the words have moved the clock.
    snprintf(header, sizeof(header),
             "{\"index\":%d,\"slice_type\":%u,\"start_time\":%lld,"
             "\"end_time\":%lld,",
             reply, static_cast<unsigned>(random() % 3),
             static_cast<long long>(reply_start),
             static_cast<long long>(clock_ms));
    json += header;
    json += "\"text\":\"" + text + "\",\"word_list\":" + words + "}";
  }
  json += "]}";
  return json;
}

const std::string& Document() {
  // Built on first use and never freed; the benchmarks share it, so their byte counts refer to the
  // same text.
  static const std::string* const document =
      new std::string(MakeRecognitionReplies());
  return *document;
}

void BM_ParseJson(benchmark::State& state) {
  // Fetched before the loop, so building the document is not timed.
  const std::string& text = Document();
  for (auto _ : state) {
    std::optional<Value> value =
        ParseJson(text.data(), text.size(), 0, kJsonMaxDepth);
    CHECK(value);
    // Keeps the compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(value);
  }
  // Total bytes parsed, from which the library derives bytes per second.
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJson);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    // parse() throws on malformed text, so a failure cannot pass for a fast run.
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

// Throughput of the writers is counted in input-document bytes so the figures
// compare with the parsers'; each writer's own output size is reported.
void BM_WriteJson(benchmark::State& state) {
  const std::string& text = Document();
  // Parsed once outside the loop, so that only writing is timed.
  std::optional<Value> value =
      ParseJson(text.data(), text.size(), 0, kJsonMaxDepth);
  CHECK(value);
  std::string json;
  for (auto _ : state) {
    CHECK(WriteJson(*value, &json, kJsonMaxDepth));
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
  // |json| holds the last iteration's output.
  state.counters["output_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_WriteJson);

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& text = Document();
  const nlohmann::json value = nlohmann::json::parse(text);
  std::string json;
  for (auto _ : state) {
    // dump() returns a new string each time, while WriteJson is handed the same |json| in every
    // iteration.
    json = value.dump();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["output_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_NlohmannDump);

}  // namespace
}  // namespace base
