#include "sdk/voxcore/denoise_player/denoise_frame_processor.h"

#include <deque>
#include <vector>

#include "base/test/allocation_counter.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/extensions/model_file_manager/model_file_manager.h"

namespace nuvela {
namespace voxcore {
namespace player {
namespace {

// Type 1 asks the model-file manager for the PercepNet model; binding it to
// a missing local file answers the request on the machine (as a failure:
// classic suppression) instead of from the CDN.
class LocalModelFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    ModelFileManager::GetInstance()->BindExternalModelFile(
        kModelAiNsPercepnet, "/nonexistent/nuvela_model_9");
  }
};
::testing::Environment* const g_local_model_files =
    ::testing::AddGlobalTestEnvironment(new LocalModelFiles);

// A track whose reader hands out queued frames and whose writer keeps what
// it is given, without allocating once set up.
class FakeTrack : public AudioTrackReader, public AudioTrackWriter {
 public:
  FakeTrack() { written_.reserve(64); }
  int32_t GetType() const override { return kBgmSourcePlayout; }
  std::string GetId() const override { return "fake"; }
  int32_t GetCachedDurationMs() override { return 0; }
  std::shared_ptr<AudioTrackReader> GetReader() override { return nullptr; }
  std::shared_ptr<AudioTrackWriter> GetWriter() override { return nullptr; }
  void SetDataListener(std::weak_ptr<AudioTrackDataListener>) override {}
  void SetVolume(int32_t) override {}
  int32_t GetVolume() override { return 100; }
  void SetMaxCacheMs(int32_t) override {}
  void SetMinCacheMs(int32_t) override {}
  void SetForceLoadingMs(int32_t) override {}
  bool HasReceivedFirstFrame() override { return true; }
  int32_t GetLevel() override { return 0; }
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override {
    read_requests_.push_back(duration_ms);
    if (queued_.empty())
      return nullptr;
    std::shared_ptr<AudioFrame> frame = queued_.front();
    queued_.pop_front();
    return frame;
  }
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat&,
                                        int32_t duration_ms) override {
    return ReadFrame(duration_ms);
  }
  void SetDataProvider(std::weak_ptr<AudioTrackDataProvider> p) override {
    provider_ = std::move(p);
  }
  void Clear() override {}
  int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) override {
    written_.push_back(frame);
    return frame ? static_cast<int32_t>(frame->size()) : 0;
  }
  int32_t GetPendingEncodedFrames() override { return 0; }

  std::deque<std::shared_ptr<AudioFrame>> queued_;
  std::vector<std::shared_ptr<AudioFrame>> written_;
  std::vector<int32_t> read_requests_;
  std::weak_ptr<AudioTrackDataProvider> provider_;
};

// A stereo frame whose left and right samples differ, so that denoising
// (both channels get the mix in this build) shows.
std::shared_ptr<AudioFrame> StereoFrame(int32_t rate, int32_t ms) {
  const int32_t per_channel = rate * ms / 1000;
  std::vector<int16_t> pcm(2 * per_channel);
  for (int32_t i = 0; i < per_channel; ++i) {
    pcm[2 * i] = static_cast<int16_t>(i);
    pcm[2 * i + 1] = static_cast<int16_t>(-i);
  }
  auto frame = MakeSharedAudioFrame();
  frame->set_sample_rate(rate);
  frame->set_channels(2);
  frame->SetData(pcm.data(), pcm.size() * 2);
  return frame;
}

bool IsUntouchedStereo(const AudioFrame& frame) {
  const int64_t per_channel = frame.size() / 4;
  for (int64_t i = 0; i < per_channel; ++i) {
    if (frame.data()[2 * i] != static_cast<int16_t>(i) ||
        frame.data()[2 * i + 1] != static_cast<int16_t>(-i))
      return false;
  }
  return true;
}

bool IsMixedStereo(const AudioFrame& frame) {
  const int64_t per_channel = frame.size() / 4;
  for (int64_t i = 0; i < per_channel; ++i) {
    if (frame.data()[2 * i] != 0 || frame.data()[2 * i + 1] != 0)
      return false;
  }
  return per_channel > 0;
}

