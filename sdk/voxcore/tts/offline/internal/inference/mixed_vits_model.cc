/*
 * Owns the two inference graphs of a voice and runs them on request: token ids and duration noise
 * go through one, a latent through the other. Load has to succeed once before either run method
 * will work; it builds both graphs, checks their interfaces and sets the loaded flag only as its
 * last step. A run opens its own QvexRunContext on the stored graph, so the graphs persist from
 * call to call while inputs and outputs belong to a single call. Turning encoder outputs into a
 * latent is left to the caller.
 */
#include "sdk/voxcore/tts/offline/internal/inference/mixed_vits_model.h"

#include <string.h>

#include "sdk/voxcore/tts/offline/internal/inference/voice_model_layers.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"
#include "sdk/voxcore/tts/offline/internal/resources/file_resource_reader.h"

namespace voxcore {
namespace offline {

const char kEncdpParamFile[] = "encdp.qvex.nuvelaparams";
const char kEncdpWeightFile[] = "encdp.qvex.nuvelabin";
const char kFlowdecParamFile[] = "flowdec.qvex.nuvelaparams";
const char kFlowdecWeightFile[] = "flowdec.qvex.nuvelabin";

namespace {

// The rate suffix goes into the file name before the directory is joined on, so a voice directory
// can hold the graphs of several rates side by side.
std::string GraphPath(const std::string& dir, const char* name, int32_t rate) {
  return JoinResourcePath(dir, AppendModelSampleRateSuffix(name, rate));
}

}  // namespace

MixedVitsModel::MixedVitsModel() = default;

MixedVitsModel::~MixedVitsModel() {
  flowdec.reset();
  encdp.reset();
}

// The previous graph is destroyed before the new one is built, so the two never occupy memory
// together. The new graph is held locally and moved into the slot only once it has loaded, which
// keeps a half-built graph out of reach of the run methods.
int32_t MixedVitsModel::LoadGraph(const std::string& param_path,
                                  const std::string& weight_path,
                                  const QvexExecutionOptions& options,
                                  std::unique_ptr<QvexExecution>* execution) {
  if (execution == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex graph output must not be null");
    return -1;
  }
  execution->reset();
  auto graph = std::make_unique<QvexExecution>();
  // The custom layers are registered before the graph is loaded, and a failed registration skips
  // the load altogether.
  if (graph->RegisterCustomLayers(&RegisterVoiceModelLayers) != 0 ||
      graph->Load(param_path, weight_path, options) != 0)
    return -1;
  *execution = std::move(graph);
  return 0;
}

int32_t MixedVitsModel::Load(const std::string& voice_dir,
                             const VoiceModelConfig& config,
                             const QvexExecutionOptions& requested,
                             int32_t rate) {
  // A second Load is refused before either slot is touched, so the graphs in use stay valid. After
  // a failed Load the flag is still false and a retry is allowed; LoadGraph then replaces what the
  // first attempt left behind.
  if (loaded) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "mixed VITS model is already loaded");
    return -1;
  }
  if (requested.num_threads <= 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "inference thread count must be positive");
    return -1;
  }
  // Only the thread count and the allocator choice come from the caller. Light mode is forced on
  // and GPU compute off, whatever was requested.
  QvexExecutionOptions options;
  options.num_threads = requested.num_threads;
  options.light_mode = true;
  options.gpu_compute = false;
  options.use_local_pool_allocator = requested.use_local_pool_allocator;

  if (LoadGraph(GraphPath(voice_dir, kEncdpParamFile, rate),
                GraphPath(voice_dir, kEncdpWeightFile, rate), options,
                &encdp) != 0)
    return -1;
  // Extra outputs are tolerated because RunEncoderDurationPredictor reads just indices 0 to 2, but
  // fewer than three would make it ask for an output that does not exist.
  if (encdp->InputCount() != 2 || encdp->OutputCount() < 3) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "unexpected encdp graph interface, inputs:%zu outputs:%zu",
                    encdp->InputCount(), encdp->OutputCount());
    return -1;
  }
  if (LoadGraph(GraphPath(voice_dir, kFlowdecParamFile, rate),
                GraphPath(voice_dir, kFlowdecWeightFile, rate), options,
                &flowdec) != 0)
    return -1;
  if (flowdec->InputCount() != 1 || flowdec->OutputCount() != 1) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "unexpected flowdec graph interface, inputs:%zu outputs:%zu",
                    flowdec->InputCount(), flowdec->OutputCount());
    return -1;
  }
  sample_rate = config.sample_rate;
  hidden_channels = config.hidden_channels;
  loaded = true;
  return 0;
}

int32_t MixedVitsModel::RunEncoderDurationPredictor(
    const std::vector<int32_t>& tokens,
    const qvex::Tensor& noise,
    qvex::Tensor* outputs) {
  if (outputs == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "encoder output must not be null");
    return -1;
  }
  // The caller must pass an array of at least three tensors. They are emptied before the other
  // checks, so an early failure cannot leave results of a previous call in them.
  for (int i = 0; i < 3; i++)
    outputs[i].release();
  if (!loaded || !encdp) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "encoder-duration-predictor is not loaded");
    return -1;
  }
  if (tokens.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "encoder token input must not be empty");
    return -1;
  }
  const int count = static_cast<int>(tokens.size());
  // The noise needs one column per token and two rows: 5 tokens take a tensor with w = 5 and h =
  // 2.
  if (noise.empty() || noise.w != count || noise.h != 2 || noise.c != 1) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "encoder duration noise shape must be [2, token_count]");
    return -1;
  }
  qvex::Tensor ids;
  ids.create_1d(count, 4u, nullptr);
  if (ids.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to allocate an qvex input tensor");
    return -1;
  }
  // The graph reads the ids' integer bits, not floats.
  memcpy(ids.data, tokens.data(), tokens.size() * sizeof(int32_t));

  QvexRunContext run(*encdp);
  if (run.SetInput(encdp->InputBlobIndex(0), ids) != 0 ||
      run.SetInput(encdp->InputBlobIndex(1), noise) != 0)
    return -1;
  // The outputs are taken in graph order, and a failure on a later one also releases those already
  // fetched, so the caller sees three results or none.
  for (size_t i = 0; i < 3; i++) {
    if (run.GetOutput(encdp->OutputBlobIndex(i), &outputs[i]) != 0) {
      for (int j = 0; j < 3; j++)
        outputs[j].release();
      return -1;
    }
  }
  return 0;
}

int32_t MixedVitsModel::RunFlowDecoder(const qvex::Tensor& latent,
                                       qvex::Tensor* pcm) {
  if (!loaded || !flowdec) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "flow-decoder is not loaded");
    return -1;
  }
  QvexRunContext run(*flowdec);
  if (run.SetInput(flowdec->InputBlobIndex(0), latent) != 0)
    return -1;
  return run.GetOutput(flowdec->OutputBlobIndex(0), pcm);
}

}  // namespace offline
}  // namespace voxcore
