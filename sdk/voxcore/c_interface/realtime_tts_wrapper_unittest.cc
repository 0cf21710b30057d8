/*
 * Checks the layer between the speech pipeline and the application's listener. One test converts
 * start parameters, including modes out of range and null pointers; the others push events through
 * RealtimeTTSListenerAdapter into small listeners that record, block or remove themselves. The
 * listeners are stack objects handed over by pointer, so much here turns on when
 * SetAppListener(nullptr) returns and on which calls still arrive after it.
 */
#include "sdk/voxcore/c_interface/realtime_tts_wrapper.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "gtest/gtest.h"
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"

namespace nuvela {
namespace voxcore {
namespace {

TEST(RealtimeTTSWrapperTest, StartRecordsConvertFieldByField) {
  struct Case {
    int32_t mode;
    int32_t output;
    int32_t want_mode;
    int32_t want_output;
  };
  // The two modes are checked independently: 0 to 2 pass through, while values outside, such as 5,
  // -1, 3 and the int32_t limits, become 0. In {5, -1} both are outside, so both come back as 0.
  const Case cases[] = {{0, 0, 0, 0},  {1, 1, 1, 1},
                        {2, 2, 2, 2},  {5, -1, 0, 0},
                        {-1, 3, 0, 0}, {INT32_MIN, INT32_MAX, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.output));
    const ZRRealtimeTTSStartParams params = {c.mode, "1", "u",
                                             "s",    "v", c.output};
    const RealtimeTTSStartParams copy = ConvertStartParams(&params);
    EXPECT_EQ(c.want_mode, copy.mode);
    EXPECT_EQ(c.want_output, copy.audio_output_mode);
    EXPECT_EQ("1", copy.app_id);
    EXPECT_EQ("u", copy.user_id);
    EXPECT_EQ("s", copy.user_sig);
    EXPECT_EQ("v", copy.voice_name);
  }
  // Null strings must arrive as empty ones, since constructing a std::string from a null pointer
  // is undefined behaviour.
  const ZRRealtimeTTSStartParams nulls = {1,       nullptr, nullptr,
                                          nullptr, nullptr, 1};
  const RealtimeTTSStartParams copy = ConvertStartParams(&nulls);
  EXPECT_TRUE(copy.app_id.empty() && copy.user_id.empty() &&
              copy.user_sig.empty() && copy.voice_name.empty());
  EXPECT_TRUE(ConvertStartParams(nullptr).voice_name.empty());
}

// Records the frames as the application sees them.
class FrameListener : public IZRRealtimeTTSListener {
 public:
  void OnStarted() override { ++calls; }
  void OnPlaybackProgress(const char*, const char*) override { ++calls; }
  // Keeps the pcm pointer itself but copies the texts: the test compares the pointer with the
  // frame's own storage.
  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo* f) override {
    ++calls;
    pcm = f->pcm;
    size = f->pcmSize;
    rate = f->sampleRate;
    channels = f->channelCount;
    bits = f->bitWidth;
    text_id = f->textId;
    slice = f->textSlice;
    progress = f->progress;
  }
  void OnCompleted(int32_t, const char*) override { ++calls; }

