// The delay estimators per 20 ms call, as the aligner calls them (48 kHz
// mono, 960 samples of a far end and its echo 100 ms later), against what
// GCC-PHAT cannot do without: three 12288-point transforms (two forward,
// one inverse) of the FFT wrapper, in the same run.
#include <stdint.h>

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/common/vek_fft.h"
#include "src/delay/delay_estimator_afp.h"
#include "src/delay/delay_estimator_gcc_phat.h"

namespace {

constexpr int kFrame = 960;
// After the last frame the estimators jump back to frame 0, where the near end starts with 100 ms
// of silence again.
constexpr int kFrames = 500;  // 10 s, replayed

struct Signals {
  std::vector<int16_t> far, near;
};

// The function-local static is built on the first call only, before the timed loops start. Both
// estimator benchmarks therefore run on identical samples.
const Signals& MakeSignals() {
  static const Signals signals = [] {
    Signals s;
    std::mt19937 rng(3);
    std::normal_distribution<double> normal(0.0, 3000.0);
    s.far.resize(static_cast<size_t>(kFrame) * kFrames);
    for (auto& x : s.far)
      x = static_cast<int16_t>(
          std::max(-32768.0, std::min(32767.0, normal(rng))));
    s.near.assign(s.far.size(), 0);
    // 4800 samples are 100 ms at 48 kHz, or five frames. The near end stays zero before that, and
    // halving cannot leave the int16_t range.
    for (size_t i = 4800; i < s.far.size(); ++i)
      s.near[i] = static_cast<int16_t>(s.far[i - 4800] / 2);
    return s;
  }();
  return signals;
}

void BM_GccPhatPer20Ms(benchmark::State& state) {
  const Signals& s = MakeSignals();
  VekDelayEstimatorGccPhat* est = VekDelayEstimatorGccPhat_Create();
  size_t f = 0;
  for (auto _ : state) {
    // The index wraps so that a whole frame can be read at any iteration: f = 499 gives offset
    // 479040, the last frame, and f = 500 gives 0.
    const size_t at = (f++ % kFrames) * kFrame;
    benchmark::DoNotOptimize(VekDelayEstimatorGccPhat_Process(
        est, s.far.data() + at, s.near.data() + at, 48000, 1, kFrame));
  }
  VekDelayEstimatorGccPhat_Free(est);
}

void BM_ThreeFfts12288(benchmark::State& state) {
  const int n = 12288;
  VekFft* fft = VekFft_Create(n, n, 0);
  std::vector<float> a(n, 1.0f), b(n, 2.0f), g(n);
  std::vector<float> are(n / 2 + 1), aim(n / 2 + 1), bre(n / 2 + 1),
      bim(n / 2 + 1);
  for (auto _ : state) {
    VekFft_ForwardSplit(fft, a.data(), are.data(), aim.data(), n);
    VekFft_ForwardSplit(fft, b.data(), bre.data(), bim.data(), n);
    // The inverse takes one array from each forward transform. The mix is no meaningful cross
    // spectrum; only the time of the three calls matters here.
    VekFft_InverseSplit(fft, are.data(), bim.data(), g.data(), n);
    benchmark::DoNotOptimize(g.data());
  }
  VekFft_Free(fft);
}

void BM_FingerprintPer20Ms(benchmark::State& state) {
  const Signals& s = MakeSignals();
  VekDelayEstimatorAfp* est = VekDelayEstimatorAfp_Create();
  size_t f = 0;
  for (auto _ : state) {
    const size_t at = (f++ % kFrames) * kFrame;
    benchmark::DoNotOptimize(VekDelayEstimatorAfp_Process(
        est, s.far.data() + at, s.near.data() + at, 48000, 1, kFrame));
  }
  VekDelayEstimatorAfp_Free(est);
}

BENCHMARK(BM_GccPhatPer20Ms);
BENCHMARK(BM_ThreeFfts12288);
BENCHMARK(BM_FingerprintPer20Ms);

}  // namespace
