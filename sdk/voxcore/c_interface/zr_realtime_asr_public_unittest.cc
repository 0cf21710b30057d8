// An application's view: nothing of the SDK but its public header. The
// local service (started by the test environment) answers 0.5 s of audio
// with the partial "hello" and 1 s with the final "hello world".
#include "sdk/voxcore/include/zr_realtime_asr.h"

#include <math.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Keeps what the SDK calls back with, as strings the test can compare. Lifecycle calls, errors and
// final results go into calls_ in order of arrival; partial texts and the loudest volume are kept
// apart, so their varying number does not upset the exact comparison of calls_. One mutex guards
// all of it, as callbacks may come from another thread while the test reads.
class AppListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char* voiceId) override { Add("started " + std::string(voiceId)); }
  void OnMessage(const ZRRealtimeASRMessageInfo* m) override {
    if (m->isCompleted) {
      Add("final " + std::string(m->segmentId) + " " + m->sourceText + " " +
          std::to_string(m->startTime) + "-" + std::to_string(m->endTime));
    } else {
      // Stored without a notify, since WaitFor looks only at calls_.
      std::lock_guard<std::mutex> hold(mutex_);
      partials_.push_back(m->sourceText);
    }
  }
  void OnStopped() override { Add("stopped"); }
  void OnError(int32_t code, const char* message) override {
    Add("error " + std::to_string(code) + " " + message);
  }
  void OnVolume(int32_t level) override {
    std::lock_guard<std::mutex> hold(mutex_);
    max_volume_ = level > max_volume_ ? level : max_volume_;
  }

  bool WaitFor(const std::string& call) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The whole history is searched, so a call that arrived before the wait began counts too.
    // False means 30 seconds passed without it.
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const std::string& c : calls_) {
        if (c == call)
          return true;
      }
      return false;
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  std::vector<std::string> partials() {
    std::lock_guard<std::mutex> hold(mutex_);
    return partials_;
  }
  int max_volume() {
    std::lock_guard<std::mutex> hold(mutex_);
    return max_volume_;
  }

 private:
  // Takes the mutex itself, so it must not be called with the mutex held.
  void Add(const std::string& call) {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> partials_;
  int max_volume_ = 0;
};

// |ms| of a loud 16 kHz mono tone.
std::vector<int16_t> Tone(int ms) {
  // 16 kHz is 16 samples per millisecond: 1200 ms gives 19200 samples.
  std::vector<int16_t> pcm(16 * ms);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = static_cast<int16_t>(12000 * sin(2 * M_PI * 300 * i / 16000.0));
  return pcm;
}

TEST(ZRRealtimeASRPublicTest, AStreamedSessionFromStartToStop) {
  AppListener listener;
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  ASSERT_NE(nullptr, asr);
  asr->AddListener(&listener);
  ZRRealtimeASRStartParams params = {"1400000002", "signature", "public-1",
                                     "zh", true};
  asr->Start(&params);
  // Audio fed before the session runs is dropped.
  ASSERT_TRUE(listener.WaitFor("started public-1"));
  const std::vector<int16_t> pcm = Tone(1200);
  // Each step feeds 320 samples, 20 ms, so the 19200 samples go out as 60 full chunks. A shorter
  // tail would not be sent.
  for (size_t i = 0; i + 320 <= pcm.size(); i += 320)
    asr->FeedPcmData(pcm.data() + i, 320, 16000, 1);
  ASSERT_TRUE(listener.WaitFor("final 0 hello world 0-1000"));
  asr->Stop();
  ASSERT_TRUE(listener.WaitFor("stopped"));
  ZRRealtimeASRDestroy(asr);

  EXPECT_EQ((std::vector<std::string>{"started public-1",
                                      "final 0 hello world 0-1000",
                                      "stopped"}),
            listener.calls());
  // Partial results grow towards the final text.
  const std::string final_text = "hello world";
  for (const std::string& partial : listener.partials()) {
    EXPECT_FALSE(partial.empty());
    // Each partial must be a prefix of the final text: "hello" is compared with its first 5
    // characters. A partial longer than the final text fails as well.
    EXPECT_EQ(0u, final_text.compare(0, partial.size(), partial)) << partial;
  }
  EXPECT_GT(listener.max_volume(), 0);
}

}  // namespace
