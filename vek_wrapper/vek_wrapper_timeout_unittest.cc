// The process-wide timeout count only grows, so these cases share one
// program and run in order.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vek_wrapper/test/fake_audio_enhance.h"
#include "vek_wrapper/test/wrapper_test_support.h"
#include "vek_wrapper/vek_wrapper.h"

namespace {

std::vector<std::string> Timeouts(const ObserverRecorder& o) {
  std::vector<std::string> out;
  for (const std::string& e : o.events)
    if (e.rfind("timeout", 0) == 0) out.push_back(e);
  return out;
}

using WrapperPtr = std::unique_ptr<VekWrapper, decltype(&VekWrapper::Destroy)>;

// Runs one 100-frame window taking |window_ms| in all (19 ms per frame and
// the rest on the last).
void Window(VekWrapper* w, int window_ms) {
  int16_t pcm[320] = {};
  int frame = 0;
  FakeAudioEnhance::Get().on_process = [&] {
    g_test_clock_ms += frame == 99 ? window_ms - 99 * (window_ms / 100) : window_ms / 100;
    ++frame;
  };
  for (int i = 0; i < 100; ++i)
    w->Process(pcm, 16000, 1, 320, true);
  FakeAudioEnhance::Get().on_process = nullptr;
}

TEST(VekWrapperTimeoutTest, SixSlowWindowsInARowRaiseTheCountTwiceThenTimingStops) {
  // The count this test raises stays raised for the rest of the process.
  static bool ran = false;
  if (ran)
    GTEST_SKIP() << "the process-wide timeout count can be raised once per process";
  ran = true;
  CallbackLines lines;
  FakeAudioEnhance::Get().Clear();
  WrapperPtr w(VekWrapper::Create(false, 0, false, nullptr, &TestClock),
               &VekWrapper::Destroy);
  ObserverRecorder observer;
  w->SetObserver(&observer);
  w->SetAdaptiveAnsMode(0);
  w->SetAnsLevel(40);

  // 1899 ms is not slow and breaks a run; five slow windows raise nothing.
  for (int i = 0; i < 5; ++i) Window(w.get(), 1900);
  Window(w.get(), 1899);
  for (int i = 0; i < 5; ++i) Window(w.get(), 1900);
  EXPECT_TRUE(Timeouts(observer).empty());
  Window(w.get(), 1900);
  EXPECT_EQ(std::vector<std::string>{"timeout 1"}, Timeouts(observer));
  EXPECT_EQ(0u, lines.Count("vek process timeout"));

  // A count of 1 does not fall back yet.
  FakeAudioEnhance::Get().requests.clear();
  Window(w.get(), 10);
  EXPECT_TRUE(FakeAudioEnhance::Get().Of(kVekRequestAns).empty());

  for (int i = 0; i < 6; ++i) Window(w.get(), 2500);
  EXPECT_EQ((std::vector<std::string>{"timeout 1", "timeout 2"}), Timeouts(observer));
  EXPECT_EQ(1u, lines.Count(
      "vek process timeout, two_seconds_avg_process_time_: 25, "
      "process_continuous_timeout_count_: 2"));

  // From now on nothing is timed and the adaptive mode falls back at once,
  // without the classic-downgrade event.
  for (int i = 0; i < 6; ++i) Window(w.get(), 2500);
  EXPECT_EQ(2u, Timeouts(observer).size());
  for (const std::string& e : observer.events)
    EXPECT_NE("downgrade", e);
  EXPECT_EQ(1u, lines.Count(
      "downgrade to classic 3a, old aec level: 0, new aec level: 0, old ans level: 40, "
      "new ans level: 40, old adaptive ans mode: 0, new adaptive ans mode: -1"));

  // Every later AI request in any wrapper is undone at its next frame.
  WrapperPtr other(VekWrapper::Create(false, 0, false, nullptr, &TestClock),
                   &VekWrapper::Destroy);
  other->SetModelInfo(12, "m", "p");
  other->SetAnsLevel(120);
  EXPECT_EQ(8, FakeAudioEnhance::Get().applied_ans.ans_level);
  int16_t pcm[320] = {};
  other->Process(pcm, 16000, 1, 320, true);
  EXPECT_EQ(3, FakeAudioEnhance::Get().applied_ans.ans_level);
}

}  // namespace
