// KivoraInferenceEngine: the small streaming runtime of the PercepNet noise
// filter. It loads one model file ("kivora" format: dense, causal conv1d and
// GRU layers) and runs it on one input vector per call, layer after layer in
// file order; layers keep their state between calls, so a model runs as a
// stream of 10 ms hops.
//
//   KivoraInferenceEngine engine;
//   if (!engine.LoadModel(path)) return;          // reason logged
//   std::vector<KivoraTensor> outputs;
//   KivoraTensor features(1, 1, 70);
//   engine.Inference(features, &outputs);         // one tensor per output index
//
// Loading validates every field before it allocates: counts and lengths
// must be non-negative and fit in the file, every input index names an
// earlier layer (or is negative, the model input), every output index an
// existing layer, and each layer's data must be complete and within the
// forward passes' limits. A failed load leaves the engine unusable; a loaded
// engine refuses a second load ("repeated loading is not allowed").
//
// Inference failures log at most one line per 5 s. After the first inference
// the layers allocate nothing; each returned output is a fresh copy.
//
// Threads: one thread per engine; loading and inference must not overlap.
// The loaded flag alone is atomic.
#ifndef KIVORA_KIVORA_INFERENCE_ENGINE_H_
#define KIVORA_KIVORA_INFERENCE_ENGINE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "kivora/binary_reader.h"
#include "kivora/kivora_log.h"
#include "kivora/kivora_tensor.h"
#include "kivora/layer/base_layer.h"

namespace kivora {

// The processor type the runtime's kernels are built for (64-bit ARM).
constexpr int32_t kKivoraCpuTypeArm64 = 0x0100000C;

class KivoraInferenceEngine {
 public:
  KivoraInferenceEngine();
  KivoraInferenceEngine(const KivoraInferenceEngine&) = delete;
  KivoraInferenceEngine& operator=(const KivoraInferenceEngine&) = delete;
  ~KivoraInferenceEngine();

  // Checks the processor, then reads the model at |path|. False, with the
  // reason logged, on any failure.
  bool LoadModel(const char* path);
  // Parses a model from |reader| into this engine.
  bool LoadModelInternal(BinaryReader* reader);
  // Runs one frame; on success appends a copy of each output layer's result
  // to |outputs|, in output-index order. On failure appends nothing.
  bool Inference(const KivoraTensor& input, std::vector<KivoraTensor>* outputs);

  bool loaded() const { return loaded_.load(); }
  size_t layer_count() const { return layers_.size(); }
  const BaseLayer* layer(size_t i) const { return layers_[i].get(); }
  const std::vector<int32_t>& output_indices() const { return output_indices_; }
  void set_clock_for_testing(KivoraClock clock) {
    throttle_.set_clock_for_testing(clock);
  }

 private:
  std::atomic<bool> loaded_{false};
  std::vector<int32_t> output_indices_;
  std::vector<std::unique_ptr<BaseLayer>> layers_;
  std::vector<std::unique_ptr<KivoraTensor>> input_buffers_;
  KivoraLogThrottle throttle_{5000};
};

}  // namespace kivora

#endif  // KIVORA_KIVORA_INFERENCE_ENGINE_H_
