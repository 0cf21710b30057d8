/*
 * Feeds synthetic signals to the splitter and measures what comes out of its public functions.
 * Tones show which band gets the energy and whether split and merge together keep the level;
 * square waves drive the filters into saturation; filler values reveal a write where none is
 * allowed. Since the filters carry history, tones run on in phase from frame to frame and levels
 * are taken from the last frame, after the start has died away.
 */
#include "src/common/band_splitter.h"

#include <math.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int kBandArea = 3 * kVekBandStride;

// |start| is the index of the first sample in the endless tone; passing f x n for frame f joins
// the frames without a jump, which would spread energy into other bands.
std::vector<int16_t> Tone(double frequency, int rate, int n, double amplitude,
                          int start = 0) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) {
    v[i] = static_cast<int16_t>(
        lrint(amplitude * sin(2 * M_PI * frequency * (start + i) / rate)));
  }
  return v;
}

// Sums in double, because two squares of -32768 already exceed an int.
double Energy(const int16_t* x, int n) {
  double e = 0;
  for (int i = 0; i < n; ++i)
    e += static_cast<double>(x[i]) * x[i];
  return e;
}

class BandSplitterTest : public testing::Test {
 protected:
  void SetUp() override {
    splitter_ = VekBandSplitter_Create(320);
    ASSERT_NE(nullptr, splitter_);
  }
  void TearDown() override { VekBandSplitter_Free(splitter_); }

  VekBandSplitter* splitter_ = nullptr;
};

TEST_F(BandSplitterTest, CreateRefusesBadBandLengths) {
  EXPECT_EQ(nullptr, VekBandSplitter_Create(0));
  EXPECT_EQ(nullptr, VekBandSplitter_Create(-320));
  EXPECT_EQ(nullptr, VekBandSplitter_Create(321));
  VekBandSplitter_Free(nullptr);
}

TEST_F(BandSplitterTest, WideBandFramesPassThrough) {
  const std::vector<int16_t> frame = Tone(440, 16000, 320, 12000);
  std::vector<int16_t> bands(kBandArea, 0), out(320, 0);
  VekBandSplitter_Split(splitter_, frame.data(), 320, bands.data());
  VekBandSplitter_Merge(splitter_, bands.data(), 320, out.data());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), bands.begin()));
  EXPECT_EQ(frame, out);
}

// A tone lands in the band that covers its frequency, at 32 and 48 kHz.
TEST_F(BandSplitterTest, TonesLandInTheirBands) {
  // Each band covers 8 kHz, so 12000 Hz belongs to band 1 at both rates and 20000 Hz to band 2.
  // The tones keep clear of 8000 and 16000 Hz, where neighbouring bands overlap.
  struct {
    int rate;
    double frequency;
    int band;
  } const kCases[] = {
      {32000, 1000, 0}, {32000, 5000, 0}, {32000, 12000, 1},
      {48000, 1000, 0}, {48000, 6000, 0}, {48000, 12000, 1},
      {48000, 20000, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frequency);
    VekBandSplitter* splitter = VekBandSplitter_Create(320);
    const int frame_length = c.rate / 50;
    const int bands = frame_length / 320;
    std::vector<int16_t> area(kBandArea);
    for (int f = 0; f < 4; ++f) {
      const std::vector<int16_t> frame =
          Tone(c.frequency, c.rate, frame_length, 10000, f * frame_length);
      VekBandSplitter_Split(splitter, frame.data(), frame_length, area.data());
    }
    double total = 0;
    for (int b = 0; b < bands; ++b)
      total += Energy(area.data() + b * kVekBandStride, 320);
    EXPECT_GT(Energy(area.data() + c.band * kVekBandStride, 320), 0.95 * total);
    VekBandSplitter_Free(splitter);
  }
}

