// Cost of a configuration lookup with 1 and 8 reader threads:
//   BM_GetConfigIntCached      a persisted value, served from the cache
//   BM_GetConfigIntMissing     an unknown key, answered by the missing record
//   BM_StorageGetUint64        the baseline: the same value read from the
//                              user-defaults storage, as every lookup would
//                              without the cache
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "benchmark/benchmark.h"
#include "nuvela_base/config_center/config_center.h"
#include "platform/foundation/ns_path_utilities.h"

namespace nuvela {
namespace {

constexpr char kCachedKey[] = "bench.cached";

// A sandbox for the process-wide centre, with one persisted value that was
// looked up once (and is therefore cached).
struct Setup {
  Setup() {
    std::string pattern =
        std::filesystem::temp_directory_path().string() + "/benchXXXXXX";
    if (!mkdtemp(&pattern[0]))
      abort();
    root = pattern;
    NuvelaSetSandboxRoot(root.c_str());
    CreatePersistStorage(0)->SetUint64(kCachedKey, 42);
    if (GetConfigInt(kCachedKey, 0) != 42)
      abort();
  }
  ~Setup() { std::filesystem::remove_all(root); }
  std::string root;
};

Setup& EnsureSetup() {
  static Setup* const setup = new Setup;
  return *setup;
}

void BM_GetConfigIntCached(benchmark::State& state) {
  EnsureSetup();
  for (auto _ : state)
    benchmark::DoNotOptimize(GetConfigInt(kCachedKey, 0));
}
BENCHMARK(BM_GetConfigIntCached)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetConfigIntMissing(benchmark::State& state) {
  EnsureSetup();
  for (auto _ : state)
    benchmark::DoNotOptimize(GetConfigInt("bench.missing", -1));
}
BENCHMARK(BM_GetConfigIntMissing)->Threads(1)->Threads(8)->UseRealTime();

void BM_StorageGetUint64(benchmark::State& state) {
  EnsureSetup();
  static const std::shared_ptr<KeyValueStorage> storage =
      CreatePersistStorage(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(storage->GetUint64(kCachedKey));
}
BENCHMARK(BM_StorageGetUint64)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace nuvela
