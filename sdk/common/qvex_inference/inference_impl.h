// The inference interfaces (src/common/inference_net.h) over the qvex
// runtime: the networks of the AI noise and echo filters, the speaker
// embedding extractor and the offline synthesizer all run through them.
//
//   InferenceNet* net = CreateInferenceNet();          // 1 thread, packing on
//   if (net->LoadModel("m.nuvelaparams", "m.nuvelabin") == 0) {   // enciphered
//     InferenceMat* in = net->CreateMat(80, 98);        // w 80, h 98 floats
//     InferenceExtractor* ex = net->CreateExtractor();
//     InferenceMat* out = net->CreateMat();
//     ex->Input(net->GetInputIndexes()[0], in);         // 0
//     ex->Extract(net->GetOutputIndexes()[0], out);     // 0; out->Total() ...
//     delete ex; delete out; delete in;
//   }
//   delete net;                                         // after its extractors
//
// Every factory first installs the runtime's hooks, once per process: its
// log lines go to the SDK log under "qvex-inference" (runtime level 2 as
// errors, the rest as info) and its memory, like every object made here,
// comes from InferenceMalloc: size-class pools, so that repeated inferences
// on an audio thread reuse blocks instead of calling the system allocator.
//
// Each network also knows five layer types of the exported speech models:
// "torch.fft.rfft", "torch.fft.irfft", "torch.real", "torch.imag" and
// "torch.std" (inference_layers.h).
//
// Threads: the factories, InferenceMalloc and InferenceFree may be called on
// any thread. A network, its mats and extractors are used by one thread at
// a time, and a network outlives its extractors.
#ifndef SDK_COMMON_QVEX_INFERENCE_INFERENCE_IMPL_H_
#define SDK_COMMON_QVEX_INFERENCE_INFERENCE_IMPL_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qvex/layer_registry.h"
#include "src/common/inference_net.h"

namespace nuvela {

// Runtime options of a network; copied into its qvex::Option.
struct InferenceOption {
  // A sizing hint of the runtime (it starts no threads); >= 1.
  int32_t num_threads = 1;
  // Layers that accept packed tensors get them packed by 4 or 8.
  bool use_packing_layout = true;
  bool use_fp16_storage = false;
  // The runtime's two reserved switches and reserved text; always off and
  // empty here.
  bool reserved_flag_0 = false;
  bool reserved_flag_1 = false;
  std::string text;
};

// An InferenceNet over a qvex::Net that can also take application layers.
class QvexInferenceNet : public InferenceNet {
 public:
  // Forwards to Net::register_custom_layer without destroyer or user data;
  // before LoadModel. |type| must outlive the network.
  virtual int32_t RegisterCustomLayer(const char* type,
                                      qvex::LayerCreatorFunc creator) = 0;
  // The same extractor as CreateExtractor, owned by the handle.
  virtual std::unique_ptr<InferenceExtractor> CreateOwnedExtractor() = 0;
};

// New objects; their memory comes from InferenceMalloc.
InferenceMat* CreateInferenceMat();
InferenceMat* CreateInferenceMat(int32_t w, int32_t h);
QvexInferenceNet* CreateInferenceNet();
QvexInferenceNet* CreateInferenceNet(const InferenceOption& option);

// Installs the runtime's log and memory hooks; only the first call in the
// process does anything, and it logs "qvex version: ..." once.
void InstallInferenceHooks();

// The runtime's malloc hook: a block of the smallest pool class (128 ...
// 1048576 bytes) that holds |size| and an 8-byte header naming the pool;
// larger requests go to the system allocator. Null when the pool has none.
void* InferenceMalloc(size_t size);
// Returns a block of InferenceMalloc to where it came from; null is ignored.
void InferenceFree(void* p);
// The runtime's log hook.
void InferenceLogHook(int level, const char* format, va_list args);

}  // namespace nuvela

#endif  // SDK_COMMON_QVEX_INFERENCE_INFERENCE_IMPL_H_
