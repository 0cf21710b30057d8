// The data-movement and pooling layers as a network runs them (outputs and
// scratch from pool allocators, as an extractor with its local pools),
// against memcpy of the same bytes (the memory limit):
//   Pooling on 112 x 112 x 64 float32 packed by 4 (SIMDe off arm64): 3x3
//   stride-2 maximum (dedicated kernel) and 2x2 average (general loop),
//   optimised and generic (unpacked input); bytes = the input read.
//   ConcatArm, SliceArm, ReshapeArm, CropArm, PaddingArm on 64 x 64 x 64
//   float32 packed by 4; bytes = the bytes the layer writes.
// Ratios are bytes_per_second of a layer over that of its memcpy row.
#include <string.h>

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/allocator.h"
#include "qvex/layer/arm/concat_arm.h"
#include "qvex/layer/arm/crop_arm.h"
#include "qvex/layer/arm/padding_arm.h"
#include "qvex/layer/arm/pooling_arm.h"
#include "qvex/layer/arm/reshape_arm.h"
#include "qvex/layer/arm/slice_arm.h"
#include "qvex/layer/pooling.h"

namespace qvex {
namespace {

Tensor MakeMap(int w, int h, int c, int pack) {
  Tensor t;
  t.create_3d_packed(w, h, c / pack, 4u * pack, pack, nullptr);
  float* p = t.ptr<float>();
  for (size_t i = 0; i < t.total() * pack; i++)
    p[i] = static_cast<float>((i * 37) % 200) / 20.f - 5.f;
  return t;
}

size_t Bytes(const Tensor& t) {
  return t.total() * t.elemsize;
}

void Memcpy(benchmark::State& state, int side, int c) {
  const Tensor src = MakeMap(side, side, c, 4);
  Tensor dst;
  dst.create_like(src, nullptr);
  for (auto _ : state) {
    memcpy(dst.data, src.data, Bytes(src));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(src)));
}

void BM_MemcpyPoolingInput(benchmark::State& state) {
  Memcpy(state, 112, 64);
}
BENCHMARK(BM_MemcpyPoolingInput);

void BM_MemcpyMap64(benchmark::State& state) {
  Memcpy(state, 64, 64);
}
BENCHMARK(BM_MemcpyMap64);

struct Pools {
  PoolAllocator blob, workspace;
  Option opt;
  Pools() {
    opt.use_packing_layout = true;
    opt.blob_allocator = &blob;
    opt.workspace_allocator = &workspace;
  }
};

// range(0): 0 the 3x3 stride-2 maximum, 1 the 2x2 average; range(1): 1
// optimised on packed input, 0 generic on unpacked input; range(2): the
// border mode (0 full: a 3x3 window at stride 2 over 112 columns borders
// one column and row; 1 explicit with no border: the input is read as is).
void BM_Pooling(benchmark::State& state) {
  const bool max3 = state.range(0) == 0;
  const bool optimised = state.range(1) != 0;
  ParamDict pd;
  pd.set_int(0, max3 ? 0 : 1);
  pd.set_int(1, max3 ? 3 : 2);
  pd.set_int(2, 2);
  pd.set_int(5, static_cast<int>(state.range(2)));
  std::unique_ptr<Pooling> layer(optimised ? new PoolingArm : new Pooling);
  layer->load_param(pd);
  Pools pools;
  if (layer->create_pipeline(pools.opt) != 0)
    state.SkipWithError("create_pipeline failed");
  const Tensor in = MakeMap(112, 112, 64, optimised ? 4 : 1);
  for (auto _ : state) {
    Tensor out;
    if (layer->forward(in, out, pools.opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::DoNotOptimize(out.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(in)));
  state.SetLabel(std::string(max3 ? "max 3x3 s2" : "average 2x2") +
                 (optimised ? " PoolingArm" : " Pooling") +
                 (state.range(2) ? " no border" : " full border"));
}
BENCHMARK(BM_Pooling)
    ->Args({0, 1, 0})->Args({0, 0, 0})->Args({0, 1, 1})->Args({0, 0, 1})
    ->Args({1, 1, 0})->Args({1, 0, 0});

// range(0): 0 ConcatArm, 1 SliceArm, 2 ReshapeArm, 3 CropArm, 4 PaddingArm.
void BM_Move(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Pools pools;
  ParamDict pd;
  std::unique_ptr<Layer> layer;
  std::vector<Tensor> in;
  int outputs = 1;
  const char* name = "";
  if (which == 0) {
    layer.reset(new ConcatArm);
    in = {MakeMap(64, 64, 32, 4), MakeMap(64, 64, 32, 4)};
    name = "ConcatArm 32 + 32 channels";
  } else if (which == 1) {
    layer.reset(new SliceArm);
    Tensor slices;
    slices.create_1d(2, 4u, nullptr);
    slices.ptr<int>()[0] = slices.ptr<int>()[1] = -233;
    pd.set_array(0, slices);
    in = {MakeMap(64, 64, 64, 4)};
    outputs = 2;
    name = "SliceArm 64 -> 32 + 32 channels";
  } else if (which == 2) {
    layer.reset(new ReshapeArm);
    pd.set_int(0, 64);
    pd.set_int(1, 32);
    pd.set_int(2, 128);
    in = {MakeMap(64, 64, 64, 4)};
    name = "ReshapeArm (64, 64, 64) -> (64, 32, 128)";
  } else if (which == 3) {
    layer.reset(new CropArm);
    pd.set_int(0, 1);
    pd.set_int(1, 1);
    pd.set_int(3, 62);
    pd.set_int(4, 62);
    pd.set_int(5, -233);
    in = {MakeMap(64, 64, 64, 4)};
    name = "CropArm one cell off each side";
  } else {
    layer.reset(new PaddingArm);
    for (int id = 0; id < 4; id++)
      pd.set_int(id, 1);
    in = {MakeMap(64, 64, 64, 4)};
    name = "PaddingArm one cell each side";
  }
  layer->load_param(pd);
  if (layer->create_pipeline(pools.opt) != 0)
    state.SkipWithError("create_pipeline failed");
  size_t written = 0;
  for (auto _ : state) {
    std::vector<Tensor> out(outputs);
    const int ret = layer->one_blob_only
                        ? layer->forward(in[0], out[0], pools.opt)
                        : layer->forward(in, out, pools.opt);
    if (ret != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    written = 0;
    for (const Tensor& t : out)
      written += Bytes(t);
    benchmark::DoNotOptimize(out[0].data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
  state.SetLabel(name);
}
BENCHMARK(BM_Move)->DenseRange(0, 4);

}  // namespace
}  // namespace qvex
