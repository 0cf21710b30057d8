// Throughput and producer cost of the dump writer, against their baselines:
//   BM_FwriteFiveFiles         buffered fwrite of 3840-byte chunks to five
//                              files (the throughput baseline)
//   BM_DumpWriterFivePoints    five producer threads writing the same chunks
//                              to five enabled points, timed until drained
//   BM_Memcpy3840              copying one chunk (the enabled-call baseline)
//   BM_WriteDumpEnabled        one WriteDump on an enabled point; p50/p99 ns
//   BM_ClockGettime            one monotonic clock read (the disabled-call
//                              baseline)
//   BM_WriteDumpDisabled       one WriteDump on a point that is off
// Throughput is reported as bytes per second; compare the two MB/s figures.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/config_center/key_value_storage.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/dump/dump_switch_tool.h"
#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {
namespace {

constexpr size_t kChunk = 3840;
constexpr int kPoints = 5;
constexpr int kChunksPerPoint = 500;
const char* const kPointNames[kPoints] = {
    "audio_raw_capture", "audio_before_dsp_processed", "audio_dsp_processed",
    "audio_remote_tracks", "audio_user_playout_processed"};

// An in-memory global store: the benchmark must not touch the real one.
class NullStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string&, uint32_t) override {}
  void SetUint64(const std::string&, uint64_t) override {}
  void SetString(const std::string&, const std::string&) override {}
  void SetBytes(const std::string&, const PooledByteArray&) override {}
  void Remove(const std::string&) override {}
  void Flush() override {}
  Uint32Result GetUint32(const std::string&) override { return {}; }
  Uint64Result GetUint64(const std::string&) override { return {}; }
  std::optional<std::string> GetString(const std::string&) override {
    return std::nullopt;
  }
  std::optional<PooledByteArray> GetBytes(const std::string&) override {
    return std::nullopt;
  }
  std::vector<std::string> GetAllKeys() override { return {}; }
};

// A sandbox with a switch that turns the five audio points on.
struct Sandbox {
  Sandbox() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/dumpbenchXXXXXX";
    if (!mkdtemp(&pattern[0]))
      abort();
    root = pattern;
    DumpSwitchKeyPair keys;
    if (!GenerateDumpSwitchKeyPair(2048, &keys))
      abort();
    const std::string json = "{\"timestamp\": " +
                             std::to_string(time(nullptr)) +
                             ", \"audio\": true, \"max_storage_kb\": 1048576}";
    std::ofstream(root + "/DEBUG", std::ios::binary)
        << *MakeDumpSwitchFile(json, keys.private_pem);
    DumpWriterSettings settings;
    settings.root_directory = root;
    settings.public_key_pem = keys.public_pem;
    settings.storage = std::make_shared<NullStorage>();
    queue = GetLowPriorityDispatchQueue();
    settings.queue = queue;
    writer = std::make_unique<DumpWriter>(settings);
    for (const char* point : kPointNames) {
      if (!writer->IsEnabled(point))
        abort();
    }
  }
  ~Sandbox() { std::filesystem::remove_all(root); }

  void Drain() {
    base::WaitableEvent done(base::WaitableEvent::ResetPolicy::MANUAL,
                             base::WaitableEvent::InitialState::NOT_SIGNALED);
    queue->PostTask(FROM_HERE,
                    base::BindOnce([](base::WaitableEvent* e) { e->Signal(); },
                                   &done));
    done.Wait();
  }
  void RemoveDumpFiles() {
    std::filesystem::remove_all(root + "/nuvela_debug");
  }

  std::string root;
  std::shared_ptr<DispatchQueue> queue;
  std::unique_ptr<DumpWriter> writer;
};

// The writer's queue outlives the benchmarks, so the sandbox is never
// destroyed; its files still go when the program exits.
Sandbox& GetSandbox() {
  static Sandbox* const sandbox = [] {
    auto* s = new Sandbox;
    std::atexit([] { std::filesystem::remove_all(GetSandbox().root); });
    return s;
  }();
  return *sandbox;
}

