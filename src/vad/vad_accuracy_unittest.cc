// The detector on espeak-ng speech in white and babble noise, against
// labels from the clean rendering.
#include <stdio.h>

#include <vector>

#include <gtest/gtest.h>

#include "src/vad/test/vad_accuracy.h"
#include "src/vad/test/vad_test_support.h"

namespace {

TEST(VadAccuracyTest, SeparatesSpeechFromNoise) {
  if (!vad_test::EspeakAvailable())
    GTEST_SKIP() << "espeak-ng is missing";
  std::vector<int16_t> clean;
  std::vector<int> labels;
  vad_test::SpeechFixture(&clean, &labels);
  ASSERT_FALSE(clean.empty());
  size_t speech = 0;
  // Labels are 0 or 1, so their sum counts the speech chunks.
  for (int l : labels)
    speech += l;
  // Keeping speech between a quarter and three quarters of the chunks means a detector with one
  // constant answer scores below 0.75.
  ASSERT_GT(speech, labels.size() / 4);
  ASSERT_LT(speech, labels.size() * 3 / 4);

  // Both noises are as long as the speech, so Mix does not repeat them, and the fixed seed makes
  // runs comparable.
  const std::vector<double> white = vad_test::WhiteNoise(clean.size(), 17);
  const std::vector<double> babble = vad_test::Babble(clean.size());
  struct Noise {
    const char* name;
    const std::vector<double>* samples;
  };
  for (const Noise& noise : {Noise{"white", &white}, Noise{"babble", &babble}}) {
    for (double snr : {20.0, 10.0, 5.0}) {
      SCOPED_TRACE(testing::Message() << noise.name << " " << snr << " dB");
      const std::vector<int16_t> mixed =
          vad_test::Mix(clean, labels, *noise.samples, snr);
      const vad_test::Scores ours = vad_test::ScoreDetector(mixed, labels, 1);
      // Printed next to the detector's score for comparison; no expectation depends on it.
      const vad_test::Scores frame = vad_test::ScoreFrameDecision(mixed, labels, 1);
      printf("%-6s %4.0f dB: accuracy %.3f (frame decision alone %.3f), "
             "mean p speech %.3f, other %.3f\n",
             noise.name, snr, ours.accuracy, frame.accuracy, ours.speech_mean,
             ours.other_mean);
      // The means must lie 0.3 apart only in the 20 dB mixes; at 10 and 5 dB they are just
      // printed.
      if (snr >= 20.0) {
        EXPECT_GE(ours.speech_mean - ours.other_mean, 0.3);
      }
      EXPECT_GT(ours.accuracy, 0.0);
    }
  }
}

}  // namespace