  int calls = 0;
  // Starting from a non-null pointer and a non-zero size lets the later checks for nullptr and 0
  // prove that the adapter really delivered those values.
  const uint8_t* pcm = reinterpret_cast<const uint8_t*>(1);
  uint32_t size = 99;
  int32_t rate = 0, channels = 0, bits = 0;
  std::string text_id, slice;
  double progress = 0;
};

TEST(RealtimeTTSWrapperTest, FramesReachTheApplicationAsViews) {
  RealtimeTTSListenerAdapter adapter;
  FrameListener listener;
  adapter.SetAppListener(&listener);
  SynthesizeAudioFrame frame;
  frame.sample_rate = 22050;
  frame.channel_count = 2;
  frame.text_id = "id";
  frame.text_slice = "slice";
  frame.progress = 0.25;
  // The frame has no pcm yet, so this call covers the empty case: a null pointer with size 0.
  adapter.OnSynthesizedAudioFrame(frame);
  EXPECT_EQ(nullptr, listener.pcm);
  EXPECT_EQ(0u, listener.size);
  EXPECT_EQ(22050, listener.rate);
  EXPECT_EQ(2, listener.channels);
  // The test sets no bit width on the frame; the application is told 16 all the same.
  EXPECT_EQ(16, listener.bits);
  EXPECT_EQ("id", listener.text_id);
  EXPECT_EQ("slice", listener.slice);
  EXPECT_EQ(0.25, listener.progress);
  frame.pcm = {1, 2, 3, 4};
  adapter.OnSynthesizedAudioFrame(frame);
  // Equal addresses show that the samples were not copied, so the pointer is good only while
  // frame.pcm lives and keeps its storage.
  EXPECT_EQ(frame.pcm.data(), listener.pcm);
  EXPECT_EQ(4u, listener.size);
  adapter.SetAppListener(nullptr);
  adapter.OnStarted();
  adapter.OnCompleted(0, "");
  // Two frames were counted; OnStarted and OnCompleted came after the detach and must not add to
  // them.
  EXPECT_EQ(2, listener.calls);
}

// A listener that blocks inside OnStarted until released.
class BlockingListener : public IZRRealtimeTTSListener {
 public:
  void OnStarted() override {
    entered.Signal();
    release.Wait();
    // Cleared as the last act of the call, so a reader that sees false knows the call had got past
    // its wait.
    running = false;
  }
  void OnPlaybackProgress(const char*, const char*) override {}
  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo*) override {}
  void OnCompleted(int32_t, const char*) override {}

  // Manual reset keeps the event signalled, so it does not matter whether Signal or Wait comes
  // first.
  base::WaitableEvent entered{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
  base::WaitableEvent release{base::WaitableEvent::ResetPolicy::MANUAL,
                              base::WaitableEvent::InitialState::NOT_SIGNALED};
  std::atomic<bool> running{true};
};

// Replacing the listener waits for a call to the old one that is under
// way: once SetAppListener returns, the application may free it.
TEST(RealtimeTTSWrapperTest, DetachWaitsForTheRunningCall) {
  RealtimeTTSListenerAdapter adapter;
  BlockingListener listener;
  adapter.SetAppListener(&listener);
  std::thread delivery([&] { adapter.OnStarted(); });
  // The detach may start only once the call is inside the listener; otherwise it could win the
  // race and there would be no running call to wait for.
  listener.entered.Wait();
  base::WaitableEvent detached(base::WaitableEvent::ResetPolicy::MANUAL,
                               base::WaitableEvent::InitialState::NOT_SIGNALED);
  std::atomic<bool> running_at_return{true};
  std::thread detach([&] {
    adapter.SetAppListener(nullptr);
    // Sampled before detached is signalled, straight after SetAppListener returns, to catch the
    // listener's state at that moment.
    running_at_return = listener.running.load();
    detached.Signal();
  });
  // While the call runs the detach cannot return (a detach that did not
  // wait would return well within this time).
  EXPECT_FALSE(detached.TimedWait(base::TimeDelta::FromMilliseconds(200)));
  // Must come before the joins: delivery sits in release.Wait() and detach waits for delivery, so
  // neither thread could end.
  listener.release.Signal();
  delivery.join();
  detach.join();
  EXPECT_TRUE(detached.IsSignaled());
  EXPECT_FALSE(running_at_return.load());
}

// A listener may replace itself from inside its own call.
class SelfRemovingListener : public IZRRealtimeTTSListener {
 public:
  explicit SelfRemovingListener(RealtimeTTSListenerAdapter* adapter)
      : adapter_(adapter) {}
  void OnStarted() override {
    // Waiting for the running call here would deadlock, because that call is the one on this very
    // thread.
    adapter_->SetAppListener(nullptr);
    ++calls;
  }
  void OnPlaybackProgress(const char*, const char*) override {}
  void OnSynthesizedAudioFrame(const ZRSynthesizeAudioFrameInfo*) override {}
  void OnCompleted(int32_t, const char*) override { ++calls; }

  int calls = 0;

 private:
  RealtimeTTSListenerAdapter* adapter_;
};

TEST(RealtimeTTSWrapperTest, ListenerMayDetachItselfInsideACall) {
  RealtimeTTSListenerAdapter adapter;
  SelfRemovingListener listener(&adapter);
  adapter.SetAppListener(&listener);
  adapter.OnStarted();
  adapter.OnCompleted(0, "");
  // Only OnStarted counts, and its increment follows the detach, so the rest of the call still
  // ran.
  EXPECT_EQ(1, listener.calls);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
