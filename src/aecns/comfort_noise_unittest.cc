/*
 * Checks the generator in three ways: against limits and edges worked out here, against a Python
 * model fed the same scenes, and against a separate computation of the random phases. Each test
 * creates and frees its own generators, and several read the struct's fields directly, so a change
 * of its layout or seed shows up here. Scene supplies repeatable input and Spectra the output
 * buffers.
 */
#include "src/aecns/comfort_noise.h"

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/aecns_model.h"

namespace {

// A generator's two output spectra.
struct Spectra {
  // The -7 fill lets a test tell an output left alone from one written with zero.
  explicit Spectra(int bins)
      : noise_re(bins, -7.0f), noise_im(bins, -7.0f), flat_re(bins, -7.0f), flat_im(bins, -7.0f) {
    // The buffers point into this object's own vectors, so resizing those, or copying the object,
    // would leave pointers to the wrong storage.
    noise = {noise_re.data(), noise_im.data(), bins, 0};
    flat = {flat_re.data(), flat_im.data(), bins, 0};
  }
  std::vector<float> noise_re, noise_im, flat_re, flat_im;
  VekComplexBuffer noise;
  VekComplexBuffer flat;
};

// Loud noise, a louder burst, then silence: the floor follows the noise,
// ignores the burst and fades.
std::vector<std::vector<float>> Scene(int bins, int frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<float>> scene;
  for (int f = 0; f < frames; ++f) {
    std::vector<float> p(bins);
    // Scale 2 gives a mean bin power of 8, so a band of four bins averages about 8 * 4 * 256 =
    // 8192, under the cap of about 17,700: the floor really follows the input here instead of
    // sitting at its limit. Frames 40 to 54 are the burst, and silence starts at frame 80.
    const float scale = f < 40 ? 2.0f : f < 55 ? 300.0f : f < 80 ? 2.0f : 0.0f;
    for (int k = 0; k < bins; ++k)
      p[k] = scale * (1.0f + k % 7) * std::exponential_distribution<float>(1.0f)(rng);
    scene.push_back(p);
  }
  return scene;
}

// Repeats the generator's limit formula: dB to amplitude, times the bin count, squared to a power.
float FloorFor(int bins, double db) {
  const double a = pow(10.0, db / 20.0) * bins;
  return static_cast<float>(a * a);
}

TEST(ComfortNoiseTest, CreateAcceptsTheTwoBinCounts) {
  // The neighbours 256, 258, 512 and 514 are here so that a range check in place of the exact
  // comparison would fail.
  for (int bins : {0, 1, 129, 256, 258, 512, 514, 1025})
    EXPECT_EQ(nullptr, VekComfortNoise_Create(bins)) << bins;
  for (int bins : {257, 513}) {
    VekComfortNoise* cn = VekComfortNoise_Create(bins);
    ASSERT_NE(nullptr, cn);
    EXPECT_EQ(42u, cn->state);
    EXPECT_FLOAT_EQ(FloorFor(bins, -5.7250614), cn->floor_max);
    EXPECT_FLOAT_EQ(FloorFor(bins, -90.309), cn->floor_min);
    for (int b = 0; b <= kVekComfortNoiseBands; ++b) {
      EXPECT_EQ(0.0f, cn->average[b]);
      EXPECT_EQ(1e6f, cn->floor[b]);
    }
    VekComfortNoise_Free(cn);
  }
  VekComfortNoise_Free(nullptr);
}

TEST(ComfortNoiseTest, BandEdgesFollowTheBinCount) {
  struct Case {
    int bins, step;
  };
  for (const Case& c : {Case{257, 4}, Case{513, 8}}) {
    VekComfortNoise* cn = VekComfortNoise_Create(c.bins);
    ASSERT_NE(nullptr, cn);
    for (int b = 0; b < kVekComfortNoiseBands; ++b)
      EXPECT_EQ(b * c.step, cn->edges[b]) << c.bins << " band " << b;
    // This edge breaks the rule of the loop above, which would give 256 or 512, so it has its own
    // check.
    EXPECT_EQ(c.bins, cn->edges[kVekComfortNoiseBands]);
    VekComfortNoise_Free(cn);
  }
}

TEST(ComfortNoiseTest, MatchesTheModel) {
  if (!AecnsModel::Available())
    FAIL() << "/usr/bin/python3 with numpy is needed (scripts/install-deps.sh)";
  constexpr int kFrames = 110;
  const int bin_counts[] = {257, 513};
  AecnsModel model;
  ASSERT_TRUE(model.ok());
  std::vector<std::vector<std::vector<float>>> scenes;
  for (int bins : bin_counts) {
    // Both scenes are queued before the single Run and kept, so that the generator can be fed
    // exactly the same values afterwards.
    model.Command("comfort " + std::to_string(bins));
    scenes.push_back(Scene(bins, kFrames, bins));
    for (const std::vector<float>& p : scenes.back())
      model.Command("generate", p);
  }
  ASSERT_TRUE(model.Run());
  for (size_t s = 0; s < scenes.size(); ++s) {
    const int bins = bin_counts[s];
    SCOPED_TRACE(bins);
    // Takes the answer to the comfort command itself. Answers are read in the order the commands
    // were queued, so dropping this call would compare each frame with the wrong one.
    model.Answer();
    VekComfortNoise* cn = VekComfortNoise_Create(bins);
    ASSERT_NE(nullptr, cn);
    Spectra out(bins);
    for (int f = 0; f < kFrames; ++f) {
      VekComfortNoise_Generate(cn, scenes[s][f].data(), bins, &out.noise, &out.flat);
      const std::vector<double> want = model.Answer();
      ASSERT_EQ(static_cast<size_t>(4 * bins), want.size());
      const float* got[4] = {out.noise_re.data(), out.noise_im.data(), out.flat_re.data(),
                             out.flat_im.data()};
      for (int part = 0; part < 4; ++part) {
        for (int k = 0; k < bins; ++k) {
          // An answer holds four runs of bins values, in the order of got: noise re, noise im,
          // flat re, flat im.
          const double w = want[part * bins + k];
          // The relative part allows for float against double arithmetic; the absolute part serves
          // values at or near zero, such as DC and phases whose sine vanishes.
          ASSERT_NEAR(w, got[part][k], 2e-5 * fabs(w) + 1e-12)
              << "frame " << f << " part " << part << " bin " << k;
        }
      }
    }
    VekComfortNoise_Free(cn);
  }
}

// Every magnitude is a[k] / 512 sqrt 2, whatever the phase drawn.
TEST(ComfortNoiseTest, FadesToTheFloorMinimumAndCapsAtTheMaximum) {
  for (int bins : {257, 513}) {
    SCOPED_TRACE(bins);
    VekComfortNoise* cn = VekComfortNoise_Create(bins);
    ASSERT_NE(nullptr, cn);
    Spectra out(bins);
    // So loud that the first average already exceeds the initial floor of 1e6, which leaves the
    // cap alone to set the level.
    std::vector<float> loud(bins, 1e12f);
    for (int f = 0; f < 5; ++f)
      VekComfortNoise_Generate(cn, loud.data(), bins, &out.noise, &out.flat);
    // The root of 2 comes from the sine table, whose sine and cosine squares add up to 2. For 257
    // bins this is about 0.367.
    const double top = sqrt(2.0 * FloorFor(bins, -5.7250614)) / 512.0;
    for (int k = 1; k < bins - 1; ++k)
      ASSERT_NEAR(top, hypot(out.noise_re[k], out.noise_im[k]), 1e-4 * top) << k;

    std::vector<float> silence(bins, 0.0f);
    std::vector<double> previous(bins, top);
    bool fading = false;
    // The average must first decay from about 4e14 to the cap, some 227 frames at 0.9 a frame for
    // 257 bins, and the floor then needs about 185 more to reach its minimum.
    for (int f = 0; f < 700; ++f) {
      VekComfortNoise_Generate(cn, silence.data(), bins, &out.noise, &out.flat);
      for (int k = 1; k < bins - 1; ++k) {
        const double m = hypot(out.noise_re[k], out.noise_im[k]);
        // The small margin covers rounding, as the magnitude varies slightly with the phase drawn.
        ASSERT_LE(m, previous[k] * (1 + 1e-6)) << "frame " << f << " bin " << k;
        // Once the floor follows the average, the amplitude falls by the root of 0.9, about 5 % a
        // frame. A drop straight to the minimum would never set this flag.
        fading |= f > 0 && m < previous[k] && m > 0.5 * previous[k];
        previous[k] = m;
      }
    }
    EXPECT_TRUE(fading) << "the noise stops at once instead of fading";
    const double bottom = sqrt(2.0 * FloorFor(bins, -90.309)) / 512.0;
    for (int k = 1; k < bins - 1; ++k) {
      ASSERT_NEAR(bottom, previous[k], 1e-4 * bottom) << k;
      // With every band at the minimum, the mean over the upper half equals each bin's amplitude,
      // so the flat spectrum has the same magnitude.
      ASSERT_NEAR(bottom, hypot(out.flat_re[k], out.flat_im[k]), 1e-4 * bottom) << k;
    }
    for (const std::vector<float>* v : {&out.noise_re, &out.noise_im, &out.flat_re, &out.flat_im}) {
      EXPECT_EQ(0.0f, (*v)[0]);
      EXPECT_EQ(0.0f, (*v)[bins - 1]);
    }
    VekComfortNoise_Free(cn);
  }
}

// The phase of bin k is the top five bits of the k-th state of the 31-bit
// generator started at 42.
TEST(ComfortNoiseTest, PhasesComeFromTheSeededGeneratorAndRestartOnReset) {
  constexpr int kBins = 257;
  VekComfortNoise* cn = VekComfortNoise_Create(kBins);
  ASSERT_NE(nullptr, cn);
  const std::vector<std::vector<float>> scene = Scene(kBins, 30, 3);
  Spectra first(kBins);
  std::vector<std::vector<float>> run;
  // Declared outside the frame loop because the sequence runs on from frame to frame, 255 draws in
  // each.
  uint64_t state = 42;
  for (const std::vector<float>& p : scene) {
    VekComfortNoise_Generate(cn, p.data(), kBins, &first.noise, &first.flat);
    for (int k = 1; k < kBins - 1; ++k) {
      // In 64 bits the product cannot overflow, so this checks the generator's 32-bit wrap and
      // mask by plain arithmetic.
      state = (state * 69069 + 1) % (1ull << 31);
      // The real part carries the sine and the imaginary part the cosine, hence the order of the
      // arguments.
      const double angle = atan2(first.noise_re[k], first.noise_im[k]);
      const double want = 2 * M_PI * static_cast<double>(state >> 26) / 32;
      // atan2 gives angles from -pi to pi while want runs from 0 to nearly 2 pi: phase 24 is 1.5
      // pi here and -0.5 pi there. The remainder removes the full turn.
      ASSERT_NEAR(0.0, remainder(angle - want, 2 * M_PI), 1e-5) << k;
    }
    run.push_back(first.noise_re);
    // One part of each spectrum is kept, so the comparison covers both outputs as well as sine and
    // cosine.
    run.back().insert(run.back().end(), first.flat_im.begin(), first.flat_im.end());
  }
  VekComfortNoise_Reset(cn);
  Spectra again(kBins);
  for (size_t f = 0; f < scene.size(); ++f) {
    VekComfortNoise_Generate(cn, scene[f].data(), kBins, &again.noise, &again.flat);
    std::vector<float> got = again.noise_re;
    got.insert(got.end(), again.flat_im.begin(), again.flat_im.end());
    // Compares bytes, without tolerance: averages and floors must restart too, not just the
    // phases, or the amplitudes would differ.
    ASSERT_EQ(0, memcmp(run[f].data(), got.data(), got.size() * sizeof(float))) << f;
  }
  VekComfortNoise_Free(cn);
}

TEST(ComfortNoiseTest, RefusesMismatchedArguments) {
  VekComfortNoise* cn = VekComfortNoise_Create(257);
  ASSERT_NE(nullptr, cn);
  // Long enough for the larger count, so the 513-bin call is refused for its mismatch with the
  // generator and not for short input.
  std::vector<float> p(513, 1.0f);
  Spectra wide(513);
  VekComfortNoise_Generate(cn, p.data(), 513, &wide.noise, &wide.flat);
  Spectra narrow(257);
  // The storage still holds 257 values; the length field alone must cause the refusal, and noise
  // must stay unwritten although its own length is fine.
  narrow.flat.length = 256;
  VekComfortNoise_Generate(cn, p.data(), 257, &narrow.noise, &narrow.flat);
  VekComfortNoise_Generate(cn, nullptr, 257, &wide.noise, &wide.flat);
  VekComfortNoise_Generate(nullptr, p.data(), 257, &wide.noise, &wide.flat);
  for (float v : wide.noise_re)
    ASSERT_EQ(-7.0f, v);
  for (float v : narrow.noise_re)
    ASSERT_EQ(-7.0f, v);
  // The seed is still in place, so none of the refused calls drew a phase.
  EXPECT_EQ(42u, cn->state);
  VekComfortNoise_Reset(nullptr);
  VekComfortNoise_Free(cn);
}

}  // namespace
