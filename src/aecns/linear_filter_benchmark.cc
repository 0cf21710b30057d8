// Each linear echo filter per block at 16 and 32 kHz, as the core calls it
// (one block after another on a white far end through a 100 ms room
// response), against SpeexDSP's echo canceller with a 100 ms tail on
// blocks of the same length.
#include <math.h>
#include <stdint.h>

#include <speex/speex_echo.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/aecns/linear_filter0.h"
#include "src/aecns/linear_filter2.h"
#include "src/aecns/linear_filter_amdf.h"

namespace {

// Two seconds of far end and its echo, at |rate|.
struct Signals {
  // The response h lasts rate / 10 samples: 1600 at 16 kHz, of which the first 160 stay zero and
  // the other 1440 fall by nearly a factor of 1000 in amplitude. The seed is fixed, so repeated
  // runs filter the same signals. The direct convolution takes about 51 million products at 16
  // kHz, so it must stay out of the timed loops.
  explicit Signals(int rate) : far(2 * rate), near(2 * rate, 0.0f) {
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 2000.0f);
    for (float& v : far)
      v = g(rng);
    std::vector<float> h(rate / 10, 0.0f);
    std::normal_distribution<float> unit(0.0f, 0.3f);
    for (size_t i = rate / 100; i < h.size(); ++i)
      h[i] = unit(rng) * powf(10.0f, -3.0f * (i - rate / 100) / (h.size() - rate / 100));
    for (size_t n = 0; n < near.size(); ++n)
      for (size_t i = 0; i < h.size() && i <= n; ++i)
        near[n] += h[i] * far[n - i];
  }
  std::vector<float> far;
  std::vector<float> near;
};

// Both signals are built on the first call, whatever rate it asks for, and shared from then on. A
// rate other than 16000 gets the 32 kHz pair.
const Signals& SignalsAt(int rate) {
  static const Signals s16(16000);
  static const Signals s32(32000);
  return rate == 16000 ? s16 : s32;
}

template <typename Filter, typename Step>
void RunFilter(benchmark::State& state, Filter* f, int block, Step step) {
  const Signals& s = SignalsAt(static_cast<int>(state.range(0)));
  std::vector<float> error(block), echo(block);
  size_t at = 0;
  // The filter keeps its state across iterations, so the time is that of a running filter rather
  // than a fresh one.
  for (auto _ : state) {
    step(f, &s.near[at], &s.far[at], error.data(), echo.data());
    benchmark::DoNotOptimize(error.data());
    // near and far wrap together and so stay aligned; two seconds at 16 kHz hold 500 blocks of 64
    // or 400 of 80, with no samples left over.
    at += block;
    if (at + block > s.far.size())
      at = 0;
  }
  // One item is one block, so the reported rate is in blocks per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_LinearFilter0(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  VekLinearFilter0* f = VekLinearFilter0_Create(rate / 250, rate);
  RunFilter(state, f, rate / 250, VekLinearFilter0_Process);
  VekLinearFilter0_Free(f);
}
BENCHMARK(BM_LinearFilter0)->Arg(16000)->Arg(32000);

void BM_LinearFilterAmdf(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  // Blocks of 5 ms, 80 or 160 samples, are the two sizes this filter accepts; the other two run on
  // 4 ms.
  const int block = rate / 200;
  VekLinearFilterAmdf* f = VekLinearFilterAmdf_Create(block);
  RunFilter(state, f, block,
            [block](VekLinearFilterAmdf* p, const float* near, const float* far, float* error,
                    float* echo) { VekLinearFilterAmdf_Process(p, near, far, error, echo, block); });
  VekLinearFilterAmdf_Free(f);
}
BENCHMARK(BM_LinearFilterAmdf)->Arg(16000)->Arg(32000);

void BM_LinearFilter2(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  VekLinearFilter2* f = VekLinearFilter2_Create(rate / 250, rate);
  RunFilter(state, f, rate / 250, VekLinearFilter2_Process);
  VekLinearFilter2_Free(f);
}
BENCHMARK(BM_LinearFilter2)->Arg(16000)->Arg(32000);

// Baseline: SpeexDSP's canceller, 100 ms tail, on blocks of range(1)
// samples (64 and 80 at 16 kHz; 128 and 160 at 32 kHz).
void BM_SpeexEchoCanceller(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  const Signals& s = SignalsAt(rate);
  std::vector<int16_t> near(s.near.size()), far(s.far.size());
  for (size_t i = 0; i < near.size(); ++i) {
    // Clamped because the summed echo can leave the 16-bit range, where the cast would be
    // undefined.
    near[i] = static_cast<int16_t>(fmaxf(-32768.0f, fminf(32767.0f, s.near[i])));
    far[i] = static_cast<int16_t>(fmaxf(-32768.0f, fminf(32767.0f, s.far[i])));
  }
  SpeexEchoState* st = speex_echo_state_init(block, rate / 10);
  speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, const_cast<int*>(&rate));
  std::vector<int16_t> out(block);
  size_t at = 0;
  for (auto _ : state) {
    // near is the recorded signal and far the played one, in that order.
    speex_echo_cancellation(st, &near[at], &far[at], out.data());
    benchmark::DoNotOptimize(out.data());
    at += block;
    if (at + block > near.size())
      at = 0;
  }
  state.SetItemsProcessed(state.iterations());
  speex_echo_state_destroy(st);
}
BENCHMARK(BM_SpeexEchoCanceller)->Args({16000, 64})->Args({16000, 80})->Args({32000, 128})->Args({32000, 160});

}  // namespace
