#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/voxcore/denoise_player/denoise_frame_processor.h"

namespace nuvela {
namespace voxcore {
namespace player {
namespace {

// 20 ms of 48 kHz stereo, every sample holding |number|.
std::shared_ptr<AudioFrame> NumberedFrame(int16_t number) {
  std::vector<int16_t> pcm(1920, number);
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(48000);
  frame->set_channels(2);
  frame->SetData(pcm.data(), pcm.size() * 2);
  return frame;
}

// The decoder thread fills the raw track while the playout thread reads the
// denoised one: every frame arrives once, whole and in order.
TEST(DenoiseFrameProcessorThreadTest, WriterAndReaderThreads) {
  constexpr int kFrames = 300;
  std::shared_ptr<AudioTrack> raw = CreateAudioTrack(kBgmSourcePlayout, "raw");
  std::shared_ptr<AudioTrack> denoised =
      CreateAudioTrack(kBgmSourcePlayout, "denoised");
  auto processor = std::make_shared<DenoiseFrameProcessor>();
  processor->SetDenoiserType(0);
  processor->SetSource(raw->GetReader());
  processor->SetSink(denoised->GetWriter());

  std::atomic<bool> reader_done{false};
  std::thread decoder([&] {
    for (int i = 0; i < kFrames; ++i) {
      // Keep the raw track from overflowing, as the music source does.
      while (raw->GetCachedDurationMs() >= 200 && !reader_done.load())
        std::this_thread::yield();
      raw->GetWriter()->WriteFrame(NumberedFrame(static_cast<int16_t>(i)));
    }
  });
  std::vector<int16_t> seen;
  bool whole = true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (static_cast<int>(seen.size()) < kFrames &&
         std::chrono::steady_clock::now() < give_up) {
    auto frame = denoised->GetReader()->ReadFrame(20);
    if (!frame) {
      std::this_thread::yield();
      continue;
    }
    const int16_t first = frame->data()[0];
    for (uint64_t s = 0; s < frame->size() / 2; ++s)
      whole = whole && frame->data()[s] == first;
    seen.push_back(first);
  }
  reader_done = true;
  decoder.join();
  ASSERT_EQ(static_cast<int>(seen.size()), kFrames);
  EXPECT_TRUE(whole);
  for (int i = 0; i < kFrames; ++i)
    ASSERT_EQ(seen[i], i) << "frame " << i;
}

}  // namespace
}  // namespace player
}  // namespace voxcore
}  // namespace nuvela
