/*
 * Checks the denoise processor from both ends: two tests run it on the real library and look at
 * samples, log and standard output, the others on a recording wrapper. That wrapper writes its
 * calls to a log shared with the fixture, so a test compares the exact order of configuration
 * calls. Model-file requests go into two lists, one for the processor and one for its path
 * manager, and the test plays the download manager by calling the stored observers. An upgrade
 * shows only after the path manager has its files, its runner was pumped and another frame was
 * processed.
 */
#include "sdk/voxcore/denoise/zr_denoise_processor.h"

#include <memory>
#include <string>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "nuvela_base/logger/log_filter.h"
#include "sdk/extensions/model_file_manager/test/model_package_faults.h"
#include "sdk/voxcore/denoise/test/recording_vek_wrapper.h"
#include "src/ains/ains_filter.h"

namespace nuvela {
namespace voxcore {
namespace {

using test::RecordingVekWrapper;
using test::WrapperCallLog;

// Expected right after creation for strategy 0 and the AI strategies alike, in this order, since
// the tests compare whole vectors.
const std::vector<std::string> kCommonSetUp = {
    "SetObserver", "SetAecLevel 0", "SetAgcLevel 0", "SetAecSoundcardMode -1",
    "SetAdaptiveAnsMode -1"};
// Expected for the AI strategies only. The order matches the function pointers compared in
// MissingModelRunsClassicAndAsksForTheFile.
const std::vector<std::string> kCreators = {
    "SetAinsDccrnCreator", "SetAinsDf2MeetingCreator", "SetAinsPercepnetCreator",
    "SetAinsDf2AsrFriendlyCreator"};

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The observer is held weakly, so a stored request does not keep its target alive; the destruction
// test relies on that.
struct Request {
  int32_t id;
  std::weak_ptr<ModelFileObserver> observer;
};

class ZRDenoiseProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is one per process, so what it remembers from an earlier test could change the
    // line counts in this one.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    Make();
  }

  // Also called in mid-test to get a fresh processor. The call log, the runner and both request
  // lists are kept, so a caller clears what it wants empty, and a set |refuse| stays set.
  void Make() {
    ZRDenoiseProcessor::Settings s;
    s.create_wrapper = RecordingVekWrapper::Creator(wrapper_);
    // One SetStrategy with a missing model puts one entry in each list. Keeping them apart lets a
    // test report a download to one side and not yet to the other.
    s.request_model_file = [this](int32_t id,
                                  std::weak_ptr<ModelFileObserver> o) {
      processor_requests_.push_back({id, o});
    };
    s.path_manager.request = [this](int32_t id,
                                    std::weak_ptr<ModelFileObserver> o) {
      path_requests_.push_back({id, o});
    };
    s.path_manager.runner = runner_;
    processor_ = std::make_unique<ZRDenoiseProcessor>(std::move(s));
  }

  // A signed directory holding model file |id|'s two files, reported to
  // the path manager's request as a finished download.
  std::string DeliverToPathManager(int32_t id) {
    VekAiModelPathManager::Paths names;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method returns a
    // string.
    EXPECT_TRUE(VekAiModelPathManager::GetModelFileNames(id, &names));
    const base::FilePath dir = temp_.GetPath().Append(std::to_string(id));
    test::WriteSignedModelDirectory(
        dir, {{names.first, "param"}, {names.second, "weights"}}, "1.0",
        key_.private_key_pem());
    // Answers each recorded request for |id|. Without an earlier SetStrategy that asked for this
    // file there is no entry, and the delivery reaches nobody.
    for (const Request& r : path_requests_) {
      if (r.id == id) {
        auto observer = r.observer.lock();
        EXPECT_NE(observer, nullptr);
        if (observer)
          observer->OnModelFileCompleted(id, true, false, dir, "1.0");
      }
    }
    // The runner is manual: what the report posted to it runs only when pumped, so without this
    // the path manager could still lack the files on return.
    runner_->RunUntilIdle();
    return dir.value();
  }

  // Reports to the observer of the newest request, whatever |id| says, so a test can send a
  // completion for a file the processor is not waiting for. The path "/m" is a dummy: the upgrade
  // takes its paths from the path manager.
  void CompleteAtProcessor(int32_t id, bool success) {
    ASSERT_FALSE(processor_requests_.empty());
    auto observer = processor_requests_.back().observer.lock();
    ASSERT_NE(observer, nullptr);
    observer->OnModelFileCompleted(id, success, false,
                                   base::FilePath(success ? "/m" : ""),
                                   success ? "1.0" : "");
  }

