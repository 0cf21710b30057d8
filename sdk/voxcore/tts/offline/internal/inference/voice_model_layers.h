// The layer types of the voice model's two graphs that the qvex runtime
// does not provide: an axis flip, the two relative-position conversions of
// the windowed self-attention (window 4) and the inverse rational-quadratic
// spline of the flow layers (10 bins, linear tails beyond [-5, 5]).
//
//   qvex::Net net;
//   RegisterVoiceModelLayers(&net);            // before load_param_*
//   net.load_param_from_path("encdp_16k.qvex.nuvelaparams");
//
// Type names (a graph may use any of them):
//   "Flip"                                      param 0: int array of axes
//   "RelativePositionEmbedding", "relative_embeddings_k_module",
//   "piper.train.vits.attentions.relative_embeddings_k_module"
//                                  (c, h, 9) relative -> (c, h, h) absolute
//   "relative_embeddings_v_module",
//   "piper.train.vits.attentions.relative_embeddings_v_module"
//                                  (c, h, h) absolute -> (c, h, 9) relative
//   "PiecewiseRationalQuadraticTransform",
//   "piecewise_rational_quadratic_transform_module",
//   "piper.train.vits.modules.piecewise_rational_quadratic_transform_module"
//                                  (params: 29 floats per value, values) ->
//                                  values through the spline's inverse
//
// All four compute in 32-bit floats on unpacked tensors and keep no per-call
// state, so any thread may run a configured layer.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_VOICE_MODEL_LAYERS_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_VOICE_MODEL_LAYERS_H_

#include "qvex/layer.h"
#include "qvex/net.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"
#include "qvex/tensor.h"

namespace voxcore {
namespace offline {

// Registers the nine type names in |net|. False for a null net.
bool RegisterVoiceModelLayers(qvex::Net* net);

// Reverses the dimensions named by parameter 0 (at most 4 axes, negative
// ones count from the end; 1-D (w), 2-D (h, w), 3-D (c, h, w), 4-D
// (c, d, h, w)). Without axes the output is the input itself. -1 for a bad
// axis or shape, -100 when the output cannot be allocated.
class Flip : public qvex::Layer {
 public:
  Flip();
  ~Flip() override;
  int load_param(const qvex::ParamDict& pd) override;
  int forward(const qvex::Tensor& bottom_blob, qvex::Tensor& top_blob,
              const qvex::Option& opt) const override;

 private:
  qvex::Tensor axes_;
};

// Relative columns (9 of them) to absolute ones: row m's column r lands at
// column m - 4 + r; the output is h x h per channel, zero elsewhere.
class RelativePositionEmbedding : public qvex::Layer {
 public:
  RelativePositionEmbedding();
  ~RelativePositionEmbedding() override;
  int forward(const qvex::Tensor& bottom_blob, qvex::Tensor& top_blob,
              const qvex::Option& opt) const override;
};

// Absolute columns to the 9 relative ones: row k's column t lands at
// column t - k + 4 for |t - k| <= 4; zero elsewhere.
class RelativeEmbeddingsV : public qvex::Layer {
 public:
  RelativeEmbeddingsV();
  ~RelativeEmbeddingsV() override;
  int forward(const qvex::Tensor& bottom_blob, qvex::Tensor& top_blob,
              const qvex::Option& opt) const override;
};

// Inverse piecewise rational-quadratic spline. Blob 0: one row of 29
// parameters per value (10 widths, 10 heights, 9 inner derivatives); blob 1:
// the values (its w of them). Values outside [-5, 5] pass unchanged. -1
// when blob 0 holds fewer than w(blob 1) full rows.
class PiecewiseRationalQuadraticTransform : public qvex::Layer {
 public:
  PiecewiseRationalQuadraticTransform();
  ~PiecewiseRationalQuadraticTransform() override;
  int forward(const std::vector<qvex::Tensor>& bottom_blobs,
              std::vector<qvex::Tensor>& top_blobs,
              const qvex::Option& opt) const override;
};

// The spline's inverse for one value |x| with its 29 parameters; exposed
// for tests and benchmarks.
float InverseRationalQuadraticSpline(float x, const float* params);

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_VOICE_MODEL_LAYERS_H_
