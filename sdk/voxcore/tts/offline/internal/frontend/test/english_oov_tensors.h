// Hand-made OOV model weights for tests: every tensor zero unless a test
// sets it, so each decision of the network can be steered.
//
//   EnglishOovResources res = ZeroOovResources();
//   OovTensor(&res, "fc_b")[3] = 1;  // "</s>" always wins: no prediction
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_ENGLISH_OOV_TENSORS_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_ENGLISH_OOV_TENSORS_H_

#include "sdk/voxcore/tts/offline/internal/frontend/english_resource_pack.h"
#include "sdk/voxcore/tts/offline/internal/frontend/test/english_resource_builder.h"

namespace voxcore {
namespace offline {
namespace test {

// Vocabularies and twelve zero tensors of the right shapes.
EnglishOovResources ZeroOovResources();
// The data of the tensor |name|.
float* OovTensor(EnglishOovResources* res, const char* name);
// The same weights as writer tensors.
std::vector<EnglishResourceData::Tensor> ToWriterTensors(
    const EnglishOovResources& res);
// Weights under which a word whose last letters are "z" is predicted as a
// few "AA0" and any other word has no prediction.
EnglishOovResources ZWordOovResources();

}  // namespace test
}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_FRONTEND_TEST_ENGLISH_OOV_TENSORS_H_
