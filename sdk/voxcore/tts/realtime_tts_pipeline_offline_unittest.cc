// The synthesis pipeline in offline mode over the on-device engine: a tiny
// voice and common resources written and signed at run time, handed over
// through the experimental-API calls, as an application would.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/private_home.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/extensions/model_file_manager/test/scoped_model_file_sandbox.h"
#include "sdk/extensions/model_file_manager/tools/model_package.h"
#include "sdk/voxcore/data_report/test/local_quality_service.h"
#include "sdk/voxcore/tts/offline/test/engine_fixture.h"
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"

namespace nuvela {
namespace voxcore {
namespace {

// Report caches and log files stay out of the real home.
test::PrivateHome g_home;

// A finished start reports its key metrics: to loopback, never the
// built-in host.
class LoopbackQualityReports : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(test::RouteQualityReportsToLoopback()); }
};
testing::Environment* const g_loopback_reports =
    testing::AddGlobalTestEnvironment(new LoopbackQualityReports());

// The voice is written at this rate; the engine speaks at it.
constexpr int32_t kVoiceRate = 16000;

class RecordingListener : public IRealtimeTTSListener {
 public:
  void OnStarted() override { Add("started"); }
  void OnPlaybackProgress(const std::string& text_id,
                          const std::string& text_slice) override {
    Add("progress " + text_id + " " + text_slice);
  }
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) override {
    std::lock_guard<std::mutex> hold(mutex_);
    frames_.push_back(frame);
  }
  void OnCompleted(int32_t code, const std::string& message) override {
    Add("completed " + std::to_string(code) + " " + message);
  }

  // True once a line starting with |prefix| came (at most a minute: the
  // engine is slow under the sanitizers on a busy machine).
  bool WaitFor(const std::string& prefix) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::minutes(1), [&] {
      for (const std::string& line : lines_) {
        if (line.compare(0, prefix.size(), prefix) == 0)
          return true;
      }
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  std::vector<SynthesizeAudioFrame> frames() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
  }

 private:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<SynthesizeAudioFrame> frames_;
};

std::string PathCall(const std::string& api, const std::string& path) {
  return "{\"api\": \"" + api + "\", \"params\": {\"path\": \"" + path +
         "\"}}";
}

// Signed common resources and voice in a temporary directory, with the
// model-file sandbox they are verified and cached in.
class OfflinePipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.IsValid());
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    dir_ = temp_.GetPath().value();
    ASSERT_TRUE(::voxcore::offline::test::WriteCommonResources(dir_ + "/common"));
    ASSERT_TRUE(::voxcore::offline::test::WriteEngineVoice(
        dir_ + "/voice", ::voxcore::offline::test::EngineVoiceSpec(), kVoiceRate));
    std::string error;
    for (const char* name : {"/common", "/voice"}) {
      ASSERT_TRUE(SignModelDirectory(base::FilePath(dir_ + name), "2.0",
                                     key_.private_key_pem(), &error))
          << error;
    }
    pipeline_->SetListener(listener_);
  }
  void TearDown() override {
    pipeline_->Stop();
    pipeline_.reset();
  }

  // Frames to the application only: nothing plays.
  int Start(const std::string& common,
            const std::string& voice,
            const std::string& voice_name) {
    pipeline_->CallExperimentalAPI(
        PathCall("setOfflineCommonResourcePath", common));
    pipeline_->CallExperimentalAPI(
        PathCall("setOfflineVoiceResourcePath", voice));
    RealtimeTTSStartParams params;
    params.mode = 1;
    params.voice_name = voice_name;
    params.audio_output_mode = 1;
    return pipeline_->Start(params);
  }

  test::ScopedModelFileSandbox sandbox_;
  test::ScopedModelSigningKey key_;
  base::ScopedTempDir temp_;
  std::string dir_;
  std::shared_ptr<RecordingListener> listener_ =
      std::make_shared<RecordingListener>();
  std::shared_ptr<RealtimeTTSPipeline> pipeline_ = RealtimeTTSPipeline::Create();
};

