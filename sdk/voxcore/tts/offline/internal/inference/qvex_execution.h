// One graph of the voice model on the qvex runtime: a net that takes the
// voice model's layer types, loads its enciphered parameter and weight
// files, and runs through short-lived run contexts whose outputs are
// detached copies.
//
//   QvexExecution graph;
//   graph.RegisterCustomLayers(&RegisterVoiceModelLayers);
//   if (graph.Load(param_path, weight_path, {1, true, false, false}) != 0)
//     return -1;                                   // logged
//   QvexRunContext run(graph);
//   run.SetInput(graph.InputBlobIndex(0), tokens);
//   qvex::Tensor out;
//   run.GetOutput(graph.OutputBlobIndex(0), &out);  // out owns its data
//
// Every operation returns 0 or -1 with an error logged through
// OfflineTtsLog. Threading: one thread at a time (the offline synthesis
// thread); a run context must not outlive its execution.
#ifndef SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_QVEX_EXECUTION_H_
#define SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_QVEX_EXECUTION_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "qvex/allocator.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/tensor.h"

namespace voxcore {
namespace offline {

// Copied into the net's options by Load.
struct QvexExecutionOptions {
  // >= 1.
  int32_t num_threads = 1;
  bool light_mode = true;
  bool gpu_compute = false;
  bool use_local_pool_allocator = false;
};

// Registers layer types on a net; false on failure.
using QvexLayerRegistrar = bool (*)(qvex::Net* net);

class QvexExecution {
 public:
  // Sets up the inference wrapper's runtime hooks before the first
  // execution of the process; without them the execution has no net.
  QvexExecution();
  QvexExecution(const QvexExecution&) = delete;
  QvexExecution& operator=(const QvexExecution&) = delete;
  ~QvexExecution();

  // Before Load.
  int32_t RegisterCustomLayers(QvexLayerRegistrar registrar);
  int32_t Load(const std::string& param_path,
               const std::string& weight_path,
               const QvexExecutionOptions& options);

  bool loaded() const { return loaded_; }
  const qvex::Net* net() const { return net_.get(); }
  // 0 when not loaded.
  size_t InputCount() const;
  size_t OutputCount() const;
  // The blob index of the n-th input or output, -1 (logged) when n is out
  // of range.
  int32_t InputBlobIndex(size_t ordinal) const;
  int32_t OutputBlobIndex(size_t ordinal) const;

 private:
  std::unique_ptr<qvex::Net> net_;
  bool loaded_ = false;
};

// One run of a loaded execution, with its own pool for the blobs between
// layers. Outputs are copied out of the pool, so they outlive the run.
class QvexRunContext {
 public:
  explicit QvexRunContext(const QvexExecution& execution);
  QvexRunContext(const QvexRunContext&) = delete;
  QvexRunContext& operator=(const QvexRunContext&) = delete;
  ~QvexRunContext();

  // |tensor| is shared, not copied; it must live until the last GetOutput.
  int32_t SetInput(int32_t blob_index, const qvex::Tensor& tensor);
  // Releases |*out| first; on success it holds a plain float copy.
  int32_t GetOutput(int32_t blob_index, qvex::Tensor* out);

 private:
  // Declared first: the extractor is destroyed before its allocator.
  std::unique_ptr<qvex::PoolAllocator> pool_;
  std::unique_ptr<qvex::Extractor> extractor_;
};

}  // namespace offline
}  // namespace voxcore

#endif  // SDK_VOXCORE_TTS_OFFLINE_INTERNAL_INFERENCE_QVEX_EXECUTION_H_
