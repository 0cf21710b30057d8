// The element-wise layers at the pace a network calls them.
//
// BinaryOp add of two 64 x 64 x 64 single-precision tensors (the optimised
// class on tensors packed by 4, the generic one unpacked) and the
// per-channel broadcast form, against memcpy moving the same bytes (the
// memory limit): "bytes_per_second" counts two reads and one write per
// value, memcpy its read and write of 1.5 tensors. UnaryOp exp, log, tanh
// and sin over 1 M floats against glibc's expf, logf, tanhf and sinf loops
// ("items_per_second"). Outputs come from a pool allocator as in a net.
// BM_VectorOpsFloor is the machine's rate of independent four-lane
// multiplies and adds: an approximation's fixed operations per vector over
// that rate is the least time any schedule of them takes.
#include <math.h>
#include <string.h>

#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/layer/arm/binary_op_arm.h"
#include "qvex/layer/arm/unary_op_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

constexpr int kSide = 64;

Tensor Cube(int c, int seed) {
  Tensor t;
  t.create_3d(kSide, kSide, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < kSide * kSide; i++)
      t.channel_ptr<float>(q)[i] =
          static_cast<float>((i * 37 + q * 11 + seed) % 200) / 20.f - 5.f;
  return t;
}

size_t Bytes(const Tensor& t) { return t.total() * t.elemsize; }

void BM_MemcpyOneAndAHalfTensors(benchmark::State& state) {
  const size_t bytes = Bytes(Cube(kSide, 0)) * 3 / 2;
  std::vector<char> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}
BENCHMARK(BM_MemcpyOneAndAHalfTensors);

// range(0): 1 for the optimised class (inputs packed by 4); range(1): 1 for
// a second operand of one value per channel.
void BM_BinaryOpAdd(benchmark::State& state) {
  const bool optimised = state.range(0) != 0, per_channel = state.range(1) != 0;
  BinaryOp* layer = optimised ? new BinaryOpArm : new BinaryOp;
  ParamDict pd;
  layer->load_param(pd);
  Option opt;
  PoolAllocator pool;
  opt.blob_allocator = &pool;
  opt.workspace_allocator = &pool;
  Tensor a = Cube(kSide, 1);
  Tensor b = per_channel ? Tensor() : Cube(kSide, 2);
  if (per_channel) {
    b.create_3d(1, 1, kSide, 4u, nullptr);
    for (int q = 0; q < kSide; q++)
      b.channel_ptr<float>(q)[0] = 0.5f * q;
  }
  if (optimised) {
    Tensor pa, pb;
    convert_packing(a, pa, 4, opt);
    convert_packing(b, pb, 4, opt);
    a = pa;
    b = pb;
  }
  const std::vector<Tensor> in = {a, b};
  std::vector<Tensor> out(1);
  for (auto _ : state) {
    out[0].release();
    if (layer->forward(in, out, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  const size_t bytes = Bytes(a) * 2 + (per_channel ? 0 : Bytes(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(std::string(optimised ? "optimised" : "generic") +
                 (per_channel ? " per channel" : " same shape"));
  out[0].release();
  delete layer;
}
BENCHMARK(BM_BinaryOpAdd)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

constexpr int kCount = 1 << 20;

std::vector<float> Inputs(int code) {
  std::vector<float> v(kCount);
  for (int i = 0; i < kCount; i++) {
    const float u = static_cast<float>(i % 4096) / 4096.f;  // [0, 1)
    v[i] = code == UnaryOp::kLog ? 0.01f + 100.f * u : 20.f * u - 10.f;
  }
  return v;
}

void BM_UnaryOpArm(benchmark::State& state) {
  const int code = static_cast<int>(state.range(0));
  UnaryOpArm layer;
  ParamDict pd;
  pd.set_int(0, code);
  layer.load_param(pd);
  const std::vector<float> values = Inputs(code);
  Tensor t;
  t.create_1d(kCount, 4u, nullptr);
  Option opt;
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(t.data, values.data(), kCount * 4);
    state.ResumeTiming();
    if (layer.forward_inplace(t, opt) != 0) {
      state.SkipWithError("forward failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

void BM_Glibc(benchmark::State& state) {
  const int code = static_cast<int>(state.range(0));
  float (*f)(float) = code == UnaryOp::kExp   ? expf
                      : code == UnaryOp::kLog ? logf
                      : code == UnaryOp::kTanh ? tanhf
                                               : sinf;
  const std::vector<float> values = Inputs(code);
  std::vector<float> t(kCount);
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(t.data(), values.data(), kCount * 4);
    state.ResumeTiming();
    for (float& x : t)
      x = f(x);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}

#define UNARY_CODES                                                    \
  Arg(UnaryOp::kExp)->Arg(UnaryOp::kLog)->Arg(UnaryOp::kTanh)->Arg( \
      UnaryOp::kSin)
BENCHMARK(BM_UnaryOpArm)->UNARY_CODES;
BENCHMARK(BM_Glibc)->UNARY_CODES;

// Twelve chains of a multiply then an add, as many multiplies as adds;
// "items_per_second" counts four-lane operations.
void BM_VectorOpsFloor(benchmark::State& state) {
  constexpr int kChains = 12, kRounds = 4096;
  float32x4_t s[kChains];
  for (int j = 0; j < kChains; j++)
    s[j] = vdupq_n_f32(static_cast<float>(j));
  const float32x4_t k = vdupq_n_f32(0.999f), c = vdupq_n_f32(1e-3f);
  for (auto _ : state) {
    for (int i = 0; i < kRounds; i++) {
      for (int j = 0; j < kChains; j++)
        s[j] = vaddq_f32(vmulq_f32(s[j], k), c);
    }
    for (int j = 0; j < kChains; j++)
      benchmark::DoNotOptimize(s[j]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kRounds * kChains * 2);
}
BENCHMARK(BM_VectorOpsFloor);

}  // namespace
}  // namespace qvex
