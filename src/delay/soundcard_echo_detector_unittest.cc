/*
 * Feeds made-up frame sequences to the detector through its public calls, then checks the flag
 * and, in two of the tests, the number of log messages. The sequences probe the window length, the
 * hit count, the rule for a single frame and the latch.
 */
#include "src/delay/soundcard_echo_detector.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"

namespace {

struct Case {
  const char* name;
  int frames;
  // Runs [begin, end) of frames pushed as stable with quality 0.5.
  std::vector<std::pair<int, int>> hits;
  bool detected;
};

// The rows sit on both sides of each limit. After 180 frames the window holds frames 30 to 179, so
// hits in frames 0 to 28 are gone and the one at frame 179 stands alone, while hits in frames 30
// to 58 still count and make 30 with it.
TEST(SoundcardEchoDetectorTest, ThirtyHitsWithinTheLastHundredFiftyFrames) {
  const Case cases[] = {
      {"every frame a hit, window not full", 149, {{0, 149}}, false},
      {"30 hits, window just full", 150, {{0, 30}}, true},
      {"29 hits", 150, {{100, 129}}, false},
      {"30 hits spread out", 150, {{3, 13}, {70, 80}, {139, 149}}, true},
      {"30 hits at the end of a longer run", 400, {{370, 400}}, true},
      {"29 hits, then one more after the first slid out",
       180,
       {{0, 29}, {179, 180}},
       false},
      {"30 hits, the oldest at the window's start",
       180,
       {{30, 59}, {179, 180}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VekLogCapture log;
    VekSoundcardModeEchoDetector* det = VekSoundcardModeEchoDetector_Create();
    ASSERT_NE(nullptr, det);
    for (int f = 0; f < c.frames; ++f) {
      bool hit = false;
      for (const auto& run : c.hits)
        hit = hit || (f >= run.first && f < run.second);
      VekSoundcardModeEchoDetector_PushDelayInfo(det, hit ? 1 : 0, 0.5f);
    }
    // 7 is neither valid result, so a call that left the output unwritten would fail the check
    // below.
    uint8_t detected = 7;
    VekSoundcardModeEchoDetector_IsEchoDetected(det, &detected);
    EXPECT_EQ(c.detected ? 1 : 0, detected);
    EXPECT_EQ(c.detected ? 1u : 0u,
              log.Count("detected echo in soundcard mode"));
    VekSoundcardModeEchoDetector_Free(det);
  }
}

// Pushes 150 identical frames, just enough to fill the window, so the flag tells whether that one
// kind of frame is a hit. The row with stable set to 2 shows that only the value 1 counts, not any
// nonzero one.
TEST(SoundcardEchoDetectorTest, HitNeedsStableAndQualityOfAtLeast015) {
  struct Row {
    int stable;
    float quality;
    bool hit;
  };
  for (const Row row :
       {Row{1, 0.15f, true}, Row{1, 0.9f, true}, Row{1, 0.1499f, false},
        Row{0, 0.9f, false}, Row{2, 0.9f, false}}) {
    SCOPED_TRACE(row.quality);
    VekSoundcardModeEchoDetector* det = VekSoundcardModeEchoDetector_Create();
    for (int f = 0; f < 150; ++f)
      VekSoundcardModeEchoDetector_PushDelayInfo(det, row.stable, row.quality);
    uint8_t detected = 0;
    VekSoundcardModeEchoDetector_IsEchoDetected(det, &detected);
    EXPECT_EQ(row.hit ? 1 : 0, detected);
    VekSoundcardModeEchoDetector_Free(det);
  }
}

TEST(SoundcardEchoDetectorTest, DetectionIsLatchedAndLoggedOnce) {
  VekLogCapture log;
  VekSoundcardModeEchoDetector* det = VekSoundcardModeEchoDetector_Create();
  for (int f = 0; f < 150; ++f)
    VekSoundcardModeEchoDetector_PushDelayInfo(det, 1, 0.5f);
  // Every other frame is a hit, so a full window never holds fewer than 75. The condition for echo
  // stays met throughout and must not log a second time.
  for (int f = 0; f < 1000; ++f)
    VekSoundcardModeEchoDetector_PushDelayInfo(det, f % 2, 0.5f);
  // 500 misses push every hit out of the window; the flag must stay set with the count back at 0.
  for (int f = 0; f < 500; ++f)
    VekSoundcardModeEchoDetector_PushDelayInfo(det, 0, 0.0f);
  uint8_t detected = 0;
  VekSoundcardModeEchoDetector_IsEchoDetected(det, &detected);
  EXPECT_EQ(1, detected);
  EXPECT_EQ(1u, log.Count("detected echo in soundcard mode"));
  VekSoundcardModeEchoDetector_Free(det);
  // Null pointers are no-ops.
  VekSoundcardModeEchoDetector_PushDelayInfo(nullptr, 1, 1.0f);
  VekSoundcardModeEchoDetector_IsEchoDetected(nullptr, &detected);
  VekSoundcardModeEchoDetector_Free(nullptr);
}

}  // namespace