const std::string& Chunk() {
  static const std::string* const chunk = new std::string(kChunk, 'd');
  return *chunk;
}

void BM_FwriteFiveFiles(benchmark::State& state) {
  Sandbox& sandbox = GetSandbox();
  const std::string dir = sandbox.root + "/fwrite";
  for (auto _ : state) {
    std::filesystem::create_directories(dir);
    FILE* files[kPoints];
    for (int p = 0; p < kPoints; ++p)
      files[p] = fopen((dir + "/" + std::to_string(p)).c_str(), "wb");
    for (int i = 0; i < kChunksPerPoint; ++i) {
      for (int p = 0; p < kPoints; ++p)
        fwrite(Chunk().data(), 1, kChunk, files[p]);
    }
    for (FILE* file : files)
      fclose(file);
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kPoints * kChunksPerPoint *
                          kChunk);
}
BENCHMARK(BM_FwriteFiveFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DumpWriterFivePoints(benchmark::State& state) {
  Sandbox& sandbox = GetSandbox();
  const uint64_t dropped_before = sandbox.writer->dropped_writes();
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kPoints; ++p) {
      producers.emplace_back([&sandbox, p] {
        for (int i = 0; i < kChunksPerPoint; ++i) {
          sandbox.writer->WriteDump(kPointNames[p], "48000-2.pcm",
                                    Chunk().data(), kChunk, "");
        }
      });
    }
    for (std::thread& producer : producers)
      producer.join();
    sandbox.Drain();
    state.PauseTiming();
    for (const char* point : kPointNames)
      sandbox.writer->CloseDump(point, "");
    sandbox.Drain();
    sandbox.RemoveDumpFiles();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kPoints * kChunksPerPoint *
                          kChunk);
  state.counters["dropped"] =
      static_cast<double>(sandbox.writer->dropped_writes() - dropped_before);
}
BENCHMARK(BM_DumpWriterFivePoints)->UseRealTime()->Unit(benchmark::kMillisecond);

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Times each call of |call| alone and reports its median and 99th
// percentile in ns.
template <typename Call>
void Percentiles(benchmark::State& state, Call call) {
  std::vector<int64_t> samples;
  samples.reserve(1 << 16);
  for (auto _ : state) {
    const int64_t start = NowNs();
    call();
    const int64_t took = NowNs() - start;
    if (samples.size() < (1u << 16))
      samples.push_back(took);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] =
        static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}

void BM_Memcpy3840(benchmark::State& state) {
  std::vector<char> out(kChunk);
  Percentiles(state, [&out] {
    memcpy(out.data(), Chunk().data(), kChunk);
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Memcpy3840);

void BM_WriteDumpEnabled(benchmark::State& state) {
  Sandbox& sandbox = GetSandbox();
  int calls = 0;
  Percentiles(state, [&] {
    sandbox.writer->WriteDump("audio_raw_capture", "48000-2.pcm",
                              Chunk().data(), kChunk, "");
    // Let the writer catch up now and then so the queue stays short.
    if (++calls % 4096 == 0) {
      state.PauseTiming();
      sandbox.Drain();
      state.ResumeTiming();
    }
  });
  sandbox.Drain();
  sandbox.writer->CloseDump("audio_raw_capture", "");
  sandbox.Drain();
  sandbox.RemoveDumpFiles();
}
BENCHMARK(BM_WriteDumpEnabled)->Iterations(50000);

void BM_ClockGettime(benchmark::State& state) {
  Percentiles(state, [] { benchmark::DoNotOptimize(NowNs()); });
}
BENCHMARK(BM_ClockGettime);

void BM_WriteDumpDisabled(benchmark::State& state) {
  Sandbox& sandbox = GetSandbox();
  Percentiles(state, [&] {
    sandbox.writer->WriteDump("asr_send", "16000-1.pcm", Chunk().data(),
                              kChunk, "1");
  });
}
BENCHMARK(BM_WriteDumpDisabled);

}  // namespace
}  // namespace nuvela
