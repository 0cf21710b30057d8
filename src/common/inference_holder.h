// InferenceHolder: what an AI filter keeps of its network: the network the
// host's factory made, the filter's mats and the extractors of the last
// frame. It owns all of them and deletes them when it goes.
//
//   InferenceHolder holder;
//   holder.net = factory(&holder);
//   if (holder.net->LoadModel(proto, model) == 0) {
//     InferenceMat* features = holder.AddMat(257, 4, 1);   // zero-filled
//     holder.NewFrame();
//     InferenceExtractor* ex = holder.NewExtractor();       // null: failure
//     ...
//     float gains[257];
//     if (!InferenceHolder::Copy(mask, 257, gains)) { /* inference failed */ }
//   }
//
// One holder per filter, on the filter's thread.
#ifndef SRC_COMMON_INFERENCE_HOLDER_H_
#define SRC_COMMON_INFERENCE_HOLDER_H_

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "src/common/inference_net.h"

class InferenceHolder {
 public:
  InferenceHolder() = default;
  InferenceHolder(const InferenceHolder&) = delete;
  InferenceHolder& operator=(const InferenceHolder&) = delete;
  ~InferenceHolder();

  // A new zero-filled mat kept by the holder: three-dimensional when
  // |channels| > 0, two-dimensional when only |height| > 0, empty when
  // |width| is 0. Null when the network is missing or makes none.
  InferenceMat* AddMat(int32_t width, int32_t height = 0, int32_t channels = 0);
  // Fills every kept mat with zeros.
  void ZeroMats();
  // Deletes the kept mats (before a reload).
  void ClearMats();
  // Deletes the extractors of the previous frame.
  void NewFrame();
  // A new extractor kept until the next NewFrame; null on failure.
  InferenceExtractor* NewExtractor();

  // Copies |count| floats out of |mat|; false (nothing copied) when the mat
  // is missing, holds fewer floats or any of them is not finite.
  static bool Copy(InferenceMat* mat, size_t count, float* out);
  // Copies |count| floats into |mat|; false when it holds fewer.
  static bool Put(InferenceMat* mat, const float* in, size_t count);

  InferenceNet* net = nullptr;

 private:
  std::vector<InferenceMat*> mats_;
  std::vector<InferenceExtractor*> extractors_;
};

#endif  // SRC_COMMON_INFERENCE_HOLDER_H_