class DenoiseFrameProcessorTest : public ::testing::Test {
 protected:
  void Make(int32_t denoiser_type) {
    processor_ = std::make_shared<DenoiseFrameProcessor>();
    processor_->SetDenoiserType(denoiser_type);
    processor_->SetSource(std::shared_ptr<AudioTrackReader>(raw_, raw_.get()));
    processor_->SetSink(
        std::shared_ptr<AudioTrackWriter>(denoised_, denoised_.get()));
  }

  std::shared_ptr<FakeTrack> raw_ = std::make_shared<FakeTrack>();
  std::shared_ptr<FakeTrack> denoised_ = std::make_shared<FakeTrack>();
  std::shared_ptr<DenoiseFrameProcessor> processor_;
};

TEST_F(DenoiseFrameProcessorTest, FortyMillisecondsMoveTwoDenoisedFrames) {
  Make(1);
  EXPECT_EQ(denoised_->provider_.lock(), processor_);
  for (int i = 0; i < 3; ++i)
    raw_->queued_.push_back(StereoFrame(48000, 20));
  processor_->OnDataRequested("ignored", 40);
  ASSERT_EQ(denoised_->written_.size(), 2u);
  for (const auto& frame : denoised_->written_) {
    EXPECT_EQ(frame->size(), 3840u);
    EXPECT_TRUE(IsMixedStereo(*frame));
  }
  EXPECT_EQ(raw_->queued_.size(), 1u);
  EXPECT_EQ(raw_->read_requests_, (std::vector<int32_t>{20, 20}));
}

TEST_F(DenoiseFrameProcessorTest, RequestSizes) {
  struct Case {
    int32_t ms;
    size_t moved;
  };
  // At least one frame; then until the request is covered.
  const Case cases[] = {{-5, 1}, {0, 1}, {1, 1}, {20, 1}, {21, 2},
                        {60, 3}, {100, 4}};  // 100: the raw track runs dry
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    raw_ = std::make_shared<FakeTrack>();
    denoised_ = std::make_shared<FakeTrack>();
    Make(1);
    for (int i = 0; i < 4; ++i)
      raw_->queued_.push_back(StereoFrame(48000, 20));
    processor_->OnDataRequested("", c.ms);
    EXPECT_EQ(denoised_->written_.size(), c.moved);
  }
}

TEST_F(DenoiseFrameProcessorTest, AnEmptyRawTrackWritesNothing) {
  Make(1);
  processor_->OnDataRequested("", 20);
  EXPECT_TRUE(denoised_->written_.empty());
  EXPECT_EQ(raw_->read_requests_.size(), 1u);
}

TEST_F(DenoiseFrameProcessorTest, OtherTypesPassFramesUnchanged) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  for (int32_t type : {0, 2, 3, -1, 100}) {
    SCOPED_TRACE(type);
    raw_ = std::make_shared<FakeTrack>();
    denoised_ = std::make_shared<FakeTrack>();
    Make(type);
    raw_->queued_.push_back(StereoFrame(48000, 20));
    processor_->OnDataRequested("", 20);
    ASSERT_EQ(denoised_->written_.size(), 1u);
    EXPECT_TRUE(IsUntouchedStereo(*denoised_->written_[0]));
  }
  EXPECT_EQ(log.Count("SetStrategy"), 0);
}

TEST_F(DenoiseFrameProcessorTest, TheDenoiserIsSetUpAgainOnlyWhenTheFormatChanges) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  Make(1);
  raw_->queued_.push_back(StereoFrame(44100, 20));
  raw_->queued_.push_back(StereoFrame(44100, 20));
  processor_->OnDataRequested("", 40);
  raw_->queued_.push_back(StereoFrame(48000, 20));
  raw_->queued_.push_back(StereoFrame(48000, 20));
  processor_->OnDataRequested("", 20);
  processor_->OnDataRequested("", 20);
  ASSERT_EQ(denoised_->written_.size(), 4u);
  for (const auto& frame : denoised_->written_)
    EXPECT_TRUE(IsMixedStereo(*frame));
  EXPECT_EQ(log.Count("SetStrategy: strategy=1 sr=44100 ch=2"), 1);
  EXPECT_EQ(log.Count("SetStrategy: strategy=1 sr=48000 ch=2"), 1);
  EXPECT_EQ(log.Count("SetStrategy"), 2);
}

