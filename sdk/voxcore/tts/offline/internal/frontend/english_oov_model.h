// EnglishOovModel: pronounces a word no dictionary knows with a small
// character-level sequence-to-sequence network: a GRU encoder (hidden size
// 256) reads the letters, a GRU decoder emits phoneme ids greedily until
// "</s>" (at most 20). Plain float loops; the weights are the twelve tensors
// of the English resources, which the model only points at.
//
//   EnglishOovModel model;
//   if (model.Attach(resources.oov) != 0) return -1;
//   std::vector<uint16_t> ids;
//   bool predicted = false;
//   model.Predict("blorp", &ids, &predicted);  // 0; ids 4 to 73 when predicted
//
// Threading: Attach once; Predict keeps its state on the stack, so one
// attached model may predict on several threads while the resources live.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_OOV_MODEL_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_OOV_MODEL_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>
#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"

namespace voxcore {
namespace offline {

constexpr size_t kOovHiddenSize = 256;
constexpr size_t kOovMaxWordBytes = 64;
constexpr size_t kOovMaxDecoderSteps = 20;

// A fused multiply-add of each element pair into one float accumulator,
// first to last.
float RowDot(const float* row, const float* v, size_t n);

class EnglishOovModel {
 public:
  EnglishOovModel() = default;

  // Checks the vocabulary and tensor counts and that every weight is
  // finite, then keeps |resources| (which must outlive the model). 0 or -1.
  int Attach(const EnglishOovResources& resources);

  // Clears |*ids| and |*predicted|, then predicts |word| (lower case). 0
  // whenever the network ran, with or without a prediction; -1 for null
  // outputs, an unattached model or a missing tensor (logged).
  int Predict(std::string_view word,
              std::vector<uint16_t>* ids,
              bool* predicted) const;

  bool attached() const { return resources_ != nullptr; }

 private:
  const EnglishOovResources* resources_ = nullptr;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_ENGLISH_OOV_MODEL_H_
