#include "sdk/voxcore/tts/offline/internal/frontend/test/english_oov_tensors.h"

#include <stdlib.h>

namespace voxcore {
namespace offline {
namespace test {

EnglishOovResources ZeroOovResources() {
  EnglishOovResources res;
  res.graphemes = OovGraphemes();
  res.phonemes_vocabulary.assign(EnglishPhonemeInventory.begin(),
                                 EnglishPhonemeInventory.end());
  for (const EnglishOovTensorSpec& spec : kEnglishOovTensorSpecs) {
    EnglishOovTensor t;
    t.name = spec.name;
    t.shape = {spec.rows};
    size_t n = spec.rows;
    if (spec.columns) {
      t.shape.push_back(spec.columns);
      n *= spec.columns;
    }
    t.data.assign(n, 0.0f);
    res.tensors.push_back(std::move(t));
  }
  return res;
}

float* OovTensor(EnglishOovResources* res, const char* name) {
  for (EnglishOovTensor& t : res->tensors) {
    if (t.name == name)
      return t.data.data();
  }
  abort();
}

std::vector<EnglishResourceData::Tensor> ToWriterTensors(
    const EnglishOovResources& res) {
  std::vector<EnglishResourceData::Tensor> out;
  for (const EnglishOovTensor& t : res.tensors)
    out.push_back({t.name, t.shape, t.data, std::nullopt});
  return out;
}

EnglishOovResources ZWordOovResources() {
  EnglishOovResources res = ZeroOovResources();
  // "z" (grapheme 28) drives hidden unit 0 through the candidate gate; with
  // zero gates the state then halves at every later step.
  OovTensor(&res, "enc_emb")[28 * 256 + 0] = 1.0f;
  OovTensor(&res, "enc_w_ih")[512 * 256 + 0] = 10.0f;
  // "AA0" (4) grows with unit 0; "</s>" (3) wins once it has decayed.
  OovTensor(&res, "fc_w")[4 * 256 + 0] = 100.0f;
  OovTensor(&res, "fc_b")[3] = 1.0f;
  return res;
}

}  // namespace test
}  // namespace offline
}  // namespace voxcore
