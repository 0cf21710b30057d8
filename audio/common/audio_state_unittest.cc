/*
 * Drives the stores with a timer on a queue that the test runs by hand, so a 2-second window
 * closes when asked and without waiting. The fixture points the process-wide stores at that timer
 * and back again, while most tests build a store of their own on it. The last test adds real
 * threads to make writes, resets and window ends overlap.
 */
#include "audio/common/audio_state.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"

namespace nuvela {
namespace {

// Stores whose windows close when the test runs the timer's queue.
class AudioStateTest : public ::testing::Test {
 protected:
  AudioStateTest() { SetAudioStateTimerForTesting(&timer_); }
  // The destructor body runs before the members are destroyed, so the registry lets go of the
  // timer while it still exists.
  ~AudioStateTest() override { SetAudioStateTimerForTesting(nullptr); }

  // Runs the timer's 500 ms ticks up to the next end of a 2 s window.
  void EndWindow() {
    queue_->RunUntilIdle();  // the timer's start task, when pending
    const int64_t start = timer_.tick_count();
    int runs = 0;
    // Four 500 ms ticks make one window. The first condition forces at least one tick, because a
    // count that is already a multiple of 4 marks the end of the previous window: from 4 the loop
    // runs to 8.
    while (timer_.tick_count() == start || timer_.tick_count() % 4 != 0) {
      ASSERT_TRUE(queue_->RunNext());
      ASSERT_LT(++runs, 100);
    }
  }

  std::shared_ptr<test::ManualDispatchQueue> queue_ =
      std::make_shared<test::ManualDispatchQueue>();
  StatusCenterDataProcessingTimer timer_{queue_};
};

TEST_F(AudioStateTest, ValueNeverWrittenReadsTheDefault) {
  AudioCaptureState state(&timer_);
  EXPECT_EQ(100, state.capture_health.Get(100));
  EXPECT_FALSE(state.capture_health.GetOptional());
  state.capture_health.Set(40);
  EXPECT_EQ(40, state.capture_health.Get(100));
}

TEST_F(AudioStateTest, SummariesAppearWhenTheWindowEnds) {
  struct Case {
    const char* name;
    std::vector<int32_t> values;
    int32_t expected;
  };
  const Case kCases[] = {
      {"maximum", {3, 7, 5}, 7},
      {"maximum never below zero", {-4, -2}, 0},
      {"average truncates", {80, 90, 95}, 88},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    AudioPlayoutState state(&timer_);
    // The case name picks the field: names starting with "maximum" use playout_level, the others
    // player_health, which averages.
    AudioStateValue& value = std::string(c.name).find("maximum") == 0
                                 ? state.playout_level
                                 : state.player_health;
    for (int32_t v : c.values)
      value.Set(v);
    EXPECT_EQ(-1, value.Get(-1)) << "before the window ends";
    EndWindow();
    EXPECT_EQ(c.expected, value.Get(-1));
    // An empty window clears the summary.
    EndWindow();
    EXPECT_EQ(-1, value.Get(-1));
  }
}

TEST_F(AudioStateTest, WindowsAreIndependent) {
  AudioPlayoutState state(&timer_);
  state.playout_track_count.Set(4);
  EndWindow();
  // The 4 belongs to the closed window, so the new maximum has to be 1.
  state.playout_track_count.Set(1);
  EndWindow();
  EXPECT_EQ(1, state.playout_track_count.Get(0));
}

TEST_F(AudioStateTest, ResetForgetsValueAndSummary) {
  AudioPlayoutState state(&timer_);
  state.bgm_track_count.Set(2);
  state.playout_level.Set(900);
  EndWindow();
  state.playout_level.Set(500);  // open window, dropped by Reset
  state.bgm_track_count.Reset();
  state.playout_level.Reset();
  EXPECT_EQ(-1, state.bgm_track_count.Get(-1));
  EXPECT_EQ(-1, state.playout_level.Get(-1));
  // The window that held 500 now closes empty, so the dropped value must not come back as a
  // summary.
  EndWindow();
  EXPECT_EQ(-1, state.playout_level.Get(-1));
}

TEST_F(AudioStateTest, CaptureStoreIsSharedUntilReleased) {
  std::shared_ptr<AudioCaptureState> a = GetAudioCaptureState();
  EXPECT_EQ(a, GetAudioCaptureState());
  EXPECT_EQ(GetAudioPlayoutState(), GetAudioPlayoutState());

  AudioCaptureStateHolder holder;
  EXPECT_EQ(a, holder.Get());
  // The registry forgets the store, but a still owns it, so the next fetch has to make a different
  // object.
  ReleaseAudioCaptureState();
  std::shared_ptr<AudioCaptureState> b = GetAudioCaptureState();
  EXPECT_NE(a, b);
  // The holder keeps the old store while it lives, then fetches the new.
  EXPECT_EQ(a, holder.Get());
  a.reset();
  EXPECT_EQ(b, holder.Get());
}

TEST_F(AudioStateTest, DestroyedCollectorLeavesTheTimer) {
  {
    AudioPlayoutState state(&timer_);
    state.playout_level.Set(1);
    // The first write registered the collector, which set the timer running; the end of the store
    // takes its only listener away again.
    EXPECT_TRUE(timer_.IsRunning());
  }
  EXPECT_FALSE(timer_.IsRunning());
}

// Audio threads write while control threads read and reset.
TEST_F(AudioStateTest, ConcurrentWritersAndReaders) {
  AudioPlayoutState state(&timer_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 2000; ++i) {
        state.playout_level.Set(i);
        state.bgm_track_count.Set(t);
        if (i % 100 == 0)
          state.playout_level.Reset();
        state.player_health.Get(0);
      }
    });
  }
  // Ticks run on this thread while the others write, so Flush competes with Add and Reset for the
  // collector's mutex.
  for (int i = 0; i < 200; ++i)
    queue_->RunNext();
  for (std::thread& t : threads)
    t.join();
  EndWindow();
  // Timing decides which values fall into the last window, so only bounds can be checked: no write
  // exceeds 1999, and the plain value is some thread's t, 0 to 2.
  EXPECT_LE(state.playout_level.Get(0), 1999);
  const int32_t bgm = state.bgm_track_count.Get(-1);
  EXPECT_TRUE(bgm >= 0 && bgm <= 2) << bgm;
}

}  // namespace
}  // namespace nuvela
