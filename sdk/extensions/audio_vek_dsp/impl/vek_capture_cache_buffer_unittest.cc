/*
 * Tests the frame queues for order, copying and self-clearing, then under two threads, and finally
 * the device-model rule. Frames carry a constant sample value, so reading the first sample tells
 * which frame came out. Log lines are counted to see when the buffer announces its use or clears
 * itself, which is why the fixture resets the log filter before each test.
 */
#include "sdk/extensions/audio_vek_dsp/impl/vek_capture_cache_buffer.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"

namespace nuvela {
namespace {

// A 20 ms 16 kHz mono frame whose samples all hold |value|.
std::unique_ptr<AudioFrame> Frame(int16_t value) {
  auto frame = std::make_unique<AudioFrame>();
  // 320 samples at 16000 per second are 20 ms; SetData() gets the size in bytes, 640.
  std::vector<int16_t> pcm(320, value);
  frame->SetData(pcm.data(), pcm.size() * 2);
  frame->set_sample_rate(16000);
  frame->set_channels(1);
  return frame;
}

class VekCaptureCacheBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  }
};

TEST_F(VekCaptureCacheBufferTest, QueuesAreFirstInFirstOutAndCopy) {
  VekCaptureCacheBuffer cache;
  EXPECT_FALSE(cache.HasCaptured());
  EXPECT_EQ(cache.PopCaptured(), nullptr);
  std::unique_ptr<AudioFrame> first = Frame(1);
  cache.PushCaptured(*first);
  cache.PushCaptured(*Frame(2));
  first->MutableData()[0] = 99;  // the queued copy keeps its own audio
  std::unique_ptr<AudioFrame> f = cache.PopCaptured();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->data()[0], 1);
  test::LogCapture log;
  cache.PushProcessed(std::move(f));
  cache.PushProcessed(cache.PopCaptured());
  // Two processed frames were pushed, but only the first one since a clear is announced.
  EXPECT_EQ(log.Count("[vek-dsp]use cache buffer to queue dsp feeding."), 1);
  EXPECT_FALSE(cache.HasCaptured());
  EXPECT_EQ(cache.PopProcessed()->data()[0], 1);
  EXPECT_EQ(cache.PopProcessed()->data()[0], 2);
  EXPECT_FALSE(cache.HasProcessed());
  cache.Clear();
  EXPECT_EQ(log.Count("[vek-dsp]clean buffer."), 1);
  // Clear() reset the announcement flag, so this push logs a second time.
  cache.PushProcessed(Frame(3));
  EXPECT_EQ(log.Count("use cache buffer"), 2);
}

TEST_F(VekCaptureCacheBufferTest, ClearsItselfOnThe101stLaggingPush) {
  VekCaptureCacheBuffer cache;
  // Capture 4 frames ahead before processing starts.
  for (int i = 0; i < 4; ++i)
    cache.PushCaptured(*Frame(0));
  test::LogCapture log;
  for (int push = 1; push <= 101; ++push) {
    SCOPED_TRACE(push);
    // Each round adds one captured and one processed frame, so at the check the lead is (4 + push)
    // - push = 4, one above the limit, and each push counts as an overflow.
    cache.PushCaptured(*Frame(0));
    cache.PushProcessed(cache.PopCaptured());
    cache.PopProcessed();
    // Four frames stay queued through push 100; the overflow count then reaches 101, above 100,
    // and both queues are emptied.
    EXPECT_EQ(cache.HasCaptured(), push < 101);
  }
  EXPECT_EQ(log.Count("clean buffer because capture frame is too much than "
                      "processed frame"),
            1);
}

TEST_F(VekCaptureCacheBufferTest, CaptureAndPlayoutThreadsShareIt) {
  VekCaptureCacheBuffer cache;
  constexpr int kFrames = 500;
  // Capture stays at most one frame ahead, as it does beside playout.
  std::thread capture([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Waiting for an empty queue keeps the lead too small to count as overflow, so the buffer
      // never clears itself and no frame is lost.
      while (cache.HasCaptured())
        std::this_thread::yield();
      cache.PushCaptured(*Frame(static_cast<int16_t>(i)));
      // The result may be null when nothing is processed yet; the test only needs the concurrent
      // access.
      cache.PopProcessed();
    }
  });
  int processed = 0;
  while (processed < kFrames) {
    std::unique_ptr<AudioFrame> f = cache.PopCaptured();
    if (!f) {
      std::this_thread::yield();
      continue;
    }
    // Sample values equal the frame's index, so this proves that no frame was lost, repeated or
    // reordered.
    EXPECT_EQ(f->data()[0], processed);
    cache.PushProcessed(std::move(f));
    ++processed;
  }
  capture.join();
}

TEST(LowPerformanceDeviceTest, OlderModelsAreLowPerformance) {
  const struct {
    const char* model;
    bool low;
  } cases[] = {
      {"iPhone8,4", true},  {"iPhone9,1", false}, {"iPhone10,1", false},
      {"iPhone14,2", false}, {"iPad5,3", true},   {"iPad7,1", false},
      {"iPod9,1", true},    {"Watch6,1", true},   {"x86_64", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(IsLowPerformanceDeviceModel(c.model), c.low);
  }
  // Linux reports "x86_64".
  EXPECT_FALSE(IsLowPerformanceDevice());
}

}  // namespace
}  // namespace nuvela
