// The share of the microphone the far end explains: high for echo at any
// lag the core's filter covers, low for a talker, between for both, and
// not moved by clicks.
#include "src/aecns/echo_coherence.h"

#include <math.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/echo_scene.h"

namespace {

struct CoherenceDeleter {
  void operator()(VekEchoCoherence* c) const { VekEchoCoherence_Free(c); }
};
using CoherencePtr = std::unique_ptr<VekEchoCoherence, CoherenceDeleter>;

std::vector<float> White(size_t n, float sigma, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, sigma);
  std::vector<float> x(n);
  for (float& v : x)
    v = g(rng);
  return x;
}

// The shares of every frame from the 20th on, the far end pushed first.
std::vector<float> Shares(int frame, const std::vector<float>& near,
                          const std::vector<float>& far) {
  CoherencePtr c(VekEchoCoherence_Create(frame));
  std::vector<float> shares;
  if (!c)
    return shares;
  for (size_t at = 0, f = 0; at + frame <= near.size(); at += frame, ++f) {
    VekEchoCoherence_PushFar(c.get(), &far[at], frame);
    const float share = VekEchoCoherence_Analyse(c.get(), &near[at], frame);
    if (f >= 20)
      shares.push_back(share);
  }
  return shares;
}

struct Case {
  const char* name;
  int rate;
  double delay_ms;     // of the room response
  double talker_db;    // talker over echo (-100: none)
  bool echo;
  float low, high;     // every share within
};

TEST(EchoCoherenceTest, ShareTellsEchoFromATalker) {
  const Case cases[] = {
      {"echo 0 ms", 16000, 0.0, -100.0, true, 0.8f, 1.0f},
      {"echo 40 ms", 16000, 40.0, -100.0, true, 0.8f, 1.0f},
      {"echo 90 ms", 16000, 90.0, -100.0, true, 0.75f, 1.0f},
      {"echo 40 ms at 32 kHz", 32000, 40.0, -100.0, true, 0.8f, 1.0f},
      {"talker alone", 16000, 20.0, 0.0, false, 0.0f, 0.2f},
      {"talker at the echo's level", 16000, 20.0, 0.0, true, 0.25f, 0.65f},
      {"talker 10 dB above the echo", 16000, 20.0, 10.0, true, 0.0f, 0.3f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int frame = c.rate / 50;
    const size_t n = static_cast<size_t>(c.rate) * 3;
    const std::vector<float> far = White(n, 3000.0f, 1);
    std::vector<float> near(n, 0.0f);
    const std::vector<float> echo =
        Convolve(far, RoomResponse(c.rate, c.delay_ms, 100.0, -6.0, 2));
    const float echo_rms = static_cast<float>(Rms(echo));
    if (c.echo)
      near = echo;
    if (c.talker_db > -100.0) {
      const std::vector<float> talker =
          White(n, echo_rms * powf(10.0f, c.talker_db / 20.0f), 3);
      for (size_t i = 0; i < n; ++i)
        near[i] += talker[i];
    }
    const std::vector<float> shares = Shares(frame, near, far);
    ASSERT_FALSE(shares.empty());
    const auto range = std::minmax_element(shares.begin(), shares.end());
    printf("%s: share %.2f to %.2f\n", c.name, *range.first, *range.second);
    EXPECT_GE(*range.first, c.low);
    EXPECT_LE(*range.second, c.high);
  }
}

TEST(EchoCoherenceTest, ClicksOverEchoLeaveTheShareHigh) {
  const int frame = 320;
  const size_t n = 16000 * 3;
  const std::vector<float> far = White(n, 3000.0f, 1);
  std::vector<float> near =
      Convolve(far, RoomResponse(16000, 20.0, 100.0, -6.0, 2));
  // 4 ms bursts 30 dB above the echo, every 200 ms.
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.0f, 1.0f);
  const float loud = static_cast<float>(Rms(near)) * 30.0f;
  for (size_t at = 1000; at + 64 < n; at += 3200) {
    for (size_t j = 0; j < 64; ++j)
      near[at + j] += loud * g(rng) * expf(-static_cast<float>(j) / 12.0f);
  }
  const std::vector<float> shares = Shares(frame, near, far);
  ASSERT_FALSE(shares.empty());
  EXPECT_GE(*std::min_element(shares.begin(), shares.end()), 0.75f);
}

