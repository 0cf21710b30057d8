// ZRDenoiseProcessor: the noise-suppression front end of recognition and the
// denoise player. It drives one VekWrapper set for noise suppression only
// (echo control and gain control off). A strategy picks no suppression or
// one of three AI models; while the model's file is not on the device the
// classic suppression runs, the file is fetched, and the first frame after
// it arrived switches to the AI model.
//
//   ZRDenoiseProcessor denoise;
//   if (denoise.SetStrategy(3, 16000, 1))   // false: no wrapper could be made
//     denoise.Process(pcm, 16000, 1, 320);  // in place, every 20 ms
//
// Strategies: 0 none ("strategy=None"), 1 PercepNet (model file 9), 2 the
// ASR-friendly model (23), 3 the 32 kHz meeting model (29). Any other value
// makes the AI configuration without a model file and stays classic.
//
// Audio: interleaved 16-bit PCM, any rate the library takes; stereo is
// processed as its mean ((L + R) / 2, truncated toward zero) and the result
// written to both channels; other channel counts go to the library as they
// are.
//
// Threads: SetStrategy and Process on one thread at a time (the session's
// worker, or the denoise player's audio thread). The model-file manager
// reports on its own runner; the report only raises a flag that the next
// Process acts on, so the wrapper is reconfigured between frames only. A
// report that arrives after the processor is gone is dropped.
#ifndef SDK_VOXCORE_DENOISE_ZR_DENOISE_PROCESSOR_H_
#define SDK_VOXCORE_DENOISE_ZR_DENOISE_PROCESSOR_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>

#include "sdk/extensions/audio_vek_dsp/impl/vek_ai_model_path_manager.h"
#include "src/common/inference_net.h"

class VekWrapper;

namespace nuvela {
namespace voxcore {

// 0 none, 1 to 3 AI noise suppression (see above).
using DenoiseStrategy = int32_t;

// Makes a wrapper as VekWrapper::Create does: (use_32k, linear filter type,
// low-power delay estimation, network factory); null when it refuses.
using VekWrapperCreator =
    std::function<VekWrapper*(bool, int32_t, bool, NetFactory)>;

class ZRDenoiseProcessor {
 public:
  // What tests replace; production takes the defaults.
  struct Settings {
    // Null: VekWrapper::Create.
    VekWrapperCreator create_wrapper;
    // Null: the process-wide model-file manager.
    ModelFileRequester request_model_file;
    // The settings of this processor's own path manager.
    VekAiModelPathManager::Settings path_manager;
  };

  ZRDenoiseProcessor();
  explicit ZRDenoiseProcessor(Settings settings);
  ZRDenoiseProcessor(const ZRDenoiseProcessor&) = delete;
  ZRDenoiseProcessor& operator=(const ZRDenoiseProcessor&) = delete;
  ~ZRDenoiseProcessor();

  // Builds a fresh wrapper for |strategy| (|sample_rate| and |channels| are
  // only logged); false, keeping the previous wrapper, when none is made.
  bool SetStrategy(DenoiseStrategy strategy, int32_t sample_rate,
                   int32_t channels);
  // Processes |samples_per_channel| interleaved frames in place; nothing
  // without a wrapper, data or samples.
  void Process(int16_t* data, int32_t sample_rate, int32_t channels,
               int32_t samples_per_channel);

  // The network factory the wrapper's AI filters load their models with.
  static InferenceNet* CreateInferenceNet(void* holder);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_DENOISE_ZR_DENOISE_PROCESSOR_H_
