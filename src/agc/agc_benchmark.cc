// Each gain control per 10 ms frame, at 16 kHz mono and 48 kHz stereo,
// against SpeexDSP's preprocessor with only its AGC on (one state per
// channel), on the same frames of a speech-like signal. Every row copies
// the frame from the source first, as the library's frame path does.
#include <speex/speex_preprocess.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "src/agc/agc_adaptive.h"
#include "src/agc/agc_ebur128.h"
#include "src/agc/agc_fixed.h"

namespace {

// Two seconds of syllables: a pulse train through a decaying resonance.
std::vector<int16_t> Speech(int rate, int channels) {
  // The divisions of |rate| below are exact at the two rates used: at 16 kHz a syllable is 4000
  // samples and a pulse period 80.
  const int n = 2 * rate;
  std::vector<int16_t> x(n * channels);
  for (int i = 0; i < n; ++i) {
    const int t = i % (rate / 4);
    // Half a sine wave per quarter second, so each of the eight syllables rises from 0 and falls
    // back to it without a step.
    const double envelope = sin(M_PI * t / (rate / 4));
    // The decay restarts 200 times a second and is down to about 0.37 by the end of a period.
    // Three cycles of the 600 Hz tone fit into one period, so each restart meets the tone at a
    // zero crossing.
    const double v = 6000 * envelope * sin(2 * M_PI * 600 * i / rate) * exp(-(i % (rate / 200)) * 200.0 / rate);
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = static_cast<int16_t>(v * (c ? 0.7 : 1.0));
  }
  return x;
}

// An endless supply of frames. Two seconds hold exactly 200 of them at either rate (32000 / 160
// samples in mono, 192000 / 960 in stereo), so |at| comes back to 0 and no copy runs past the end
// of |source|.
struct Stream {
  Stream(int rate, int channels)
      : rate(rate), channels(channels), frame(rate / 100), source(Speech(rate, channels)),
        work(frame * channels) {}
  // The next 10 ms frame into |work|.
  int16_t* Next() {
    // The gain controls write in place; a fresh copy keeps the gain of one pass from being fed
    // into the next.
    memcpy(work.data(), source.data() + at, sizeof(int16_t) * work.size());
    at = (at + work.size()) % source.size();
    return work.data();
  }
  int rate, channels, frame;
  std::vector<int16_t> source, work;
  size_t at = 0;
};

// The label follows the channel count alone, so the registrations must keep 16000 with 1 and 48000
// with 2.
void Configure(benchmark::State& state) {
  state.SetLabel(state.range(1) == 1 ? "16 kHz mono" : "48 kHz stereo");
}

void BM_Adaptive(benchmark::State& state) {
  Stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Configure(state);
  VekAgcAdaptive* agc = VekAgcAdaptive_Create();
  // Without a preset update_gain returns -1 at once and the row would time an early return.
  VekAgcAdaptive_SetLevel(agc, 1);
  for (auto _ : state) {
    VekAgcAdaptive_SetVoiceProbability(agc, 0.9f);
    benchmark::DoNotOptimize(update_gain(agc, s.Next(), s.rate, s.channels, s.frame));
  }
  VekAgcAdaptive_Free(agc);
}

void BM_Fixed(benchmark::State& state) {
  Stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Configure(state);
  VekAgcFixed* agc[2] = {VekAgcFixed_CreateGainTable(), VekAgcFixed_CreateGainTable()};
  std::vector<int16_t> plane(s.frame);
  for (auto _ : state) {
    int16_t* x = s.Next();
    for (int c = 0; c < s.channels; ++c) {
      for (int i = 0; i < s.frame; ++i)
        plane[i] = x[i * s.channels + c];
      VekAgcFixed_SetVoiceProbability(agc[c], 0.9f);
      VekAgcFixed_Process(agc[c], plane.data(), s.frame);
      for (int i = 0; i < s.frame; ++i)
        x[i * s.channels + c] = plane[i];
    }
    benchmark::DoNotOptimize(x);
  }
  VekAgcFixed_Free(agc[0]);
  VekAgcFixed_Free(agc[1]);
}

void BM_Loudness(benchmark::State& state) {
  Stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Configure(state);
  VekAgcEbuR128* agc = VekAgcEbuR128_Create();
  for (auto _ : state) {
    // Set before every call because a block decision uses both up. A block is 4800 frames, so one
    // call in 30 at 16 kHz and one in 10 at 48 kHz pays for a decision; the row shows the average.
    VekAgcEbuR128_SetVoiceProbability(agc, 0.9f);
    VekAgcEbuR128_SetMusicProbability(agc, 0.0f);
    benchmark::DoNotOptimize(VekAgcEbuR128_Process(agc, s.Next(), s.rate, s.channels, s.frame));
  }
  VekAgcEbuR128_Free(agc);
}

void BM_SpeexAgc(benchmark::State& state) {
  Stream s(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  Configure(state);
  SpeexPreprocessState* st[2];
  for (int c = 0; c < 2; ++c) {
    st[c] = speex_preprocess_state_init(s.frame, s.rate);
    int off = 0, on = 1;
    speex_preprocess_ctl(st[c], SPEEX_PREPROCESS_SET_DENOISE, &off);
    speex_preprocess_ctl(st[c], SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl(st[c], SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(st[c], SPEEX_PREPROCESS_SET_AGC, &on);
  }
  std::vector<int16_t> plane(s.frame);
  for (auto _ : state) {
    int16_t* x = s.Next();
    for (int c = 0; c < s.channels; ++c) {
      // Splitting and merging the channels is timed here as in BM_Fixed, so both rows carry the
      // same overhead.
      for (int i = 0; i < s.frame; ++i)
        plane[i] = x[i * s.channels + c];
      speex_preprocess_run(st[c], plane.data());
      for (int i = 0; i < s.frame; ++i)
        x[i * s.channels + c] = plane[i];
    }
    benchmark::DoNotOptimize(x);
  }
  speex_preprocess_state_destroy(st[0]);
  speex_preprocess_state_destroy(st[1]);
}

BENCHMARK(BM_SpeexAgc)->Args({16000, 1})->Args({48000, 2});
BENCHMARK(BM_Adaptive)->Args({16000, 1})->Args({48000, 2});
BENCHMARK(BM_Fixed)->Args({16000, 1})->Args({48000, 2});
BENCHMARK(BM_Loudness)->Args({16000, 1})->Args({48000, 2});

}  // namespace
