/*
 * Runs one frame through an encoder, a step network called once per row, and a decoder that yields
 * the mask and a scalar. The encoder's first five k_ results go straight to the decoder, while
 * k_[5] is cut into rows for the steps, whose outputs gather in o_. The mats e_, r_, d_ and the
 * optional d0_ are read and then overwritten, which carries the stream's state to the next frame.
 * MakeMats must succeed before Run.
 */
#include "src/aiec/internal/three_stage_net.h"

namespace aiec_internal {

bool ThreeStageNet::MakeMats(InferenceHolder* h) {
  static const int kEncoder[4][3] = {
      {65, 4, 4}, {33, 4, 32}, {17, 4, 64}, {9, 4, 96}};
  static const int kDecoder[4][3] = {
      {9, 4, 192}, {9, 4, 192}, {17, 4, 128}, {33, 4, 64}};
  bool ok = (features_ = h->AddMat(bins_, 4, 1)) != nullptr;
  for (int i = 0; i < 4; ++i)
    ok = ok &&
         (e_[i] = h->AddMat(kEncoder[i][0], kEncoder[i][1], kEncoder[i][2]));
  // A negative index means the decoder has no such state; d0_ then stays null and Run skips both
  // its input and its output.
  if (indices_.decoder_d0 >= 0)
    ok = ok && (d0_ = h->AddMat(96, 1));
  for (int i = 0; i < 4; ++i)
    ok = ok &&
         (d_[i] = h->AddMat(kDecoder[i][0], kDecoder[i][1], kDecoder[i][2]));
  ok = ok && (r_ = h->AddMat(kStepState, kSteps));
  ok = ok && (o_ = h->AddMat(kStepState, kSteps));
  ok = ok && (step_in_[0] = h->AddMat(kStepInput, 1));
  ok = ok && (step_in_[1] = h->AddMat(kStepState, 1));
  for (int i = 0; i < 6; ++i)
    ok = ok && (k_[i] = h->AddMat(0));
  for (int i = 0; i < 2; ++i)
    ok = ok && (step_out_[i] = h->AddMat(0));
  ok = ok && (mask_ = h->AddMat(0));
  ok = ok && (scalar_ = h->AddMat(0));
  // Later members keep their old pointers once one AddMat fails, so a null features_ is the mark
  // that makes Run refuse them all.
  if (!ok)
    features_ = nullptr;
  return ok;
}

bool ThreeStageNet::Run(InferenceHolder* h,
                        const float* features,
                        float* mask,
                        float* scalar) {
  const ThreeStageIndices& ix = indices_;
  if (!features_ || !InferenceHolder::Put(features_, features, 4 * bins_))
    return false;
  h->NewFrame();

  InferenceExtractor* ex = h->NewExtractor();
  if (!ex)
    return false;
  InferenceMat* enc_in[5] = {features_, e_[0], e_[1], e_[2], e_[3]};
  for (int i = 0; i < 5; ++i) {
    if (ex->Input(ix.encoder_inputs[i], enc_in[i]) != 0)
      return false;
  }
  // This order must match encoder_outputs: each new cache is followed by its skip, then come the
  // last skip and the step rows.
  InferenceMat* enc_out[10] = {e_[0], k_[0], e_[1], k_[1], e_[2],
                               k_[2], e_[3], k_[3], k_[4], k_[5]};
  for (int i = 0; i < 10; ++i) {
    if (ex->Extract(ix.encoder_outputs[i], enc_out[i]) != 0)
      return false;
  }

  float row[kStepState];
  // Row k of r_ holds the state step k left in the previous frame. Steps within a frame do not
  // feed one another; step 1 reads its own row, not what step 0 just wrote.
  for (int k = 0; k < kSteps; ++k) {
    ex = h->NewExtractor();
    // The size is checked before the row pointer is formed, since the last step reads up to
    // element kSteps * kStepInput - 1.
    if (!ex || k_[5]->Size() < static_cast<size_t>(kSteps * kStepInput) ||
        !InferenceHolder::Put(step_in_[0], k_[5]->Data() + k * kStepInput,
                              kStepInput) ||
        !InferenceHolder::Put(step_in_[1], r_->Data() + k * kStepState,
                              kStepState))
      return false;
    if (ex->Input(ix.step_inputs[0], step_in_[0]) != 0 ||
        ex->Input(ix.step_inputs[1], step_in_[1]) != 0)
      return false;
    // The result passes through row, so o_ changes only after a complete copy.
    if (ex->Extract(ix.step_outputs[0], step_out_[0]) != 0 ||
        !InferenceHolder::Copy(step_out_[0], kStepState, row))
      return false;
    float* o_row = o_->Data() + k * kStepState;
    for (int i = 0; i < kStepState; ++i)
      o_row[i] = row[i];
    if (ex->Extract(ix.step_outputs[1], step_out_[1]) != 0 ||
        !InferenceHolder::Copy(step_out_[1], kStepState, row))
      return false;
    float* r_row = r_->Data() + k * kStepState;
    for (int i = 0; i < kStepState; ++i)
      r_row[i] = row[i];
  }

  ex = h->NewExtractor();
  if (!ex || ex->Input(ix.decoder_o, o_) != 0)
    return false;
  for (int i = 0; i < 5; ++i) {
    if (ex->Input(ix.decoder_skips[i], k_[i]) != 0)
      return false;
  }
  if (d0_ && ex->Input(ix.decoder_d0, d0_) != 0)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (ex->Input(ix.decoder_caches[i], d_[i]) != 0)
      return false;
  }
  // Caches are replaced as they are extracted, and a later failure does not roll them back.
  if (d0_ && ex->Extract(ix.decoder_d0_out, d0_) != 0)
    return false;
  for (int i = 0; i < 4; ++i) {
    if (ex->Extract(ix.decoder_cache_outs[i], d_[i]) != 0)
      return false;
  }
  // The mask is copied out before the scalar is extracted, so a false return can still leave a
  // filled mask.
  if (ex->Extract(ix.mask, mask_) != 0 ||
      !InferenceHolder::Copy(mask_, mask_size_, mask))
    return false;
  if (ex->Extract(ix.scalar, scalar_) != 0 ||
      !InferenceHolder::Copy(scalar_, 1, scalar))
    return false;
  return true;
}

}  // namespace aiec_internal