// Merging the split bands gives a tone back at its level, whichever band it
// fell in: within 5 % for the two-band pair, within 8 % (the ripple of its
// short filters) for the three-band bank.
TEST_F(BandSplitterTest, MergeOfSplitKeepsTheLevel) {
  // 7000, 9000 and 15000 Hz lie close to a band edge, where a tone can leak into the neighbouring
  // band, so their level also depends on both bands adding up correctly.
  struct {
    int rate;
    double frequency;
  } const kCases[] = {{32000, 300},  {32000, 3000},  {32000, 7000},
                      {32000, 9000}, {32000, 14000}, {48000, 300},
                      {48000, 3000}, {48000, 7000},  {48000, 11000},
                      {48000, 15000}, {48000, 19000}, {48000, 22000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frequency);
    VekBandSplitter* splitter = VekBandSplitter_Create(320);
    const int frame_length = c.rate / 50;
    std::vector<int16_t> area(kBandArea), merged(frame_length);
    for (int f = 0; f < 5; ++f) {
      const std::vector<int16_t> frame =
          Tone(c.frequency, c.rate, frame_length, 10000, f * frame_length);
      VekBandSplitter_Split(splitter, frame.data(), frame_length, area.data());
      VekBandSplitter_Merge(splitter, area.data(), frame_length, merged.data());
    }
    const double tolerance = c.rate == 32000 ? 0.05 : 0.08;
    // A sine of amplitude 10000 has an RMS of 7071, so the margins are about 354 and 566. RMS is
    // compared rather than samples, as the filters delay the signal; every tone fits a whole
    // number of cycles into 20 ms, so the delay does not alter it.
    EXPECT_NEAR(10000 / sqrt(2.0),
                sqrt(Energy(merged.data(), frame_length) / frame_length),
                tolerance * 10000 / sqrt(2.0));
    VekBandSplitter_Free(splitter);
  }
}

// Full-scale steps ring past the 16-bit range in both paths: the overshoot
// saturates; a wrapped sample would come out with the opposite sign.
TEST_F(BandSplitterTest, FullScaleSquareWaveSaturatesWithoutWrapping) {
  constexpr int kHalfPeriod = 320;
  for (int frame_length : {640, 960}) {
    SCOPED_TRACE(frame_length);
    VekBandSplitter* splitter = VekBandSplitter_Create(320);
    std::vector<int16_t> in, out;
    std::vector<int16_t> frame(frame_length), area(kBandArea),
        merged(frame_length);
    bool band_saturated = false;
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < frame_length; ++i) {
        // t counts over all frames, since 960 samples hold one and a half periods of 640 and the
        // wave must continue across the frame border.
        const int t = f * frame_length + i;
        frame[i] = (t / kHalfPeriod) % 2 ? -32768 : 32767;
      }
      VekBandSplitter_Split(splitter, frame.data(), frame_length, area.data());
      for (int i = 0; i < kBandArea; ++i)
        band_saturated |= area[i] == 32767 || area[i] == -32768;
      VekBandSplitter_Merge(splitter, area.data(), frame_length, merged.data());
      in.insert(in.end(), frame.begin(), frame.end());
      out.insert(out.end(), merged.begin(), merged.end());
    }
    EXPECT_TRUE(band_saturated);
    int saturated = 0;
    // The first half period is skipped as start-up. After it, signs are compared only in samples
    // 100 to 239 of each half period, because delay and ringing near the steps can move a sign
    // change away from the input's.
    for (size_t i = kHalfPeriod; i < in.size(); ++i) {
      saturated += out[i] == 32767 || out[i] == -32768;
      const int phase = static_cast<int>(i % kHalfPeriod);
      if (phase >= 100 && phase < 240) {
        ASSERT_GT(static_cast<int>(out[i]) * in[i], 0) << i;
      }
    }
    EXPECT_GT(saturated, 0);
    VekBandSplitter_Free(splitter);
  }
}

