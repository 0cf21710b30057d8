// The channel rewrites its whole cache after every queued packet and every
// reply. Cost of one such rewrite with 200 packets of 256 bytes, for the
// memory-mapped file (reset, then 200 appends) and the plain file (clear,
// then 200 appends), each beside the baseline of appending the one packet.
#include <string>

#include "base/files/scoped_temp_dir.h"
#include "benchmark/benchmark.h"
#include "nuvela_base/data_report/https/report_cache_file.h"
#include "nuvela_base/file/multi_process_mmap_file.h"

namespace nuvela {
namespace {

constexpr int kPackets = 200;
const std::string& Packet() {
  static const std::string* packet = new std::string(256, 'p');
  return *packet;
}

void BM_MmapRewrite200(benchmark::State& state) {
  base::ScopedTempDir dir;
  dir.CreateUniqueTempDir();
  MultiProcessSafetyMmapFile file;
  file.Open(dir.GetPath().Append("bench.mmap"),
            base::MemoryMappedFile::kReadWriteExtend, 0);
  for (auto _ : state) {
    file.Reset(kPackets * static_cast<int64_t>(Packet().size() + 4));
    for (int i = 0; i < kPackets; ++i)
      file.Append(Packet().data(), Packet().size());
  }
}
BENCHMARK(BM_MmapRewrite200);

void BM_MmapAppendOne(benchmark::State& state) {
  base::ScopedTempDir dir;
  dir.CreateUniqueTempDir();
  MultiProcessSafetyMmapFile file;
  file.Open(dir.GetPath().Append("bench.mmap"),
            base::MemoryMappedFile::kReadWriteExtend, 0);
  int appended = 0;
  for (auto _ : state) {
    if (++appended == kPackets) {
      state.PauseTiming();
      file.Reset(0);
      appended = 0;
      state.ResumeTiming();
    }
    file.Append(Packet().data(), Packet().size());
  }
}
BENCHMARK(BM_MmapAppendOne);

void BM_PlainRewrite200(benchmark::State& state) {
  base::ScopedTempDir dir;
  dir.CreateUniqueTempDir();
  ReportCacheFile file;
  file.Open(dir.GetPath().Append("bench.cache"));
  for (auto _ : state) {
    file.Clear();
    for (int i = 0; i < kPackets; ++i)
      file.AppendRecord(Packet().data(), Packet().size());
  }
}
BENCHMARK(BM_PlainRewrite200);

void BM_PlainAppendOne(benchmark::State& state) {
  base::ScopedTempDir dir;
  dir.CreateUniqueTempDir();
  ReportCacheFile file;
  file.Open(dir.GetPath().Append("bench.cache"));
  int appended = 0;
  for (auto _ : state) {
    if (++appended == kPackets) {
      state.PauseTiming();
      file.Clear();
      appended = 0;
      state.ResumeTiming();
    }
    file.AppendRecord(Packet().data(), Packet().size());
  }
}
BENCHMARK(BM_PlainAppendOne);

}  // namespace
}  // namespace nuvela