TEST_F(OfflinePipelineTest, SpeaksAppendedTextAtTheVoiceRate) {
  ASSERT_EQ(0, Start(dir_ + "/common", dir_ + "/voice", "aurela"));
  ASSERT_TRUE(listener_->WaitFor("started"));
  ASSERT_EQ(0, pipeline_->AppendText("t1", "你好。", false));
  ASSERT_EQ(0, pipeline_->AppendText("t2", "中国。", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"started", "completed 0 "}),
            listener_->lines());

  const std::vector<SynthesizeAudioFrame> frames = listener_->frames();
  ASSERT_FALSE(frames.empty());
  std::vector<std::string> ids;
  std::vector<std::string> spoken;  // each id's slices, joined
  for (const SynthesizeAudioFrame& frame : frames) {
    if (ids.empty() || ids.back() != frame.text_id) {
      ids.push_back(frame.text_id);
      spoken.emplace_back();
    }
    spoken.back() += frame.text_slice;
    SCOPED_TRACE(frame.text_id + " " + frame.text_slice);
    EXPECT_EQ(kVoiceRate, frame.sample_rate);
    EXPECT_EQ(1, frame.channel_count);
    EXPECT_EQ(16, frame.bit_width);
    EXPECT_EQ(0u, frame.pcm.size() % 2);
    EXPECT_GT(frame.progress, 0.0);
    EXPECT_LE(frame.progress, 1.0);
  }
  EXPECT_EQ((std::vector<std::string>{"t1", "t2"}), ids);
  EXPECT_EQ((std::vector<std::string>{"你好。", "中国。"}), spoken);
  EXPECT_EQ(1.0, frames.back().progress);

  // Speech, not silence: an RMS well above the 16-bit quantisation step.
  for (const std::string& id : {"t1", "t2"}) {
    SCOPED_TRACE(id);
    double sum = 0;
    size_t count = 0;
    for (const SynthesizeAudioFrame& frame : frames) {
      if (frame.text_id != id)
        continue;
      for (size_t i = 0; i + 1 < frame.pcm.size(); i += 2) {
        int16_t sample;
        memcpy(&sample, &frame.pcm[i], sizeof(sample));
        sum += static_cast<double>(sample) * sample;
        ++count;
      }
    }
    // The tiny voice speaks a few dozen samples per syllable.
    EXPECT_GT(count, 0u);
    EXPECT_GT(std::sqrt(sum / std::max<size_t>(count, 1)), 30.0);
  }
}

// Text after the last sentence with nothing to say (a space, the empty end
// mark) is spoken as nothing, not as a failure of the start.
TEST_F(OfflinePipelineTest, BlankRestAtTheEndCompletesTheStart) {
  ASSERT_EQ(0, Start(dir_ + "/common", dir_ + "/voice", "aurela"));
  ASSERT_TRUE(listener_->WaitFor("started"));
  ASSERT_EQ(0, pipeline_->AppendText("t1", "你好。 ", false));
  ASSERT_EQ(0, pipeline_->AppendText("t2", "", true));
  ASSERT_TRUE(listener_->WaitFor("completed"));
  EXPECT_EQ((std::vector<std::string>{"started", "completed 0 "}),
            listener_->lines());
  EXPECT_FALSE(listener_->frames().empty());
}

// Start records the engine cannot take end the start with the pipeline's
// code for the engine's status.
TEST_F(OfflinePipelineTest, UnusableVoicesEndTheStart) {
  base::ScopedTempDir unsigned_voice;
  ASSERT_TRUE(unsigned_voice.CreateUniqueTempDir());
  ASSERT_TRUE(::voxcore::offline::test::WriteEngineVoice(
      unsigned_voice.GetPath().value(), ::voxcore::offline::test::EngineVoiceSpec(),
      kVoiceRate));
  struct Case {
    const char* name;
    std::string voice_path;
    const char* voice_name;
    const char* completion;
  };
  const Case cases[] = {
      // Resource unavailable (3).
      {"missing voice", dir_ + "/no-such-voice", "aurela",
       "completed 102 offline init failed"},
      {"unsigned voice", unsigned_voice.GetPath().value(), "aurela",
       "completed 102 offline init failed"},
      // Unsupported voice name (2).
      {"unknown voice name", dir_ + "/voice", "voice-1",
       "completed 2 offline init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    listener_ = std::make_shared<RecordingListener>();
    pipeline_->SetListener(listener_);
    ASSERT_EQ(0, Start(dir_ + "/common", c.voice_path, c.voice_name));
    ASSERT_TRUE(listener_->WaitFor("completed"));
    EXPECT_EQ(std::vector<std::string>{c.completion}, listener_->lines());
    EXPECT_TRUE(listener_->frames().empty());
  }
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
