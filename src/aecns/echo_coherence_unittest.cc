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

}  // namespace
