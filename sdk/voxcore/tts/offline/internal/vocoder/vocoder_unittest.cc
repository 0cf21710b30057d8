#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/harvest_f0.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_analysis.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_synthesis.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

namespace voxcore {
namespace offline {
namespace {

using namespace vocoder_internal;

// A steady harmonic tone, with silence before and after when asked.
std::vector<double> Tone(int fs, double seconds, double f0, double amplitude = 0.3) {
  std::vector<double> x(static_cast<size_t>(fs * seconds));
  for (size_t i = 0; i < x.size(); i++)
    for (int h = 1; h <= 8; h++)
      x[i] += amplitude / h * sin(2.0 * M_PI * f0 * h * i / fs);
  return x;
}

TEST(VocoderRandomTest, MatchesTheReferenceDraws) {
  // Computed with Python's integers from the four seed words.
  VocoderRandom random;
  EXPECT_DOUBLE_EQ(random.Next(), -1.3276404961943626);
  EXPECT_DOUBLE_EQ(random.Next(), -0.6228553093969822);
  EXPECT_DOUBLE_EQ(random.Next(), -1.6091805659234524);
}

TEST(VocoderAnalysisTest, SizesByRate) {
  EXPECT_EQ(EnvelopeFftSize(16000, 71.0), 1024);
  EXPECT_EQ(EnvelopeFftSize(22050, 71.0), 1024);
  EXPECT_EQ(ApeBands(16000), 1);
  EXPECT_EQ(ApeBands(22050), 2);
  EXPECT_EQ(ApeBands(8000), 0);
  EXPECT_EQ(VoicingFftSize(16000), 2048);
  EXPECT_EQ(BandFftSize(16000), 2048);
  EXPECT_FALSE(NeedsBandAnalysis(0.85));
  EXPECT_TRUE(NeedsBandAnalysis(0.8500001));
}

TEST(VocoderAnalysisTest, SpectralHelpers) {
  EXPECT_EQ(InterpolateAtIndex({}, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(InterpolateAtIndex({1.0, 3.0, 7.0}, 1.5), 5.0);
  EXPECT_DOUBLE_EQ(InterpolateAtIndex({1.0, 3.0, 7.0}, -2.0), 1.0);
  EXPECT_DOUBLE_EQ(InterpolateAtIndex({1.0, 3.0, 7.0}, 9.0), 7.0);
  // A flat spectrum stays flat under the moving mean.
  const std::vector<double> flat(513, 2.0);
  const std::vector<double> smooth = SmoothSpectrumLinear(flat, 16000, 1024, 300.0, true);
  for (size_t j = 0; j < smooth.size(); j++)
    ASSERT_NEAR(smooth[j], 2.0, 1e-9) << j;
  // A ramp's mean over a symmetric band is the ramp, away from the edges.
  std::vector<double> ramp(513);
  for (size_t j = 0; j < ramp.size(); j++)
    ramp[j] = static_cast<double>(j);
  const std::vector<double> r = SmoothSpectrumLinear(ramp, 16000, 1024, 312.5, false);
  for (size_t j = 30; j + 30 < r.size(); j++)
    ASSERT_NEAR(r[j], static_cast<double>(j), 1e-6) << j;
  // The mirror folds u = f0 S / fs bins: 2 at 31.25 Hz, S 1024, 16 kHz.
  std::vector<double> s = {1.0, 2.0, 4.0, 8.0};
  AddDcMirror(&s, 31.25, 16000, 1024);
  EXPECT_DOUBLE_EQ(s[0], 1.0 + 4.0);
  EXPECT_DOUBLE_EQ(s[1], 2.0 + 2.0);
  EXPECT_DOUBLE_EQ(s[2], 4.0 + 1.0);
  EXPECT_DOUBLE_EQ(s[3], 8.0);
}

TEST(VocoderAnalysisTest, UnvoicedFramesStayAperiodicVoicedOnesAreBandAnalysed) {
  const int fs = 16000;
  // Silence, then a 150 Hz tone, then silence.
  std::vector<double> x(2400, 0.0);
  const std::vector<double> tone = Tone(fs, 0.4, 150.0);
  x.insert(x.end(), tone.begin(), tone.end());
  x.insert(x.end(), 2400, 0.0);
  VocoderFeatures f;
  ASSERT_TRUE(AnalyzeVocoderFeatures(x, fs, {5.0, 71.0, 800.0}, &f));
  EXPECT_EQ(f.fft_size, 1024);
  EXPECT_EQ(f.hop, 80);
  const size_t frames = x.size() * 1000 / (5 * fs) + 1;
  ASSERT_EQ(f.f0.size(), frames);
  ASSERT_EQ(f.envelope.size(), frames * 513);
  ASSERT_EQ(f.aperiodicity.size(), frames * 513);
  int voiced = 0, analysed = 0;
  for (size_t i = 0; i < frames; i++) {
    const double* ap = &f.aperiodicity[i * 513];
    if (!(f.f0[i] > 0.0)) {
      for (int j = 0; j < 513; j++)
        ASSERT_EQ(ap[j], kFullyAperiodic) << i << " " << j;
      continue;
    }
    voiced++;
    if (ap[0] == kFullyAperiodic)
      continue;
    analysed++;
    EXPECT_NEAR(ap[0], 0.001, 1e-12) << i;
    EXPECT_NEAR(ap[512], pow(10.0, -1e-12 / 20.0), 1e-12) << i;
    // A clean tone is periodic in its band.
    EXPECT_LT(ap[100], 0.5) << i;
  }
  EXPECT_GT(voiced, 60);
  EXPECT_GT(analysed, voiced / 2);
  // Inside the tone the F0 is 150 Hz.
  EXPECT_NEAR(f.f0[frames / 2], 150.0, 3.0);
  // The envelope peaks near the first harmonic, not at 1 kHz.
  const double* env = &f.envelope[(frames / 2) * 513];
  EXPECT_GT(env[10], 10.0 * env[64]);

  VocoderFeatures again;
  ASSERT_TRUE(AnalyzeVocoderFeatures(x, fs, {5.0, 71.0, 800.0}, &again));
  EXPECT_EQ(again.envelope, f.envelope);
  EXPECT_EQ(again.aperiodicity, f.aperiodicity);
}

TEST(VocoderAnalysisTest, RefusesBadSettings) {
  VocoderFeatures f;
  const std::vector<double> x(1600, 0.0);
  EXPECT_FALSE(AnalyzeVocoderFeatures(x, 16000, {0.0, 71.0, 800.0}, &f));
  EXPECT_FALSE(AnalyzeVocoderFeatures(x, 16000, {NAN, 71.0, 800.0}, &f));
  EXPECT_FALSE(AnalyzeVocoderFeatures(x, 16000, {5.0, 0.0, 800.0}, &f));
  EXPECT_FALSE(AnalyzeVocoderFeatures(x, 16000, {5.0, 800.0, 71.0}, &f));
  EXPECT_FALSE(AnalyzeVocoderFeatures({}, 16000, {5.0, 71.0, 800.0}, &f));
  EXPECT_FALSE(AnalyzeVocoderFeatures(x, 0, {5.0, 71.0, 800.0}, &f));
  EXPECT_FALSE(AnalyzeVocoderFeatures(x, 16000, {5.0, 71.0, 800.0}, nullptr));
}

TEST(VocoderSynthesisTest, PulsesAndVoicing) {
  // All-zero F0: a pulse every 1/500 s.
  std::vector<double> f;
  std::vector<uint8_t> voiced;
  SampleF0(std::vector<double>(21, 0.0), 16000, 1600, 5.0, 1024, &f, &voiced);
  const std::vector<size_t> pulses = PulseIndices(f, 16000);
  // 32 samples apart, give or take the phase sum's last bit.
  ASSERT_GE(pulses.size(), 48u);
  for (size_t l = 1; l < pulses.size(); l++) {
    EXPECT_GE(pulses[l] - pulses[l - 1], 31u) << l;
    EXPECT_LE(pulses[l] - pulses[l - 1], 33u) << l;
  }
  EXPECT_NEAR(static_cast<double>(pulses.back() - pulses.front()) / (pulses.size() - 1),
              32.0, 0.05);
  // Below fs / S + 1 = 16.625 Hz counts as unvoiced.
  SampleF0(std::vector<double>(21, 16.6), 16000, 1600, 5.0, 1024, &f, &voiced);
  EXPECT_EQ(voiced[800], 0);
  EXPECT_EQ(f[800], 500.0);
  SampleF0(std::vector<double>(21, 16.7), 16000, 1600, 5.0, 1024, &f, &voiced);
  EXPECT_EQ(voiced[800], 1);
  EXPECT_DOUBLE_EQ(f[800], 16.7);
  // Samples after the last frame use it unchanged.
  std::vector<double> track(3, 100.0);
  track[2] = 200.0;
  SampleF0(track, 16000, 400, 5.0, 1024, &f, &voiced);
  EXPECT_DOUBLE_EQ(f[399], 200.0);
  EXPECT_DOUBLE_EQ(f[120], 150.0);
}

TEST(VocoderSynthesisTest, ResynthesisFollowsTheInput) {
  const int fs = 16000;
  const std::vector<double> x = Tone(fs, 0.3, 180.0);
  VocoderFeatures features;
  ASSERT_TRUE(AnalyzeVocoderFeatures(x, fs, {5.0, 71.0, 800.0}, &features));
  std::vector<double> y, again;
  ASSERT_TRUE(SynthesizeFromFeatures(features, features.f0, fs, x.size(), &y));
  ASSERT_TRUE(SynthesizeFromFeatures(features, features.f0, fs, x.size(), &again));
  ASSERT_EQ(y.size(), x.size());
  EXPECT_EQ(y, again);
  // Inside the tone the level matches within a factor of two.
  double ex = 0.0, ey = 0.0;
  for (size_t i = 800; i + 800 < x.size(); i++) {
    ex += x[i] * x[i];
    ey += y[i] * y[i];
  }
  EXPECT_GT(ey, ex / 4.0);
  EXPECT_LT(ey, ex * 4.0);
  // Unvoiced resynthesis (all F0 0) is noise of a similar level, different
  // samples.
  std::vector<double> noise;
  ASSERT_TRUE(SynthesizeFromFeatures(features, std::vector<double>(features.f0.size(), 0.0),
                                     fs, x.size(), &noise));
  EXPECT_NE(noise, y);
}

TEST(VocoderSynthesisTest, ShortOutputsAndBadInputs) {
  VocoderFeatures features;
  features.f0 = {0.0, 0.0};
  features.fft_size = 1024;
  features.frame_period_ms = 5.0;
  features.envelope.assign(2 * 513, 1e-4);
  features.aperiodicity.assign(2 * 513, kFullyAperiodic);
  std::vector<double> out = {1.0};
  for (size_t n : {0, 1}) {
    ASSERT_TRUE(SynthesizeFromFeatures(features, features.f0, 16000, n, &out));
    EXPECT_EQ(out, std::vector<double>(n, 0.0));
  }
  EXPECT_FALSE(SynthesizeFromFeatures(features, {0.0}, 16000, 100, &out));
  EXPECT_FALSE(SynthesizeFromFeatures(features, features.f0, 0, 100, &out));
  VocoderFeatures short_envelope = features;
  short_envelope.envelope.pop_back();
  EXPECT_FALSE(SynthesizeFromFeatures(short_envelope, features.f0, 16000, 100, &out));
  ASSERT_TRUE(SynthesizeFromFeatures(features, features.f0, 16000, 160, &out));
  double energy = 0.0;
  for (double v : out)
    energy += v * v;
  EXPECT_GT(energy, 0.0);
}

TEST(PhaseRotatorTest, StaysWithinAFewUlpsOfLibm) {
  // Reference: the angle and its cosine and sine in long double.
  struct Case {
    double start, step;
    int steps;
  };
  const Case cases[] = {
      {0.0, 2.0 * M_PI / 1024.0, 1025},   // one turn in S bins
      {-3.1, 0.0123, 600},                // a window's angle through zero
      {0.7, -0.3, 300},                   // backwards, several turns
      {100.0, 1e-3, 40},                  // a large start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    PhaseRotator rotator(c.start, c.step);
    for (int m = 0; m < c.steps; m++, rotator.Advance()) {
      const long double angle =
          static_cast<long double>(c.start) + static_cast<long double>(m) * c.step;
      const double bound = 2e-15 * std::max(1.0, fabs(static_cast<double>(angle)));
      ASSERT_NEAR(rotator.cos(), static_cast<double>(cosl(angle)), bound) << m;
      ASSERT_NEAR(rotator.sin(), static_cast<double>(sinl(angle)), bound) << m;
    }
  }
}

// Runs |script| with /usr/bin/python3; the numbers it prints, in order.
bool RunPython(const std::string& script, std::vector<double>* numbers) {
  char path[] = "/tmp/vocoder_reference_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    return false;
  const bool written = write(fd, script.data(), script.size()) ==
                       static_cast<ssize_t>(script.size());
  close(fd);
  FILE* pipe = written ? popen(("/usr/bin/python3 " + std::string(path)).c_str(), "r")
                       : nullptr;
  numbers->clear();
  double v;
  while (pipe != nullptr && fscanf(pipe, "%lf", &v) == 1)
    numbers->push_back(v);
  const bool ok = pipe != nullptr && pclose(pipe) == 0;
  unlink(path);
  return ok;
}

TEST(VocoderSynthesisTest, MinimumPhaseMatchesADoublePrecisionReference) {
  // numpy in double: half the log power as a real spectrum, its cepstrum
  // folded onto the positive quefrencies, back to a spectrum, exponentiated.
  const std::string script = R"(
import numpy as np
S = 1024
m = np.arange(S // 2 + 1)
p = 1e-3 + (1.0 + np.cos(2 * np.pi * m / 64.0)) ** 2 * np.exp(-m / 200.0)
c = S * np.fft.irfft(np.log(np.maximum(p, 1e-18)) / 2.0, S)
c[0] /= S
c[S // 2] /= S
c[1:S // 2] *= 2.0 / S
c[S // 2 + 1:] = 0.0
C = np.fft.rfft(c)
out = np.exp(C.real) * np.exp(1j * C.imag)
for v in out:
    print(repr(v.real), repr(v.imag))
)";
  std::vector<double> want;
  ASSERT_TRUE(RunPython(script, &want)) << "/usr/bin/python3 with numpy is needed";
  ASSERT_EQ(want.size(), 2u * 513u);
  std::vector<double> power(513);
  for (size_t m = 0; m < power.size(); m++)
    power[m] = 1e-3 + pow(1.0 + cos(2.0 * M_PI * m / 64.0), 2.0) * exp(-(m / 200.0));
  RealFft fft(1024);
  Spectrum got;
  ASSERT_TRUE(MinimumPhaseSpectrum(power, &fft, &got));
  ASSERT_EQ(got.size(), 513u);
  for (size_t m = 0; m < got.size(); m++) {
    const std::complex<double> w(want[2 * m], want[2 * m + 1]);
    // The transforms run in 32-bit floats.
    ASSERT_LT(std::abs(got[m] - w), 1e-4 * std::abs(w) + 1e-7) << m;
  }
  EXPECT_FALSE(MinimumPhaseSpectrum(std::vector<double>(512, 1.0), &fft, &got));
}

TEST(VocoderWorkspaceTest, ResultsDoNotDependOnEarlierCalls) {
  // A workspace that served other rates, lengths and signals gives the
  // features and samples of a fresh call, bit for bit.
  const std::vector<double> x = Tone(16000, 0.3, 180.0);
  std::vector<double> glide(5000);
  for (size_t i = 0; i < glide.size(); i++)
    glide[i] = 0.3 * sin(2.0 * M_PI * (120.0 + 20.0 * i / 5000.0) * i / 22050.0);
  VocoderFeatures fresh, reused, other;
  std::vector<double> fresh_y, reused_y, other_y, fresh_f0, reused_f0;
  ASSERT_TRUE(AnalyzeVocoderFeatures(x, 16000, {}, &fresh));
  ASSERT_TRUE(SynthesizeFromFeatures(fresh, fresh.f0, 16000, x.size(), &fresh_y));
  ASSERT_TRUE(EstimateF0Harvest(x, 16000, &fresh_f0, 5.0, 71.0, 800.0));
  VocoderWorkspace workspace;
  ASSERT_TRUE(AnalyzeVocoderFeatures(glide, 22050, {}, &other, &workspace));
  ASSERT_TRUE(SynthesizeFromFeatures(other, other.f0, 22050, glide.size(), &other_y,
                                     &workspace));
  ASSERT_TRUE(AnalyzeVocoderFeatures(x, 16000, {}, &reused, &workspace));
  ASSERT_TRUE(SynthesizeFromFeatures(reused, reused.f0, 16000, x.size(), &reused_y,
                                     &workspace));
  ASSERT_TRUE(EstimateF0Harvest(x, 16000, &reused_f0, 5.0, 71.0, 800.0, &workspace));
  EXPECT_EQ(fresh.f0, reused.f0);
  EXPECT_EQ(fresh.envelope, reused.envelope);
  EXPECT_EQ(fresh.aperiodicity, reused.aperiodicity);
  EXPECT_EQ(fresh_y, reused_y);
  EXPECT_EQ(fresh_f0, reused_f0);
  // One record analysed into twice keeps the second signal's features only.
  ASSERT_TRUE(AnalyzeVocoderFeatures(x, 16000, {}, &other, &workspace));
  EXPECT_EQ(other.envelope, fresh.envelope);
  EXPECT_EQ(other.fft_size, fresh.fft_size);
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