// A far end silent since the averages restarted: what the microphone holds
// then (the room's noise, the echo's tail, or a talker) is none of the far
// end's. A talker reads as one; but once the far end sounds, its echo is
// not judged against the room's noise of the pause, which would pass it for
// a talker until those frames had left the averages.
TEST(EchoCoherenceTest, AFarEndSilentSinceTheRestartThenItsEcho) {
  const int frame = 320;
  struct Pause {
    const char* name;
    int sounding;  // far-end frames after the restart before the pause
    bool talker;   // speaks through the pause, 10 dB above the echo (and
                   // his last words leave the averages only slowly)
  };
  const Pause pauses[] = {{"silent from the restart", 0, false},
                          {"silent three frames after", 3, false},
                          {"a talker in the pause", 0, true},
                          {"silent twenty frames after", 20, false}};
  for (const Pause& p : pauses) {
    SCOPED_TRACE(p.name);
    const int restart = 40;
    const int pause = 25;
    const int back = restart + p.sounding + pause;
    const int frames = back + 20;
    const size_t from = static_cast<size_t>(frame) * (back - pause);
    const size_t to = static_cast<size_t>(frame) * back;
    std::vector<float> far =
        White(static_cast<size_t>(frame) * frames, 3000.0f, 1);
    std::fill(far.begin() + from, far.begin() + to, 0.0f);
    std::vector<float> near =
        Convolve(far, RoomResponse(16000, 20.0, 100.0, -6.0, 2));
    const float echo_rms = static_cast<float>(Rms(near));
    const std::vector<float> noise = White(near.size(), echo_rms * 0.1f, 5);
    const std::vector<float> talker = White(near.size(), echo_rms * 3.0f, 3);
    for (size_t i = 0; i < near.size(); ++i) {
      near[i] += noise[i];
      if (p.talker && i >= from && i < to)
        near[i] += talker[i];
    }
    CoherencePtr c(VekEchoCoherence_Create(frame));
    ASSERT_NE(nullptr, c);
    float in_pause = -1.0f;
    for (int f = 0; f < frames; ++f) {
      if (f == restart)
        VekEchoCoherence_Restart(c.get());
      VekEchoCoherence_PushFar(c.get(), &far[frame * f], frame);
      const float share =
          VekEchoCoherence_Analyse(c.get(), &near[frame * f], frame);
      if (f == back - 1)
        in_pause = share;
      if (!p.talker && f >= back && share >= 0.0f)
        EXPECT_GE(share, 0.75f) << "frame " << f - back << " after the pause";
    }
    if (p.talker) {
      EXPECT_GE(in_pause, 0.0f);
      EXPECT_LE(in_pause, 0.3f);
    }
  }
}

TEST(EchoCoherenceTest, WarmsUpAfterARestartAndRefusesOtherLengths) {
  CoherencePtr c(VekEchoCoherence_Create(320));
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(nullptr, VekEchoCoherence_Create(321));
  EXPECT_EQ(nullptr, VekEchoCoherence_Create(0));
  const std::vector<float> far = White(320 * 60, 3000.0f, 1);
  auto run = [&](int frames, int from) {
    std::vector<float> shares;
    for (int f = from; f < from + frames; ++f) {
      VekEchoCoherence_PushFar(c.get(), &far[320 * f], 320);
      shares.push_back(VekEchoCoherence_Analyse(c.get(), &far[320 * f], 320));
    }
    return shares;
  };
  // Silent frames neither count nor move the averages.
  const std::vector<float> silence(320, 0.0f);
  const int warm = kVekCoherenceFillFrames - 1 + kVekCoherenceWarmUp;
  std::vector<float> shares = run(warm + 4, 0);
  for (int f = 0; f < warm; ++f)
    EXPECT_EQ(-1.0f, shares[f]) << f;
  for (int f = warm; f < warm + 4; ++f)
    EXPECT_GT(shares[f], 0.9f) << f;
  EXPECT_EQ(-1.0f, VekEchoCoherence_Analyse(c.get(), far.data(), 160));
  VekEchoCoherence_Restart(c.get());
  shares = run(kVekCoherenceFillFrames, warm + 4);
  VekEchoCoherence_PushFar(c.get(), silence.data(), 320);
  EXPECT_EQ(-1.0f, VekEchoCoherence_Analyse(c.get(), silence.data(), 320));
  const std::vector<float> more =
      run(kVekCoherenceWarmUp, warm + 4 + kVekCoherenceFillFrames);
  shares.insert(shares.end(), more.begin(), more.end());
  ASSERT_EQ(static_cast<size_t>(warm + 1), shares.size());
  for (int f = 0; f < warm; ++f)
    EXPECT_EQ(-1.0f, shares[f]) << f;
  EXPECT_GT(shares[warm], 0.9f);
}

