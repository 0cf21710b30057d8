#include "sdk/voxcore/denoise/zr_denoise_processor.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "nuvela_base/logger/logging.h"
#include "sdk/common/qvex_inference/inference_impl.h"
#include "src/ains/ains_filter.h"
#include "src/common/vek_log.h"
#include "vek_wrapper/vek_wrapper.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr LogTag kTag{"voxcore-denoise", true};
constexpr int32_t kLogInfo = 0;
constexpr int32_t kLogWarning = 1;
constexpr int32_t kLogError = 2;

#define DENOISE_LOG(severity, ...) \
  LogPrintTagged((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

constexpr int32_t kAnsOff = 0;
constexpr int32_t kAnsClassic = 100;
constexpr int32_t kAnsAi = 120;

// Model files of strategies 1 to 3.
constexpr int32_t kStrategyModelFiles[] = {9, 23, 29};

int32_t ModelFileForStrategy(DenoiseStrategy strategy) {
  return strategy >= 1 && strategy <= 3 ? kStrategyModelFiles[strategy - 1]
                                        : 0;
}

// The library's model id of a model file; -1 for files it has no slot for.
// (The model-file ids of this namespace share some of the names.)
int32_t VekModelIdForModelFile(int32_t model_file_id) {
  switch (model_file_id) {
    case 4:
      return ::kModelAiSuperNoiseReduction;
    case 5:
      return ::kModelAiVoiceProtection;
    case 9:
      return ::kModelAiNsPercepnet;
    case 23:
      return ::kModelAiNsAsr;
    case 29:
      return ::kModelAiNsDf2Meeting32K;
    default:
      return -1;
  }
}

// The wrapper's events are not acted on here.
class DenoiseWrapperObserver : public VekWrapperObserver {};

// The audio-processing library's lines, in the SDK's log: a model that
// cannot be loaded or run is an error, everything else information. Plain:
// the library's lines carry their own figures and are not filtered as ours.
void ForwardLibraryLine(void* /*user*/, int32_t level, const char* text) {
  const bool failure =
      level == kVekLogModelLoadFailed || level == kVekLogInferenceFailed;
  LogPrintTaggedPlain(failure ? kLogError : kLogInfo, __FILE__, __LINE__,
                      &kTag, "[vek] %s", text ? text : "");
}

}  // namespace

class ZRDenoiseProcessor::Impl
    : public ModelFileObserver,
      public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(Settings settings)
      : create_wrapper_(settings.create_wrapper
                            ? std::move(settings.create_wrapper)
                            : VekWrapperCreator(&CreateVekWrapper)),
        request_model_file_(settings.request_model_file
                                ? std::move(settings.request_model_file)
                                : DefaultModelFileRequester()),
        path_manager_(
            VekAiModelPathManager::Create(std::move(settings.path_manager))) {
    // Without a callback the library's lines would be lost; a host that
    // reads them itself (the audio-processing filter) keeps its own.
    VekWrapper::SetLogCallbackIfNone(&ForwardLibraryLine);
  }

  bool SetStrategy(DenoiseStrategy strategy, int32_t sample_rate,
                   int32_t channels) {
    DENOISE_LOG(kLogInfo, "SetStrategy: strategy=%d sr=%d ch=%d", strategy,
                sample_rate, channels);
    VekWrapper* made = create_wrapper_(strategy != 0, 0, false,
                                       &ZRDenoiseProcessor::CreateInferenceNet);
    if (!made) {
      DENOISE_LOG(kLogError, "failed to create vek dsp wrapper");
      return false;
    }
    wrapper_.reset(made, &VekWrapper::Destroy);
    upgrade_pending_.store(false, std::memory_order_release);
    wrapper_->SetObserver(&observer_);
    wrapper_->SetAecLevel(0);
    wrapper_->SetAgcLevel(0);
    wrapper_->SetAecSoundcardMode(-1);
    wrapper_->SetAdaptiveAnsMode(-1);
    strategy_ = strategy;
    if (strategy == 0) {
      wrapper_->SetAnsLevel(kAnsOff);
      DENOISE_LOG(kLogInfo, "strategy=None, ANS disabled");
      return true;
    }
    wrapper_->SetAinsDccrnCreator(&CreateAinsFilterDccrn);
    DENOISE_LOG(kLogInfo, "DCCRN AINS enabled");
    wrapper_->SetAinsDf2MeetingCreator(&CreateAinsFilterDf2Meeting);
    DENOISE_LOG(kLogInfo, "Meeting AINS enabled");
    wrapper_->SetAinsPercepnetCreator(&CreateAinsFilterPercepnet);
    DENOISE_LOG(kLogInfo, "Percepnet AINS enabled");
    wrapper_->SetAinsDf2AsrFriendlyCreator(&CreateAinsFilterDf2AsrFriendly);
    DENOISE_LOG(kLogInfo, "DF2 ASR-friendly AINS enabled");

    const int32_t model_file = ModelFileForStrategy(strategy);
    if (model_file != 0 && path_manager_->IsModelReady(model_file)) {
      upgrade_pending_.store(true, std::memory_order_release);
      return true;
    }
    // Without a model file (a strategy outside 1..3) there is nothing to
    // fetch: asking for id 0 would hold the path manager's single download
    // slot for good.
    if (model_file != 0) {
      path_manager_->Download(model_file);
      request_model_file_(model_file, weak_from_this());
    }
    wrapper_->SetAnsLevel(kAnsClassic);
    wrapper_->SetFarFieldThreshold(0.0f);
    // The ordinary first run: no fault to warn of.
    DENOISE_LOG(kLogInfo,
                "AI model not downloaded, triggering download: %d. Falling "
                "back to traditional ANS, will upgrade when ready.",
                model_file);
    return true;
  }

  void Process(int16_t* data, int32_t sample_rate, int32_t channels,
               int32_t samples_per_channel) {
    // Strategy 0 passes audio through untouched, stereo included: mixing it
    // to mono would change it although nothing is suppressed. A frame
    // without a format is not audio the library can take.
    if (!wrapper_ || !data || samples_per_channel <= 0 || sample_rate <= 0 ||
        channels <= 0 || strategy_ == 0)
      return;
    if (upgrade_pending_.load(std::memory_order_acquire))
      UpgradeToAiNs(ModelFileForStrategy(strategy_));
    if (channels != 2) {
      wrapper_->Process(data, sample_rate, channels, samples_per_channel, true);
      return;
    }
    const size_t frames = static_cast<size_t>(samples_per_channel);
    if (mono_.size() < frames)
      mono_.resize(frames);
    for (size_t i = 0; i < frames; ++i)
      mono_[i] = static_cast<int16_t>((data[2 * i] + data[2 * i + 1]) / 2);
    wrapper_->Process(mono_.data(), sample_rate, 1, samples_per_channel, true);
    for (size_t i = 0; i < frames; ++i)
      data[2 * i] = data[2 * i + 1] = mono_[i];
  }

  void OnModelFileCompleted(int32_t id,
                            bool success,
                            bool is_local_cached,
                            const base::FilePath& /*path*/,
                            const std::string& /*version*/) override {
    if (!success) {
      // A failure without a transfer is an environment that downloads
      // nothing (the model manager said why, once): no fault to warn of.
      DENOISE_LOG(is_local_cached ? kLogInfo : kLogWarning,
                  "model download failed, stay on traditional ANS, id=%d", id);
      return;
    }
    if (id != ModelFileForStrategy(strategy_.load()))
      return;
    DENOISE_LOG(kLogInfo, "model downloaded, will upgrade to AI NS, id=%d", id);
    upgrade_pending_.store(true, std::memory_order_release);
  }

 private:
  static VekWrapper* CreateVekWrapper(bool use_32k, int32_t filter_type,
                                      bool low_power, NetFactory factory) {
    return VekWrapper::Create(use_32k, filter_type, low_power, factory);
  }

  // Switches to the AI model once the path manager has recorded its files;
  // until then the flag stays up and the next frame asks again (the path
  // manager records on its own runner, after the completion that raised
  // the flag).
  void UpgradeToAiNs(int32_t model_file_id) {
    if (!wrapper_ || !path_manager_->IsModelReady(model_file_id))
      return;
    const VekAiModelPathManager::Paths paths =
        path_manager_->GetModelPath(model_file_id);
    const int32_t vek_model_id = VekModelIdForModelFile(model_file_id);
    DENOISE_LOG(kLogInfo,
                "upgraded to AI NS: strategy=%d model_file_id=%d "
                "vek_model_id=%d proto=%s model=%s",
                strategy_.load(), model_file_id, vek_model_id,
                paths.first.c_str(), paths.second.c_str());
    wrapper_->SetModelInfo(vek_model_id, paths.second.c_str(),
                           paths.first.c_str());
    wrapper_->SetAnsLevel(kAnsAi);
    wrapper_->SetFarFieldThreshold(0.0f);
    upgrade_pending_.store(false, std::memory_order_release);
  }

  const VekWrapperCreator create_wrapper_;
  const ModelFileRequester request_model_file_;
  const std::shared_ptr<VekAiModelPathManager> path_manager_;
  DenoiseWrapperObserver observer_;
  std::shared_ptr<VekWrapper> wrapper_;
  // Read by completions on the model-file manager's runner.
  std::atomic<DenoiseStrategy> strategy_{0};
  std::atomic<bool> upgrade_pending_{false};
  // The mono mix of a stereo frame, kept between frames.
  std::vector<int16_t> mono_;
};

ZRDenoiseProcessor::ZRDenoiseProcessor() : ZRDenoiseProcessor(Settings()) {}

ZRDenoiseProcessor::ZRDenoiseProcessor(Settings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

ZRDenoiseProcessor::~ZRDenoiseProcessor() = default;

bool ZRDenoiseProcessor::SetStrategy(DenoiseStrategy strategy,
                                     int32_t sample_rate,
                                     int32_t channels) {
  return impl_->SetStrategy(strategy, sample_rate, channels);
}

void ZRDenoiseProcessor::Process(int16_t* data, int32_t sample_rate,
                                 int32_t channels,
                                 int32_t samples_per_channel) {
  impl_->Process(data, sample_rate, channels, samples_per_channel);
}

InferenceNet* ZRDenoiseProcessor::CreateInferenceNet(void* /*holder*/) {
  return nuvela::CreateInferenceNet();
}

}  // namespace voxcore
}  // namespace nuvela
