// PooledAllocate and its free function on a typed thread (the pools' thread
// caches) against malloc and free, for a few request sizes, in one run. Each
// iteration allocates a burst of blocks, touches each, and frees them all, so
// both sides keep several blocks live at once as byte buffers do.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include "base/threading/thread_type_tag.h"
#include "nuvela_base/core/pooled_memory.h"

namespace nuvela {
namespace {

constexpr int kBurst = 32;

void BM_PooledAllocateFree(benchmark::State& state) {
  base::SetCurrentThreadTypeTag(0);  // the pools serve typed threads only
  const size_t size = static_cast<size_t>(state.range(0));
  PooledBlock blocks[kBurst];
  for (auto _ : state) {
    for (PooledBlock& block : blocks) {
      block = PooledAllocate(size);
      static_cast<char*>(block.data)[0] = 1;
    }
    for (PooledBlock& block : blocks)
      block.free(block.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_MallocFree(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  void* blocks[kBurst];
  for (auto _ : state) {
    for (void*& block : blocks) {
      block = malloc(size);
      static_cast<char*>(block)[0] = 1;
    }
    for (void* block : blocks)
      free(block);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

BENCHMARK(BM_PooledAllocateFree)->Arg(640)->Arg(3840)->Arg(65536)->Arg(400000);
BENCHMARK(BM_MallocFree)->Arg(640)->Arg(3840)->Arg(65536)->Arg(400000);

}  // namespace
}  // namespace nuvela
