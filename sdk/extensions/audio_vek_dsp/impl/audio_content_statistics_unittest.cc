/*
 * Checks the statistics from the bottom up: frame level, histogram percentiles, then byte packing
 * together with a full run of Update. Synthetic constant frames make the expected levels
 * computable by hand, and the last test reads the results back both from the object and from the
 * capture state store.
 */
#include "sdk/extensions/audio_vek_dsp/impl/audio_content_statistics.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

// Builds a 10 ms frame, since rate / 100 is the sample count per channel: 160 at 16000 Hz. For two
// channels the samples alternate left and right; for other counts every sample is left.
AudioFrame Constant(int32_t rate, int32_t channels, int16_t left,
                    int16_t right = 0) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate / 100 * channels));
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = (channels == 2 && i % 2 == 1) ? right : left;
  AudioFrame frame;
  frame.SetData(pcm.data(), pcm.size() * 2);
  frame.set_sample_rate(rate);
  frame.set_channels(channels);
  return frame;
}

TEST(AudioContentStatisticsTest, FrameLevelAgainstReference) {
  // References: 20·log10(x / 32767) computed in Python.
  const struct {
    const char* name;
    AudioFrame frame;
    float db;
  } cases[] = {
      {"silence", Constant(16000, 1, 0), -90.0f},
      {"one lsb (3.05e-5)", Constant(16000, 1, 1), -90.308734f},
      {"1000", Constant(48000, 1, 1000), -30.308734f},
      {"stereo takes the larger", Constant(48000, 2, 1000, -2000),
       -24.288134f},
      {"odd rate", Constant(22050, 1, 1000), 0.0f},
      {"three channels", Constant(16000, 3, 1000), 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(AudioContentStatistics::FrameLevelDb(c.frame), c.db, 1e-4);
  }
}

TEST(AudioContentStatisticsTest, HistogramPercentiles) {
  ContentHistogram h(-100.0f, 0.0f, 100);
  // Stops one entry short of the minimum, so that the next Add alone turns the result from 0 into
  // a real percentile.
  for (int i = 0; i < 99; ++i)
    h.Add(-20.0f);
  EXPECT_EQ(h.Percentile(0.95f), 0.0f);  // under 100 entries
  h.Add(-20.0f);
  EXPECT_EQ(h.Percentile(0.95f), -20.0f);
  EXPECT_EQ(h.Percentile(1.5f), 0.0f);
  ContentHistogram bands(0.0f, 16000.0f, 16);
  // The 90 entries fill the bin starting at 4000, enough for the 50% target. The 95% target is
  // reached only with the 10 clamped entries in the last bin, whose lower edge is 15000.
  for (int i = 0; i < 90; ++i)
    bands.Add(4000.0f);
  for (int i = 0; i < 10; ++i)
    bands.Add(99999.0f);  // clamped into the last bin
  EXPECT_EQ(bands.Percentile(0.5f), 4000.0f);
  EXPECT_EQ(bands.Percentile(0.95f), 15000.0f);
}

TEST(AudioContentStatisticsTest, PackedByteOrderAndPublishedValues) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(AudioContentStatistics::Pack(bytes), 0x0102030405060708ull);

  auto state = GetAudioCaptureState();
  AudioContentStatistics stats;
  // Zeroed first, so a field the test does not set reads 0 and fails the strict level check.
  VekStatusSnapshot snapshot = {};
  snapshot.detection_value[0] = 1.0f;
  snapshot.echo_level_db[0] = -30.0f;
  snapshot.noise_level_db[0] = -50.0f;
  snapshot.agc_gain_db = 0.0f;  // not strictly below 0: not counted
  snapshot.bandwidth_hz[0] = 8000;
  AudioDeviceStatus status;
  const AudioFrame frame = Constant(16000, 1, 1000);  // -30.3 dB
  // One hundred rounds are the fewest that let Percentile return a real value. The level of -30.3
  // dB falls in bin 69 of the frame histogram, whose lower edge is -31.
  for (int i = 0; i < 100; ++i)
    stats.Update(frame, snapshot, status, true);
  // 100 % valid echo level, 100 % detected, 100 % noise, 0 % gain,
  // averages 30 and 50 dB and none, p95 of -31 dB (the bin's lower edge).
  const uint8_t expected[8] = {100, 100, 100, 0, 30, 50, 0, 31};
  EXPECT_EQ(stats.summary(), AudioContentStatistics::Pack(expected));
  EXPECT_EQ(state->content_summary_high.Get(0),
            static_cast<int32_t>(stats.summary() >> 32));
  EXPECT_EQ(state->content_p95_non_voip.Get(-1), 8000);
  // Nothing was added to the VOIP histogram, so its percentile is 0 and not the -1 fallback.
  EXPECT_EQ(state->content_p95_voip.Get(-1), 0);
  EXPECT_EQ(state->content_level.Get(0), -50);
}

}  // namespace
}  // namespace nuvela