  // One frame is 320 samples, 20 ms at 16 kHz. The buffer is reused, so a later frame starts from
  // the earlier one's output; callers look only at the recorded calls.
  void ProcessMono(int frames = 1) {
    std::vector<int16_t> pcm(320, 7);
    for (int i = 0; i < frames; ++i)
      processor_->Process(pcm.data(), 16000, 1, 320);
  }

  test::ScopedModelSigningKey key_;
  base::ScopedTempDir temp_;
  std::shared_ptr<WrapperCallLog> wrapper_ = std::make_shared<WrapperCallLog>();
  std::shared_ptr<test::ManualDispatchQueue> runner_ =
      std::make_shared<test::ManualDispatchQueue>();
  std::vector<Request> processor_requests_;
  std::vector<Request> path_requests_;
  // Declared last and so destroyed first: the request callbacks write into the lists above, which
  // must outlive the processor.
  std::unique_ptr<ZRDenoiseProcessor> processor_;
};

TEST(ZRDenoiseProcessorRealWrapperTest, StrategyZeroLeavesEverySampleAlone) {
  struct Format {
    int32_t rate, channels;
  };
  const Format formats[] = {{16000, 1}, {32000, 1}, {44100, 2}, {48000, 2},
                            {48000, 6}};
  for (const Format& f : formats) {
    SCOPED_TRACE(testing::Message() << f.rate << " " << f.channels);
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    ZRDenoiseProcessor denoise;
    ASSERT_TRUE(denoise.SetStrategy(0, f.rate, f.channels));
    EXPECT_EQ(log.Count("[voxcore-denoise]strategy=None, ANS disabled"), 1);
    const int32_t per_channel = f.rate / 50;
    std::vector<int16_t> pcm(static_cast<size_t>(per_channel) * f.channels);
    // Neighbouring samples differ by 7919 before wrapping, so left and right are never equal. The
    // first stereo pair is -32768 and -24849; a mix-down would turn both into -28808 and fail the
    // comparison.
    for (size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
    const std::vector<int16_t> original = pcm;
    // Process works in place, so each frame gets the result of the one before, and an early change
    // is carried to the final comparison.
    for (int frame = 0; frame < 5; ++frame)
      denoise.Process(pcm.data(), f.rate, f.channels, per_channel);
    EXPECT_EQ(pcm, original);
  }
}

// The library's own lines (its handle made, configured and released) reach
// the SDK's log, tagged, and nothing reaches the host's standard output.
TEST(ZRDenoiseProcessorRealWrapperTest, LibraryLinesGoToTheLogNotToStdout) {
  LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
  test::LogCapture log;
  testing::internal::CaptureStdout();
  {
    // The inner scope ends the processor before the captured output is read, so the second
    // handle's release is covered too.
    ZRDenoiseProcessor denoise;
    // The second strategy releases the first wrapper's handle.
    ASSERT_TRUE(denoise.SetStrategy(0, 16000, 1));
    ASSERT_TRUE(denoise.SetStrategy(0, 48000, 2));
    std::vector<int16_t> pcm(960 * 2, 5);
    denoise.Process(pcm.data(), 48000, 2, 960);
  }
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Each handle's creation, configuration and release, and the delegate's
  // three changes (two wrappers named, then none), all tagged.
  for (const std::string& line : log.lines()) {
    if (line.find("VekAudioEnhance_") != std::string::npos)
      EXPECT_NE(std::string::npos, line.find("[voxcore-denoise][vek] ")) << line;
  }
  // One handle per SetStrategy. The first is freed when the second strategy replaces it, the
  // second by the destructor.
  EXPECT_EQ(2, log.Count("] VekAudioEnhance_Create"));
  EXPECT_EQ(2, log.Count("] VekAudioEnhance_Free"));
  EXPECT_EQ(2, log.Count("[vek] VekAudioEnhance_SetConfig: request 100"));
  EXPECT_EQ(3, log.Count("[vek] VekAudioEnhance_SetConfig: request 300"));
}

TEST_F(ZRDenoiseProcessorTest, StrategyZeroSetsNoiseSuppressionOff) {
  test::LogCapture log;
  ASSERT_TRUE(processor_->SetStrategy(0, 48000, 2));
  EXPECT_EQ(log.Count("[voxcore-denoise]SetStrategy: strategy=0 sr=48000 ch=2"),
            1);
  // The numbers after Create are the creator's first three arguments. Strategy 0 leaves use_32k
  // off and registers no network creators, while the AI strategies expect "Create 1 0 0".
  EXPECT_EQ(wrapper_->Configuration(),
            Concat({{"Create 0 0 0"}, kCommonSetUp, {"SetAnsLevel 0"}}));
  EXPECT_TRUE(processor_requests_.empty());
  EXPECT_TRUE(path_requests_.empty());
}

TEST_F(ZRDenoiseProcessorTest, MissingModelRunsClassicAndAsksForTheFile) {
  struct Case {
    int32_t strategy;
    int32_t file;
  };
  for (const Case& c : {Case{1, 9}, Case{2, 23}, Case{3, 29}}) {
    SCOPED_TRACE(c.strategy);
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    processor_requests_.clear();
    path_requests_.clear();
    Make();
    // Cleared after Make, not before: replacing the previous round's processor destroys its
    // wrapper, which is recorded as "Destroy" in the same log.
    wrapper_->calls.clear();
    wrapper_->creators.clear();
    ASSERT_TRUE(processor_->SetStrategy(c.strategy, 16000, 1));
    EXPECT_EQ(wrapper_->Configuration(),
              Concat({{"Create 1 0 0"}, kCommonSetUp, kCreators,
                      {"SetAnsLevel 100", "SetFarFieldThreshold 0.0"}}));
    // All four creators are registered whichever strategy is chosen; only the requested file
    // differs. The casts are there to compare function pointers of different models in one vector.
    const std::vector<const void*> creators = {
        reinterpret_cast<const void*>(&CreateAinsFilterDccrn),
        reinterpret_cast<const void*>(&CreateAinsFilterDf2Meeting),
        reinterpret_cast<const void*>(&CreateAinsFilterPercepnet),
        reinterpret_cast<const void*>(&CreateAinsFilterDf2AsrFriendly)};
    EXPECT_EQ(wrapper_->creators, creators);
    ASSERT_EQ(processor_requests_.size(), 1u);
    EXPECT_EQ(processor_requests_[0].id, c.file);
    ASSERT_EQ(path_requests_.size(), 1u);
    EXPECT_EQ(path_requests_[0].id, c.file);
    for (const char* line :
         {"[voxcore-denoise]DCCRN AINS enabled",
          "[voxcore-denoise]Meeting AINS enabled",
          "[voxcore-denoise]Percepnet AINS enabled",
          "[voxcore-denoise]DF2 ASR-friendly AINS enabled"})
      EXPECT_EQ(log.Count(line), 1) << line;
    EXPECT_EQ(log.Count("[voxcore-denoise]AI model not downloaded, triggering "
                        "download: " +
                        std::to_string(c.file) +
                        ". Falling back to traditional ANS, will upgrade when "
                        "ready."),
              1);
  }
}

TEST_F(ZRDenoiseProcessorTest, NetworkFactoryMakesRuntimeNetworks) {
  ASSERT_TRUE(processor_->SetStrategy(3, 16000, 1));
  ASSERT_EQ(wrapper_->factory, &ZRDenoiseProcessor::CreateInferenceNet);
  // The factory returns a raw pointer that the caller owns. A new network has no inputs until a
  // model is loaded, and missing files give -1 rather than a crash.
  std::unique_ptr<InferenceNet> net(wrapper_->factory(nullptr));
  ASSERT_NE(net, nullptr);
  EXPECT_TRUE(net->GetInputIndexes().empty());
  EXPECT_EQ(net->LoadModel("/nonexistent.param", "/nonexistent.bin"), -1);
}

TEST_F(ZRDenoiseProcessorTest, StereoIsMixedTowardZeroAndWrittenToBoth) {
  struct Case {
    int16_t left, right, mixed;
  };
  // The sum needs more than 16 bits: 32767 + 32767 is 65534, halved to 32767. Negative odd sums
  // tell division from a shift: -3 + -4 is -7, which gives -3 here where an arithmetic shift would
  // give -4.
  const Case cases[] = {{3, 4, 3},          {-3, -4, -3},
                        {32767, 32767, 32767}, {-32768, -32768, -32768},
                        {32767, -32768, 0},  {1, -2, 0}};
  ASSERT_TRUE(processor_->SetStrategy(3, 16000, 2));
  // What the library returns: the sample plus one, so both channels are
  // seen to carry its output.
  wrapper_->transform = [](int16_t s) {
    // 32767 stays as it is, since adding one would wrap to -32768.
    return static_cast<int16_t>(s == 32767 ? s : s + 1);
  };
  std::vector<int16_t> stereo;
  for (const Case& c : cases) {
    stereo.push_back(c.left);
    stereo.push_back(c.right);
  }
  const int32_t frames = static_cast<int32_t>(std::size(cases));
  processor_->Process(stereo.data(), 16000, 2, frames);
  ASSERT_EQ(wrapper_->frames.size(), 1u);
  // Six stereo frames arrive as one channel of six samples, so the count stays per channel and
  // only the channel number changes.
  EXPECT_EQ(wrapper_->calls.back(),
            "Process 16000 1 " + std::to_string(frames) + " 1");
  for (int32_t i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    // The recorded frame is the input before |transform|. The pair 3, 4 is seen as 3, and both
    // output channels then hold 4.
    EXPECT_EQ(wrapper_->frames[0][i], cases[i].mixed);
    const int16_t out = static_cast<int16_t>(
        cases[i].mixed == 32767 ? 32767 : cases[i].mixed + 1);
    EXPECT_EQ(stereo[2 * i], out);
    EXPECT_EQ(stereo[2 * i + 1], out);
  }
  // Other channel counts reach the library as they are.
  std::vector<int16_t> three = {1, 2, 3, 4, 5, 6};
  processor_->Process(three.data(), 16000, 3, 2);
  EXPECT_EQ(wrapper_->calls.back(), "Process 16000 3 2 1");
  EXPECT_EQ(wrapper_->frames.back(), (std::vector<int16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(three, (std::vector<int16_t>{2, 3, 4, 5, 6, 7}));
}

TEST_F(ZRDenoiseProcessorTest, NoSamplesOrNoBufferDoesNothing) {
  std::vector<int16_t> pcm(4, 9);
  processor_->Process(pcm.data(), 16000, 1, 4);  // no wrapper yet
  // From here a wrapper exists, so the calls below are stopped by their arguments alone: no
  // samples, no data, a negative count, no rate, no channels.
  ASSERT_TRUE(processor_->SetStrategy(1, 16000, 1));
  processor_->Process(pcm.data(), 16000, 1, 0);
  processor_->Process(nullptr, 16000, 1, 4);
  processor_->Process(pcm.data(), 16000, 2, -1);
  processor_->Process(pcm.data(), 0, 1, 4);
  processor_->Process(pcm.data(), 16000, 0, 4);
  EXPECT_TRUE(wrapper_->frames.empty());
  EXPECT_EQ(pcm, std::vector<int16_t>(4, 9));
}

TEST_F(ZRDenoiseProcessorTest, ModelOnDiskUpgradesBeforeTheFirstFrame) {
  // This first call only makes the path manager ask for file 23, so that the delivery below has an
  // observer to answer.
  ASSERT_TRUE(processor_->SetStrategy(2, 16000, 1));
  const std::string dir = DeliverToPathManager(23);
  wrapper_->calls.clear();
  test::LogCapture log;
  // The new wrapper is created before the old one is destroyed, which is what lets a refused
  // creation keep the earlier one. No suppression level is set yet; that waits for the first
  // frame.
  ASSERT_TRUE(processor_->SetStrategy(2, 16000, 1));
  // The id is ready: no request, no classic fall-back.
  EXPECT_EQ(wrapper_->Configuration(),
            Concat({{"Create 1 0 0", "Destroy"}, kCommonSetUp, kCreators}));
  EXPECT_EQ(processor_requests_.size(), 1u);
  wrapper_->calls.clear();
  ProcessMono();
  const std::string param = dir + "/df2_asr_0817v1_model24.qvex.nuvelaparams";
  const std::string weights = dir + "/df2_asr_0817v1_model24.qvex.nuvelabin";
  // The whole upgrade comes before the frame is handed over, so this frame already runs on the AI
  // model. Weights go before parameters, and the 9 is the library's model id, not the model file 9
  // of strategy 1.
  EXPECT_EQ(wrapper_->calls,
            (std::vector<std::string>{
                "SetModelInfo 9 " + weights + " " + param, "SetAnsLevel 120",
                "SetFarFieldThreshold 0.0", "Process 16000 1 320 1"}));
  EXPECT_EQ(log.Count("[voxcore-denoise]upgraded to AI NS: strategy=2 "
                      "model_file_id=23 vek_model_id=9 proto=" +
                      param + " model=" + weights),
            1);
  // Once only.
  wrapper_->calls.clear();
  ProcessMono(2);
  EXPECT_EQ(wrapper_->Configuration(), std::vector<std::string>{});
}

TEST_F(ZRDenoiseProcessorTest, DownloadedModelUpgradesAtTheNextFrame) {
  ASSERT_TRUE(processor_->SetStrategy(3, 16000, 1));
  ProcessMono();
  wrapper_->calls.clear();

  // A success for another id and a failure change nothing.
  test::LogCapture log;
  CompleteAtProcessor(23, true);
  CompleteAtProcessor(29, false);
  EXPECT_EQ(log.Count("[voxcore-denoise]model download failed, stay on "
                      "traditional ANS, id=29"),
            1);
  ProcessMono();
  EXPECT_EQ(wrapper_->Configuration(), std::vector<std::string>{});

  // The processor hears of 29 before its path manager has recorded it: the
  // frame in between stays classic and the upgrade waits.
  CompleteAtProcessor(29, true);
  EXPECT_EQ(log.Count("[voxcore-denoise]model downloaded, will upgrade to AI "
                      "NS, id=29"),
            1);
  ProcessMono();
  EXPECT_EQ(wrapper_->Configuration(), std::vector<std::string>{});
  // Only the path manager is told here. The processor upgrades without a second report, so its
  // flag must have survived the frame that could not use it.
  const std::string dir = DeliverToPathManager(29);
  ProcessMono();
  const std::string base = dir + "/df2_super_ns_0521v1_ft1_ep60_v2.qvex.";
  EXPECT_EQ(wrapper_->Configuration(),
            (std::vector<std::string>{
                "SetModelInfo 12 " + base + "nuvelabin " + base + "nuvelaparams",
                "SetAnsLevel 120", "SetFarFieldThreshold 0.0"}));
}

TEST_F(ZRDenoiseProcessorTest, StrategiesWithoutAModelFileStayClassic) {
  for (int32_t strategy : {4, 100, -1}) {
    SCOPED_TRACE(strategy);
    wrapper_->calls.clear();
    ASSERT_TRUE(processor_->SetStrategy(strategy, 16000, 1));
    // From the second round on, the log also holds the "Destroy" of the previous wrapper, so only
    // the last two entries are compared.
    const std::vector<std::string> config = wrapper_->Configuration();
    EXPECT_EQ(std::vector<std::string>(config.end() - 2, config.end()),
              (std::vector<std::string>{"SetAnsLevel 100",
                                        "SetFarFieldThreshold 0.0"}));
    ProcessMono();
  }
  // Nothing asked for: the path manager's download slot stays free for a
  // later strategy.
  EXPECT_TRUE(processor_requests_.empty());
  EXPECT_TRUE(path_requests_.empty());
  ASSERT_TRUE(processor_->SetStrategy(1, 16000, 1));
  ASSERT_EQ(path_requests_.size(), 1u);
  EXPECT_EQ(path_requests_[0].id, 9);
}

TEST_F(ZRDenoiseProcessorTest, ARefusedWrapperKeepsTheEarlierOne) {
  ASSERT_TRUE(processor_->SetStrategy(3, 16000, 1));
  wrapper_->refuse = true;
  test::LogCapture log;
  EXPECT_FALSE(processor_->SetStrategy(1, 16000, 1));
  EXPECT_EQ(log.Count("[voxcore-denoise]failed to create vek dsp wrapper"), 1);
  EXPECT_EQ(wrapper_->live, 1);
  wrapper_->calls.clear();
  ProcessMono();
  // Exactly one call: the surviving wrapper is used as it was, with no new configuration from the
  // failed strategy.
  EXPECT_EQ(wrapper_->calls,
            std::vector<std::string>{"Process 16000 1 320 1"});

  // Without any wrapper Process leaves the audio alone.
  Make();
  // The new processor shares the old call log, where |refuse| is still set, so it never gets a
  // wrapper.
  EXPECT_FALSE(processor_->SetStrategy(1, 16000, 1));
  std::vector<int16_t> pcm(320, 5);
  processor_->Process(pcm.data(), 16000, 1, 320);
  EXPECT_EQ(pcm, std::vector<int16_t>(320, 5));
}

TEST_F(ZRDenoiseProcessorTest, ACompletionAfterDestructionIsDropped) {
  ASSERT_TRUE(processor_->SetStrategy(3, 16000, 1));
  ASSERT_EQ(processor_requests_.size(), 1u);
  ASSERT_EQ(path_requests_.size(), 1u);
  processor_.reset();
  EXPECT_EQ(wrapper_->live, 0);
  // A null lock means that neither manager can reach the processor any more, so a late report has
  // nothing to call.
  EXPECT_EQ(processor_requests_[0].observer.lock(), nullptr);
  EXPECT_EQ(path_requests_[0].observer.lock(), nullptr);
}

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