// While the share warms up, its early reading already tells a new path's
// echo from a talker: the core ends a hold that level alone set on it.
TEST(EchoCoherenceTest, EarlyReadingDuringTheWarmUp) {
  const int frame = 320;
  const size_t n = static_cast<size_t>(frame) * 40;
  const std::vector<float> far = White(n, 3000.0f, 1);
  const std::vector<float> echo =
      Convolve(far, RoomResponse(16000, 40.0, 100.0, -6.0, 2));
  const std::vector<float> talker = White(n, 1000.0f, 3);
  struct Near {
    const char* name;
    const std::vector<float>& near;
    float low, high;
  } const nears[] = {{"echo", echo, 0.85f, 1.0f},
                     {"talker", talker, 0.0f, 0.6f}};
  for (const Near& c : nears) {
    SCOPED_TRACE(c.name);
    CoherencePtr coherence(VekEchoCoherence_Create(frame));
    ASSERT_NE(nullptr, coherence);
    EXPECT_EQ(-1.0f, VekEchoCoherence_EarlyShare(coherence.get()));
    // Two rounds: a restart takes the early reading back.
    for (int round = 0; round < 2; ++round) {
      const int first = kVekCoherenceFillFrames - 2 + kVekCoherenceEarly;
      const int warm = kVekCoherenceFillFrames - 1 + kVekCoherenceWarmUp;
      for (int f = 0; f < warm; ++f) {
        const size_t at = static_cast<size_t>(frame) * (round * 20 + f);
        VekEchoCoherence_PushFar(coherence.get(), &far[at], frame);
        EXPECT_EQ(-1.0f,
                  VekEchoCoherence_Analyse(coherence.get(), &c.near[at], frame));
        const float early = VekEchoCoherence_EarlyShare(coherence.get());
        if (f < first) {
          EXPECT_EQ(-1.0f, early) << f;
        } else {
          EXPECT_GE(early, c.low) << f;
          EXPECT_LE(early, c.high) << f;
        }
      }
      VekEchoCoherence_Restart(coherence.get());
      EXPECT_EQ(-1.0f, VekEchoCoherence_EarlyShare(coherence.get()));
    }
  }
  EXPECT_EQ(-1.0f, VekEchoCoherence_EarlyShare(nullptr));
}

// A frame left out as the far end pauses is not the last share's to judge
// while the far end still sounds at one of the longer lags: the echo of a
// path longer than the aligner follows yet fills it. Once the pause reaches
// past every lag, such frames are judged by the last share again (a talker
// in the pause stays one), and frames analysed always are.
TEST(EchoCoherenceTest, FramesLeftOutWhileTheFarEndSoundsAtALongerLag) {
  const int frame = 320;
  const int pause_at = 40, pause = 20, frames = 80;
  std::vector<float> far =
      White(static_cast<size_t>(frame) * frames, 3000.0f, 1);
  std::fill(far.begin() + frame * pause_at,
            far.begin() + frame * (pause_at + pause), 0.0f);
  std::vector<float> near =
      Convolve(far, RoomResponse(16000, 60.0, 100.0, -6.0, 2));
  const std::vector<float> noise =
      White(near.size(), static_cast<float>(Rms(near)) * 0.1f, 5);
  for (size_t i = 0; i < near.size(); ++i)
    near[i] += noise[i];
  CoherencePtr c(VekEchoCoherence_Create(frame));
  ASSERT_NE(nullptr, c);
  // The newest far window is empty from 3 frames into the pause, the one
  // at the longest lag (6 frames back) from 9 frames in.
  const int lag0_quiet = pause_at + 3;
  const int all_quiet = pause_at + 3 + (kVekCoherenceLags - 1) / 2;
  int unjudged = 0;
  float share = -1.0f;
  for (int f = 0; f < frames; ++f) {
    VekEchoCoherence_PushFar(c.get(), &far[frame * f], frame);
    const float now =
        VekEchoCoherence_Analyse(c.get(), &near[frame * f], frame);
    const int judged_not = VekEchoCoherence_Unjudged(c.get());
    if (f >= lag0_quiet && f < all_quiet) {
      EXPECT_EQ(1, judged_not) << "frame " << f - pause_at
                               << " into the pause";
      EXPECT_EQ(share, now) << "left out, the share stays";
      ++unjudged;
    } else {
      EXPECT_EQ(0, judged_not) << "frame " << f;
    }
    share = now;
  }
  EXPECT_EQ(all_quiet - lag0_quiet, unjudged);
  VekEchoCoherence_Restart(c.get());
  EXPECT_EQ(0, VekEchoCoherence_Unjudged(c.get()));
  EXPECT_EQ(0, VekEchoCoherence_Unjudged(nullptr));
}

}  // namespace
