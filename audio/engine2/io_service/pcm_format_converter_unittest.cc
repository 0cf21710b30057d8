/*
 * Compares the converter's output with independently computed samples. Where rates differ, the
 * reference is a separate ResampleCoreEx fed with a mix made by the test; at equal rates the
 * expected samples are written out or come from a plain sine. Several tests feed many frames
 * through one converter, because the filter state and the anti-phase decision build up from frame
 * to frame. The remaining checks cover output size, kept output data and refused input.
 */
#include "audio/engine2/io_service/pcm_format_converter.h"

#include <vector>

#include "audio/common/test/test_signals.h"
#include "gtest/gtest.h"
#include "src/common/resample_core_ex.h"

namespace nuvela {
namespace {

using test::PcmFrame;
using test::Samples;
using test::Sine;
using test::SineFrame;

TEST(PcmFormatConverterTest, ResamplesLikeTheResamplerOnTheMonoMix) {
  struct Case {
    int32_t in_rate, in_channels, out_rate, out_channels, ms;
  } cases[] = {
      {48000, 2, 16000, 1, 20},  {44100, 2, 16000, 1, 10},
      {16000, 1, 48000, 2, 20},  {48000, 1, 44100, 1, 20},
      {8000, 1, 16000, 1, 20},   {44100, 2, 48000, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << "x" << c.in_channels
                                    << " -> " << c.out_rate << "x"
                                    << c.out_channels);
    auto converter = CreatePcmFormatConverter();
    // The reference lives as long as the converter of the same case, so both carry the same filter
    // history through the ten frames. Sharing it between cases would mix their histories.
    ResampleCoreEx* reference = ResampleCoreEx_Create();
    for (int k = 0; k < 10; ++k) {
      SCOPED_TRACE(k);
      const int32_t frames = c.in_rate * c.ms / 1000;
      std::vector<int16_t> in =
          Sine(c.in_rate, c.in_channels, c.ms, 440, 12000, k * frames);
      // Keep the channels apart so a wrong mix shows.
      for (size_t i = 1; i < in.size(); i += c.in_channels)
        in[i] = static_cast<int16_t>(in[i] / 3);
      AudioFrame input = PcmFrame(c.in_rate, c.in_channels, in);
      input.set_timestamp(1000 + k);
      AudioFrame output;
      // The format is set again for each frame on purpose. If that dropped the resampler, the
      // output would part from the reference after the first frame.
      converter->SetFormat(c.in_rate, c.in_channels, c.out_rate,
                           c.out_channels);
      converter->Convert(input, &output);

      std::vector<int16_t> mono = in;
      int32_t channels = c.in_channels;
      // Only stereo to mono is mixed beforehand. The 44100 to 48000 Hz stereo case hands both
      // channels to the resampler.
      if (channels == 2 && c.out_channels == 1) {
        mono.resize(frames);
        for (int32_t i = 0; i < frames; ++i)
          mono[i] = static_cast<int16_t>((in[2 * i] + in[2 * i + 1]) / 2);
        channels = 1;
      }
      std::vector<int16_t> expected(
          c.out_channels * (int64_t{frames} * c.out_rate / c.in_rate + 1));
      int produced =
          ResampleCoreEx_Process(reference, mono.data(), c.in_rate, channels,
                                 frames, c.out_rate, c.out_channels,
                                 expected.data());
      expected.resize(produced * c.out_channels);
      EXPECT_EQ(expected, Samples(output));
      EXPECT_EQ(c.out_rate, output.sample_rate());
      EXPECT_EQ(c.out_channels, output.channels());
      EXPECT_EQ(1000u + k, output.timestamp());
    }
    ResampleCoreEx_Free(reference);
  }
}

// Sized as "plus 2 bytes on a remainder" the output would be one sample
// per channel short when the ratio divides exactly (AddressSanitizer).
TEST(PcmFormatConverterTest, OutputHasRoomForEveryProducedSample) {
  auto converter = CreatePcmFormatConverter();
  converter->SetFormat(44100, 1, 16000, 1);
  AudioFrame output;
  size_t total = 0;
  for (int k = 0; k < 200; ++k) {
    AudioFrame input = SineFrame(44100, 1, 10, 1000, 20000, k * 441);
    converter->Convert(input, &output);
    // 441 x 16000 / 44100 is exactly 160, so one call may give up to 161 samples, or 322 bytes.
    // Over 200 calls about 32000 samples must arrive.
    ASSERT_LE(output.size(), 2u * (441 * 16000 / 44100 + 1));
    total += output.size() / 2;
  }
  // 2 s of audio: the resampler's delay aside, every sample comes out.
  EXPECT_NEAR(32000.0, static_cast<double>(total), 100);
}

TEST(PcmFormatConverterTest, EqualRateChannelChanges) {
  auto converter = CreatePcmFormatConverter();
  // Mono to stereo duplicates.
  converter->SetFormat(16000, 1, 16000, 2);
  AudioFrame out;
  converter->Convert(PcmFrame(16000, 1, {1, -2, 3}), &out);
  EXPECT_EQ((std::vector<int16_t>{1, 1, -2, -2, 3, 3}), Samples(out));

  // Six channels to two: every pair carries the average, truncated.
  converter->SetFormat(48000, 6, 48000, 2);
  converter->Convert(PcmFrame(48000, 6, {1, 2, 3, 4, 5, 6, -1, -1, -1, -1, -1, 0}),
                     &out);
  // 1 to 6 add up to 21, and 21 / 6 truncates to 3. The second group adds up to -5, and -5 / 6
  // truncates to 0, not to -1.
  EXPECT_EQ((std::vector<int16_t>{3, 3, 0, 0}), Samples(out));
  EXPECT_EQ(2, out.channels());

  // Two to six at equal rates: the output data stays as it was.
  converter->SetFormat(48000, 2, 48000, 6);
  AudioFrame untouched = PcmFrame(48000, 6, {9, 9, 9, 9, 9, 9});
  converter->Convert(PcmFrame(48000, 2, {1, 2}), &untouched);
  EXPECT_EQ((std::vector<int16_t>{9, 9, 9, 9, 9, 9}), Samples(untouched));

  // Six channels at 48 kHz to 16 kHz mono: mixed, then resampled.
  converter->SetFormat(48000, 6, 16000, 1);
  converter->Convert(SineFrame(48000, 6, 20, 500, 9000), &out);
  EXPECT_EQ(16000, out.sample_rate());
  EXPECT_EQ(1, out.channels());
  EXPECT_GT(out.size(), 0u);
  // 20 ms at 48 kHz are 960 frames, so the limit is 960 / 3 + 1 = 321 samples of 2 bytes.
  EXPECT_LE(out.size(), 2u * 321);
}

TEST(PcmFormatConverterTest, AntiPhaseStereoIsMixedAsDifferenceAfterTwoSeconds) {
  auto converter = CreatePcmFormatConverter();
  converter->SetFormat(16000, 2, 16000, 1);
  AudioFrame out;
  // 100 frames of 20 ms: 2000 ms, analysed; (L + R) / 2 is silence.
  for (int k = 0; k < 100; ++k) {
    converter->Convert(SineFrame(16000, 2, 20, 300, 8000, k * 320, true), &out);
    ASSERT_EQ(0, test::Peak(Samples(out))) << k;
    ASSERT_FALSE(converter->StereoAsDifference()) << k;
  }
  // The first frame past two seconds decides: (L - R) / 2 = L.
  std::vector<int16_t> left = Sine(16000, 1, 20, 300, 8000, 100 * 320);
  converter->Convert(SineFrame(16000, 2, 20, 300, 8000, 100 * 320, true), &out);
  EXPECT_EQ(left, Samples(out));
  EXPECT_TRUE(converter->StereoAsDifference());

  // The same format keeps the decision; a new one forgets it.
  converter->SetFormat(16000, 2, 16000, 1);
  converter->Convert(SineFrame(16000, 2, 20, 300, 8000, 0, true), &out);
  // A peak near the sine's 8000 shows that the difference is still in use, since the sum of these
  // channels would be silent.
  EXPECT_GT(test::Peak(Samples(out)), 7000);
  EXPECT_TRUE(converter->StereoAsDifference());
  // A detour through 8000 Hz is needed because setting the current format again changes nothing.
  // Both calls count as changes, and the votes start again from zero.
  converter->SetFormat(16000, 2, 8000, 1);
  converter->SetFormat(16000, 2, 16000, 1);
  converter->Convert(SineFrame(16000, 2, 20, 300, 8000, 0, true), &out);
  EXPECT_EQ(0, test::Peak(Samples(out)));
  EXPECT_FALSE(converter->StereoAsDifference());
}

TEST(PcmFormatConverterTest, InPhaseStereoStaysASum) {
  auto converter = CreatePcmFormatConverter();
  converter->SetFormat(16000, 2, 16000, 1);
  AudioFrame out;
  // 110 frames of 20 ms are 2200 ms, so the decision has been taken by the last frame. Equal
  // channels give (L + R) / 2 = L, which is the mono sine.
  for (int k = 0; k < 110; ++k)
    converter->Convert(SineFrame(16000, 2, 20, 300, 8000, k * 320), &out);
  EXPECT_EQ(Sine(16000, 1, 20, 300, 8000, 109 * 320), Samples(out));
}

TEST(PcmFormatConverterTest, BadFormatsGiveEmptyOutput) {
  // The first five cases have one bad format value each. The last has a valid format, so its codec
  // alone must cause the refusal.
  struct Case {
    int32_t in_rate, in_channels, out_rate, out_channels, codec;
  } cases[] = {
      {0, 1, 16000, 1, 99},     {16000, 0, 16000, 1, 99},
      {16000, 1, 0, 1, 99},     {16000, 1, 16000, 0, 99},
      {-48000, 2, 16000, 1, 99}, {48000, 2, 16000, 1, 111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_rate << "x" << c.in_channels
                                    << " -> " << c.out_rate << "x"
                                    << c.out_channels << " codec " << c.codec);
    auto converter = CreatePcmFormatConverter();
    converter->SetFormat(c.in_rate, c.in_channels, c.out_rate, c.out_channels);
    // The input stays 48 kHz stereo in all cases, since Convert goes by the values given to
    // SetFormat and not by the frame's own rate and channels.
    AudioFrame input = SineFrame(48000, 2, 20, 440, 1000);
    input.set_codec(c.codec);
    // The output starts with two samples, so a size of 0 proves that Convert emptied it.
    AudioFrame out = PcmFrame(16000, 1, {5, 5});
    converter->Convert(input, &out);
    EXPECT_EQ(0u, out.size());
  }
  // Odd trailing bytes are not samples.
  auto converter = CreatePcmFormatConverter();
  converter->SetFormat(16000, 2, 16000, 1);
  AudioFrame odd(0, 16000, 2);
  const int16_t pcm[] = {4, 6, 8, 10};
  // 7 bytes hold one whole stereo pair of 4 bytes, 4 and 6, which mix to 5. The 8 and the first
  // byte of the 10 are left out.
  odd.SetData(pcm, 7);
  AudioFrame out;
  converter->Convert(odd, &out);
  EXPECT_EQ((std::vector<int16_t>{5}), Samples(out));
}

}  // namespace
}  // namespace nuvela
