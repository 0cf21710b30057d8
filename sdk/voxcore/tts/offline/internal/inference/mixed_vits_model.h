// The voice model's two graphs: the encoder with its duration predictor
// (encdp: token ids and duration noise in; encoder mean, encoder log scale
// and log durations out) and the flow with the decoder (flowdec: a latent of
// hidden_channels rows by frames in; PCM out, hop_length samples a frame).
//
//   MixedVitsModel model;
//   model.Load("voices/aurela", config, {1, true, false, false}, 16000);
//   // reads encdp_16k.qvex.nuvelaparams, ..., flowdec_16k.qvex.nuvelabin
//   qvex::Tensor out[3];
//   model.RunEncoderDurationPredictor(tokens, noise, out);
//
// Every operation returns 0 or -1 with an error logged through
// OfflineTtsLog. Threading: the offline synthesis thread only.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_MODEL_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_MODEL_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qvex/tensor.h"
#include "sdk/voxcore/tts/offline/internal/inference/qvex_execution.h"
#include "sdk/voxcore/tts/offline/internal/resources/model_config.h"

namespace voxcore {
namespace offline {

// The graph file names, before the rate suffix.
extern const char kEncdpParamFile[];
extern const char kEncdpWeightFile[];
extern const char kFlowdecParamFile[];
extern const char kFlowdecWeightFile[];

struct MixedVitsModel {
  MixedVitsModel();
  MixedVitsModel(const MixedVitsModel&) = delete;
  MixedVitsModel& operator=(const MixedVitsModel&) = delete;
  // Destroys flowdec, then encdp.
  ~MixedVitsModel();

  // Loads both graphs of |voice_dir| for |rate| (16000 and 22050 pick the
  // suffixed files) and checks their interfaces: encdp 2 inputs and at
  // least 3 outputs, flowdec 1 and 1.
  int32_t Load(const std::string& voice_dir,
               const VoiceModelConfig& config,
               const QvexExecutionOptions& options,
               int32_t rate);

  // |tokens| int32 ids; |noise| [w = T, h = 2] float; |outputs| receives
  // the mean, the log scale and the log durations (emptied first).
  int32_t RunEncoderDurationPredictor(const std::vector<int32_t>& tokens,
                                      const qvex::Tensor& noise,
                                      qvex::Tensor* outputs);
  // |latent| [w = frames, h = hidden_channels] float.
  int32_t RunFlowDecoder(const qvex::Tensor& latent, qvex::Tensor* pcm);

  // Replaces |*execution| with a new one holding the voice model's layers
  // and the graph; on failure the slot is left empty.
  static int32_t LoadGraph(const std::string& param_path,
                           const std::string& weight_path,
                           const QvexExecutionOptions& options,
                           std::unique_ptr<QvexExecution>* execution);

  std::unique_ptr<QvexExecution> encdp;
  std::unique_ptr<QvexExecution> flowdec;
  int32_t sample_rate = 0;
  int32_t hidden_channels = 0;
  bool loaded = false;
  float inverse_length_scale = 1.0f;
  float noise_scale = 0.0f;
  float noise_w = 0.0f;
  int32_t hop_length = 0;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_MIXED_VITS_MODEL_H_