// Switching frame lengths starts from fresh state every time.
TEST_F(BandSplitterTest, FrameLengthChangeRebuildsTheBank) {
  const std::vector<int16_t> frame640 = Tone(3000, 32000, 640, 9000);
  const std::vector<int16_t> frame960 = Tone(3000, 48000, 960, 9000);
  std::vector<int16_t> area(kBandArea), fresh(kBandArea);

  // The first frame of a new splitter is the pattern for every later return to 640.
  VekBandSplitter* reference = VekBandSplitter_Create(320);
  VekBandSplitter_Split(reference, frame640.data(), 640, fresh.data());
  VekBandSplitter_Free(reference);

  for (int round = 0; round < 3; ++round) {
    VekBandSplitter_Split(splitter_, frame640.data(), 640, area.data());
    EXPECT_TRUE(std::equal(area.begin(), area.begin() + 640, fresh.begin()))
        << round;
    VekBandSplitter_Split(splitter_, frame640.data(), 640, area.data());
    // Within a mode the state carries on.
    EXPECT_FALSE(std::equal(area.begin(), area.begin() + 640, fresh.begin()))
        << round;
    // Splitting 960 replaces the two-band bank, so the next round's 640 has to start from silence
    // again.
    VekBandSplitter_Split(splitter_, frame960.data(), 960, area.data());
  }
}

TEST_F(BandSplitterTest, RefusedLengthsWriteNothing) {
  std::vector<int16_t> frame(1280, 100);
  // 0 and -640 fail on sign, 500 and 1000 are not multiples of 320, and 1280 would be four bands.
  for (int length : {0, -640, 500, 1280, 1000}) {
    SCOPED_TRACE(length);
    // The extra 1000 places catch a write beyond the normal area; all 1280 input samples exist
    // even for the largest length.
    std::vector<int16_t> area(kBandArea + 1000, 7);
    VekBandSplitter_Split(splitter_, frame.data(), length, area.data());
    EXPECT_EQ(std::vector<int16_t>(kBandArea + 1000, 7), area);
    std::vector<int16_t> out(1280, 7);
    VekBandSplitter_Merge(splitter_, area.data(), length, out.data());
    EXPECT_EQ(std::vector<int16_t>(1280, 7), out);
  }
  // A merge for a length that was not split last has no bank to use.
  std::vector<int16_t> area(kBandArea, 1), out(960, 7);
  // This Split succeeds and leaves a two-band bank; 960 is a valid length in itself but has no
  // three-band filters to merge with.
  VekBandSplitter_Split(splitter_, frame.data(), 640, area.data());
  VekBandSplitter_Merge(splitter_, area.data(), 960, out.data());
  EXPECT_EQ(std::vector<int16_t>(960, 7), out);
}

TEST_F(BandSplitterTest, ResetRepeatsTheFramesOfANewSplitter) {
  for (int frame : {640, 960}) {
    SCOPED_TRACE(frame);
    VekBandSplitter* fresh = VekBandSplitter_Create(320);
    ASSERT_NE(nullptr, fresh);
    const std::vector<int16_t> x = Tone(1500.0, frame * 50, frame * 4, 9000.0);
    std::vector<int16_t> bands(kBandArea), expected(kBandArea), merged(frame),
        expected_merged(frame);
    for (int i = 0; i < 4; ++i) {  // history for the reset to clear
      VekBandSplitter_Split(splitter_, &x[frame * i], frame, bands.data());
      VekBandSplitter_Merge(splitter_, bands.data(), frame, merged.data());
    }
    // Reset has to clear analysis and synthesis alike: a leftover in the first shows in the bands,
    // one in the second only in the merged frame.
    VekBandSplitter_Reset(splitter_);
    for (int i = 0; i < 4; ++i) {
      VekBandSplitter_Split(splitter_, &x[frame * i], frame, bands.data());
      VekBandSplitter_Merge(splitter_, bands.data(), frame, merged.data());
      VekBandSplitter_Split(fresh, &x[frame * i], frame, expected.data());
      VekBandSplitter_Merge(fresh, expected.data(), frame, expected_merged.data());
      ASSERT_EQ(expected, bands) << i;
      ASSERT_EQ(expected_merged, merged) << i;
    }
    VekBandSplitter_Free(fresh);
  }
  VekBandSplitter_Reset(nullptr);
}

}  // namespace
