/*
 * Ties the lifetime of mats and extractors to the network that creates them: successful creations
 * go into lists, which the clearing methods and the destructor empty. Copy and Put move floats
 * across the mat boundary after checking its size.
 */
#include "src/common/inference_holder.h"

#include <math.h>
#include <string.h>

InferenceHolder::~InferenceHolder() {
  // The network goes last, since extractors are bound to it.
  NewFrame();
  ClearMats();
  delete net;
}

InferenceMat* InferenceHolder::AddMat(int32_t width, int32_t height,
                                      int32_t channels) {
  if (!net)
    return nullptr;
  InferenceMat* mat = nullptr;
  // AddMat(257) reaches CreateMat(257, 1); a negative width gives an empty mat, like 0.
  if (width <= 0)
    mat = net->CreateMat();
  else if (channels > 0)
    mat = net->CreateMat(width, height, channels);
  else
    mat = net->CreateMat(width, height > 0 ? height : 1);
  if (!mat)
    return nullptr;
  mat->Fill(0.0f);
  mats_.push_back(mat);
  return mat;
}

void InferenceHolder::ZeroMats() {
  for (InferenceMat* mat : mats_)
    mat->Fill(0.0f);
}

void InferenceHolder::ClearMats() {
  for (InferenceMat* mat : mats_)
    delete mat;
  // Dropping the pointers keeps a later call or the destructor from deleting them twice.
  mats_.clear();
}

void InferenceHolder::NewFrame() {
  for (InferenceExtractor* extractor : extractors_)
    delete extractor;
  extractors_.clear();
}

InferenceExtractor* InferenceHolder::NewExtractor() {
  if (!net)
    return nullptr;
  InferenceExtractor* extractor = net->CreateExtractor();
  if (extractor)
    extractors_.push_back(extractor);
  return extractor;
}

bool InferenceHolder::Copy(InferenceMat* mat, size_t count, float* out) {
  if (!mat || mat->Size() < count || (count && !mat->Data()))
    return false;
  const float* data = mat->Data();
  // A separate pass before copying, so a NaN in the last float still leaves the output untouched.
  for (size_t i = 0; i < count; ++i) {
    if (!isfinite(data[i]))
      return false;
  }
  if (count)
    memcpy(out, data, count * sizeof(float));
  return true;
}

bool InferenceHolder::Put(InferenceMat* mat, const float* in, size_t count) {
  if (!mat || mat->Size() < count || (count && !mat->Data()))
    return false;
  // A count of 0 succeeds even on an empty mat; values are not checked for being finite.
  if (count)
    memcpy(mat->Data(), in, count * sizeof(float));
  return true;
}
