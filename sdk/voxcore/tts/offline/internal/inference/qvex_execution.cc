/*
 * Wraps one qvex net so that it is loaded once and then run through short-lived contexts. An
 * execution goes from construction through layer registration to Load, and only a complete Load
 * sets the loaded_ flag, on which the counts, blob lookups and run contexts depend. A context
 * takes inputs, extracts outputs into its own pool and copies them to tensors outside it. Failures
 * are logged, and the operations report them as -1.
 */
#include "sdk/voxcore/tts/offline/internal/inference/qvex_execution.h"

#include <string.h>

#include <mutex>

#include "sdk/common/qvex_inference/inference_impl.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// The wrapper installs the runtime's log and memory hooks when it makes its
// first object; the synthesizer's nets must not allocate before that.
bool InferenceReady() {
  // The outcome of the first try is kept for the life of the process: if it fails, later
  // executions get no net either. The probe matters only for the side effect of creating it.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    InferenceMat* probe = nuvela::CreateInferenceMat();
    ready = probe != nullptr;
    delete probe;
  });
  return ready;
}

}  // namespace

QvexExecution::QvexExecution() {
  // A constructor cannot return -1, so a failure shows up as a null net_, which registration and
  // Load check.
  if (InferenceReady())
    net_ = std::make_unique<qvex::Net>();
  else
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "failed to initialize qvex through common inference");
}

QvexExecution::~QvexExecution() = default;

int32_t QvexExecution::RegisterCustomLayers(QvexLayerRegistrar registrar) {
  if (registrar == nullptr || !net_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "custom layer registrar must not be null");
    return -1;
  }
  if (loaded_) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "custom layers must be registered before loading");
    return -1;
  }
  if (!registrar(net_.get())) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "custom layer registration failed");
    return -1;
  }
  return 0;
}

int32_t QvexExecution::Load(const std::string& param_path,
                            const std::string& weight_path,
                            const QvexExecutionOptions& options) {
  if (!net_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex net is null");
    return -1;
  }
  if (loaded_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex graph is already loaded");
    return -1;
  }
  if (options.num_threads <= 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex thread count must be positive");
    return -1;
  }
  net_->opt.num_threads = options.num_threads;
  net_->opt.light_mode = options.light_mode;
  net_->opt.use_device_compute = options.gpu_compute;
  net_->opt.use_local_pool_allocator = options.use_local_pool_allocator;
  int code = net_->load_param_from_path(param_path.c_str());
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex load_param failed, path:%s code:%d",
                    param_path.c_str(), code);
    return -1;
  }
  code = net_->load_model_from_path(weight_path.c_str());
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex load_model failed, path:%s code:%d",
                    weight_path.c_str(), code);
    return -1;
  }
  // Reached only when both files loaded. After a failure loaded_ stays false, so the counts are 0
  // and a run context gets no extractor.
  loaded_ = true;
  return 0;
}

size_t QvexExecution::InputCount() const {
  return loaded_ && net_ ? net_->input_indexes().size() : 0;
}

size_t QvexExecution::OutputCount() const {
  return loaded_ && net_ ? net_->output_indexes().size() : 0;
}

int32_t QvexExecution::InputBlobIndex(size_t ordinal) const {
  // Before a load the count is 0, so even ordinal 0 is out of range and net_ is not dereferenced.
  if (ordinal >= InputCount()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex input ordinal is out of range: %zu",
                    ordinal);
    return -1;
  }
  return net_->input_indexes()[ordinal];
}

int32_t QvexExecution::OutputBlobIndex(size_t ordinal) const {
  if (ordinal >= OutputCount()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex output ordinal is out of range: %zu",
                    ordinal);
    return -1;
  }
  return net_->output_indexes()[ordinal];
}

QvexRunContext::QvexRunContext(const QvexExecution& execution) {
  // Leaves extractor_ null; SetInput and GetOutput then return -1 instead of using it.
  if (!execution.loaded() || execution.net() == nullptr)
    return;
  pool_ = std::make_unique<qvex::PoolAllocator>();
  pool_->set_size_compare_ratio(0.0f);
  pool_->set_size_drop_threshold(2);
  extractor_ =
      std::make_unique<qvex::Extractor>(execution.net()->create_extractor());
  extractor_->set_blob_allocator(pool_.get());
}

QvexRunContext::~QvexRunContext() {
  // Blobs held by the extractor belong to the pool and have to be returned while it exists.
  extractor_.reset();
  pool_.reset();
}

int32_t QvexRunContext::SetInput(int32_t blob_index,
                                 const qvex::Tensor& tensor) {
  if (!extractor_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex extractor is not available");
    return -1;
  }
  const int code = extractor_->input_by_index(blob_index, tensor);
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "qvex input failed for blob index %d, code=%d", blob_index,
                    code);
    return -1;
  }
  return 0;
}

int32_t QvexRunContext::GetOutput(int32_t blob_index, qvex::Tensor* out) {
  if (out == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex output must not be null");
    return -1;
  }
  // Released before the run can fail, so a failed extraction leaves an empty tensor and not the
  // result of an earlier run.
  out->release();
  if (!extractor_) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex extractor is not available");
    return -1;
  }
  qvex::Tensor pooled;
  const int code = extractor_->extract_by_index(blob_index, pooled, 0);
  if (code != 0) {
    OFFLINE_TTS_LOG(kOfflineTtsError,
                    "qvex extraction failed for blob index %d, code=%d",
                    blob_index, code);
    return -1;
  }
  if (pooled.empty()) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "qvex returned an empty blob at index %d",
                    blob_index);
    return -1;
  }
  // The pool dies with this context: the result gets heap memory of its own.
  out->create_like(pooled, nullptr);
  if (out->empty()) {
    out->release();
    OFFLINE_TTS_LOG(kOfflineTtsError, "failed to detach qvex output at index %d",
                    blob_index);
    return -1;
  }
  // cstep is the distance between channels, padding included. If both tensors agree, one copy
  // carries everything. If not, a single copy would misplace the channels after the first, so each
  // is copied by itself, without padding: w = 3, h = d = 1 and 4-byte elements make 12 bytes a
  // channel.
  if (out->cstep == pooled.cstep) {
    memcpy(out->data, pooled.data, pooled.total() * pooled.elemsize);
  } else {
    const size_t bytes = static_cast<size_t>(pooled.w) * pooled.h * pooled.d *
                         pooled.elemsize;
    for (int q = 0; q < pooled.c; q++)
      memcpy(out->channel_ptr<unsigned char>(q),
             pooled.channel_ptr<unsigned char>(q), bytes);
  }
  return 0;
}

}  // namespace offline
}  // namespace voxcore
