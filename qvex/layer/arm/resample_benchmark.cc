// Resampling, pixel shuffling and detection ranking against their limits:
//   InterpArm bilinear 2x of 56 x 56 x 64 float32 packed by 4 (SIMDe off
//   arm64), and the generic Interp on the unpacked tensor; bytes = the
//   output written, against memcpy of the output.
//   PixelShuffleArm r 2 on 64 channels of 56 x 56 packed by 4 (to 16
//   channels of 112 x 112 packed by 4), against memcpy of the same bytes.
//   sort_by_score_descending of 100 000 random scores with their boxes,
//   against std::sort of the same scores (descending).
// Ratios are bytes_per_second (or time) of a row over its baseline row.
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "qvex/layer/arm/interp_arm.h"
#include "qvex/layer/arm/pixel_shuffle_arm.h"
#include "qvex/layer/detection_ranking.h"
#include "qvex/tensor_helpers.h"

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

void Memcpy(benchmark::State& state, int w, int h, int c) {
  const Tensor src = MakeMap(w, h, c, 4);
  Tensor dst;
  dst.create_like(src, nullptr);
  for (auto _ : state) {
    memcpy(dst.data, src.data, Bytes(src));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(src)));
}

// The output of a 2x resize of 56 x 56 x 64, and of the pixel shuffle.
void BM_MemcpyInterpOutput(benchmark::State& state) {
  Memcpy(state, 112, 112, 64);
}
BENCHMARK(BM_MemcpyInterpOutput);

void BM_MemcpyPixelShuffleOutput(benchmark::State& state) {
  Memcpy(state, 112, 112, 16);
}
BENCHMARK(BM_MemcpyPixelShuffleOutput);

void RunInterp(benchmark::State& state, Interp& layer, int pack) {
  ParamDict pd;
  pd.set_int(0, 2);
  pd.set_float(1, 2.f);
  pd.set_float(2, 2.f);
  layer.load_param(pd);
  const Tensor in = MakeMap(56, 56, 64, pack);
  Option opt;
  Tensor out;
  for (auto _ : state) {
    if (layer.forward(in, out, opt) != 0)
      state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(out)));
}

void BM_InterpArmBilinearPack4(benchmark::State& state) {
  InterpArm layer;
  RunInterp(state, layer, 4);
}
BENCHMARK(BM_InterpArmBilinearPack4);

void BM_InterpBilinearGeneric(benchmark::State& state) {
  Interp layer;
  RunInterp(state, layer, 1);
}
BENCHMARK(BM_InterpBilinearGeneric);

void BM_PixelShuffleArmPack4(benchmark::State& state) {
  PixelShuffleArm layer;
  layer.upscale_factor = 2;
  const Tensor in = MakeMap(56, 56, 64, 4);
  Option opt;
  Tensor out;
  for (auto _ : state) {
    if (layer.forward(in, out, opt) != 0 || out.elempack != 4)
      state.SkipWithError("forward failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(out)));
}
BENCHMARK(BM_PixelShuffleArmPack4);

std::vector<float> RandomScores() {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::vector<float> s(100000);
  for (float& x : s)
    x = u(gen);
  return s;
}

void BM_SortByScoreDescending(benchmark::State& state) {
  const std::vector<float> scores = RandomScores();
  std::vector<LabeledBox> boxes0(scores.size(), LabeledBox{0, 0, 1, 1, 1});
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> s = scores;
    std::vector<LabeledBox> b = boxes0;
    state.ResumeTiming();
    sort_by_score_descending(b, s, 0, static_cast<int>(s.size()) - 1);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_SortByScoreDescending);

void BM_StdSortScores(benchmark::State& state) {
  const std::vector<float> scores = RandomScores();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> s = scores;
    state.ResumeTiming();
    std::sort(s.begin(), s.end(), std::greater<float>());
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_StdSortScores);

}  // namespace
}  // namespace qvex