TEST_F(DenoiseFrameProcessorTest, AFrameWithoutADurationIsPassedAndEndsTheRequest) {
  struct Case {
    const char* what;
    std::shared_ptr<AudioFrame> frame;
  };
  auto one_byte = MakeSharedAudioFrame();
  one_byte->set_sample_rate(48000);
  one_byte->set_channels(2);
  one_byte->SetData("x", 1);
  auto no_channels = StereoFrame(48000, 20);
  no_channels->set_channels(0);
  auto no_rate = StereoFrame(48000, 20);
  no_rate->set_sample_rate(0);
  const Case cases[] = {{"one byte", one_byte},
                        {"no channels", no_channels},
                        {"no rate", no_rate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw_ = std::make_shared<FakeTrack>();
    denoised_ = std::make_shared<FakeTrack>();
    Make(1);
    const std::vector<uint8_t> before(c.frame->buffer().Data(),
                                      c.frame->buffer().Data() +
                                          c.frame->size());
    raw_->queued_.push_back(c.frame);
    raw_->queued_.push_back(StereoFrame(48000, 20));
    processor_->OnDataRequested("", 100);
    ASSERT_EQ(denoised_->written_.size(), 1u);
    EXPECT_EQ(denoised_->written_[0], c.frame);
    EXPECT_EQ(std::vector<uint8_t>(c.frame->buffer().Data(),
                                   c.frame->buffer().Data() + c.frame->size()),
              before);
    EXPECT_EQ(raw_->queued_.size(), 1u);
  }
}

TEST_F(DenoiseFrameProcessorTest, NothingWithoutSourceOrSink) {
  auto processor = std::make_shared<DenoiseFrameProcessor>();
  processor->SetDenoiserType(1);
  processor->OnDataRequested("", 20);
  processor->SetSource(std::shared_ptr<AudioTrackReader>(raw_, raw_.get()));
  raw_->queued_.push_back(StereoFrame(48000, 20));
  processor->OnDataRequested("", 20);
  EXPECT_EQ(raw_->queued_.size(), 1u);
  processor->SetSink(nullptr);
  processor->OnDataRequested("", 20);
  EXPECT_EQ(raw_->queued_.size(), 1u);
}

TEST_F(DenoiseFrameProcessorTest, ARequestAllocatesNothing) {
  Make(1);
  // The first frame sets the denoiser up (and logs); later ones do not.
  raw_->queued_.push_back(StereoFrame(48000, 20));
  processor_->OnDataRequested("", 20);
  for (int i = 0; i < 20; ++i)
    raw_->queued_.push_back(StereoFrame(48000, 20));
  raw_->read_requests_.reserve(64);
  const uint64_t before = base::test::ThreadAllocationCount();
  for (int i = 0; i < 10; ++i)
    processor_->OnDataRequested("", 40);
  EXPECT_EQ(base::test::ThreadAllocationCount() - before, 0u);
  EXPECT_EQ(denoised_->written_.size(), 21u);
}

// With the engine's own tracks: a read of the denoised track pulls the
// raw frames through the processor.
TEST(DenoiseFrameProcessorTrackTest, ReadingTheDenoisedTrackPullsRawFrames) {
  std::shared_ptr<AudioTrack> raw = CreateAudioTrack(kBgmSourcePlayout, "raw");
  std::shared_ptr<AudioTrack> denoised =
      CreateAudioTrack(kBgmSourcePlayout, "denoised");
  ASSERT_TRUE(raw && denoised);
  auto processor = std::make_shared<DenoiseFrameProcessor>();
  processor->SetDenoiserType(0);
  processor->SetSource(raw->GetReader());
  processor->SetSink(denoised->GetWriter());
  for (int i = 0; i < 5; ++i)
    raw->GetWriter()->WriteFrame(StereoFrame(48000, 20));
  int pulled = 0;
  for (int i = 0; i < 5; ++i) {
    auto frame = denoised->GetReader()->ReadFrame(20);
    if (!frame)
      continue;
    ++pulled;
    EXPECT_EQ(frame->size(), 3840u);
    EXPECT_TRUE(IsUntouchedStereo(*frame)) << i;
  }
  EXPECT_EQ(pulled, 5);
  // Once the pipeline drops the processor, reads find no provider.
  processor.reset();
  raw->GetWriter()->WriteFrame(StereoFrame(48000, 20));
  EXPECT_EQ(denoised->GetReader()->ReadFrame(20), nullptr);
  EXPECT_EQ(raw->GetCachedDurationMs(), 20);
}

}  // namespace
}  // namespace player
}  // namespace voxcore
}  // namespace nuvela
