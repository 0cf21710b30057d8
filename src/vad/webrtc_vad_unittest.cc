// The binding to WebRTC's detector in Debian's webrtc-audio-processing:
// the declarations in webrtc_vad.h must match what the library does.
#include "src/vad/webrtc_vad.h"

#include <vector>

#include <gtest/gtest.h>

#include "src/vad/test/vad_test_support.h"

namespace {

TEST(WebRtcVadBindingTest, AcceptsModesZeroToThreeOnly) {
  VadInst* vad = WebRtcVad_Create();
  ASSERT_NE(vad, nullptr);
  ASSERT_EQ(WebRtcVad_Init(vad), 0);
  for (int mode = 0; mode <= 3; ++mode)
    EXPECT_EQ(WebRtcVad_set_mode(vad, mode), 0) << "mode " << mode;
  EXPECT_EQ(WebRtcVad_set_mode(vad, -1), -1);
  EXPECT_EQ(WebRtcVad_set_mode(vad, 4), -1);
  WebRtcVad_Free(vad);
}

TEST(WebRtcVadBindingTest, TakesThirtyMillisecondsAtSixteenKilohertz) {
  VadInst* vad = WebRtcVad_Create();
  ASSERT_NE(vad, nullptr);
  ASSERT_EQ(WebRtcVad_Init(vad), 0);
  ASSERT_EQ(WebRtcVad_set_mode(vad, 1), 0);
  const std::vector<int16_t> voiced =
      vad_test::VoicedPulses(100.0, 16000, 16000, 12000.0);
  // The silent frame goes in straight after init and before the vowel, because the detector
  // carries state from frame to frame and can keep reporting speech for a while after a voiced
  // stretch.
  const std::vector<int16_t> zeros(480, 0);
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, zeros.data(), 480), 0);
  int speech = 0;
  // The bound keeps each frame whole and leaves out a shorter tail: 16000 samples would give 33
  // frames and 160 samples over.
  for (size_t at = 0; at + 480 <= voiced.size(); at += 480) {
    const int decision = WebRtcVad_Process(vad, 16000, voiced.data() + at, 480);
    // The sum below counts speech frames, so a -1 must stop the test here instead of lowering the
    // count.
    ASSERT_TRUE(decision == 0 || decision == 1) << decision;
    speech += decision;
  }
  EXPECT_GT(speech, 20) << "a loud vowel is speech";
  // 25 ms is no frame length the detector knows.
  EXPECT_EQ(WebRtcVad_Process(vad, 16000, voiced.data(), 400), -1);
  WebRtcVad_Free(vad);
}

}  // namespace
