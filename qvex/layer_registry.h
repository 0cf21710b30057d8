// The built-in layer types by name and index, the wrapper the conversion
// helpers put around the layers they create, and the callback types of the
// application's own layer types (registered per net, see net.h).
//
//   qvex::Layer* l = qvex::create_layer_by_name("Packing");
//   // l->typeindex == 62; the optimised class where one exists
//   qvex::layer_to_index("Crop");        // 7
//   qvex::create_layer_by_name("crop");  // null: names are case-sensitive
//
// Types whose classes are not built yet keep their name and index: looking
// them up works, creating them yields null. The table is constant; every
// call may come from any thread.
#ifndef QVEX_LAYER_REGISTRY_H_
#define QVEX_LAYER_REGISTRY_H_

#include "qvex/layer.h"

namespace qvex {

// Creates a layer; |userdata| is the registration's (null for built-ins).
using LayerCreatorFunc = Layer* (*)(void* userdata);
// Destroys a layer of a registered type.
using LayerDestroyerFunc = void (*)(Layer* layer, void* userdata);

// Indexes the runtime itself creates layers by.
enum LayerIndex {
  kLayerCrop = 7,
  kLayerFlatten = 14,
  kLayerInput = 16,
  kLayerMemoryData = 19,
  kLayerReLU = 26,
  kLayerSigmoid = 30,
  kLayerSoftmax = 32,
  kLayerSplit = 33,
  kLayerPadding = 43,
  kLayerClip = 54,
  kLayerQuantize = 57,
  kLayerDequantize = 58,
  kLayerPacking = 62,
  kLayerRequantize = 63,
  kLayerCast = 64,
  kLayerHardSwish = 67,
  kLayerNoop = 68,
  kLayerDeepCopy = 70,
  kLayerMish = 71,
  kLayerGemm = 74,
};

// The number of built-in types.
constexpr int kBuiltinLayerCount = 104;

// Type i of the table: its name, its generic class and its optimised class
// (null creators where a class does not exist).
struct LayerRegistryEntry {
  const char* name;
  LayerCreatorFunc creator;
  LayerCreatorFunc optimised_creator;
};

// The 104 built-in types in index order.
const LayerRegistryEntry* layer_registry();

// The index 0..103 of a built-in type name (exact), or -1.
int layer_to_index(const char* type);
// A new layer of that type (optimised class preferred) with its typeindex,
// or null for an unknown name or a type not available.
Layer* create_layer_by_name(const char* type);
// The same by index; null for an index outside 0..103.
Layer* create_layer_by_index(int index);
// create_layer_by_index wrapped in a ForwardingLayer; null as above.
Layer* create_wrapped_layer(int index);

// Owns and forwards to an inner layer, copying the wrapper's blobs, shapes,
// feature mask and userdata into it before configuring it and its flags
// back afterwards.
class ForwardingLayer : public Layer {
 public:
  explicit ForwardingLayer(Layer* inner);
  ~ForwardingLayer() override;

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int create_pipeline(const Option& opt) override;
  int destroy_pipeline(const Option& opt) override;
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;
  int forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                      const Option& opt) const override;
  int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const override;

  Layer* const inner;

 private:
  void sync_to_inner();
  void copy_flags_from_inner();
};

}  // namespace qvex

#endif  // QVEX_LAYER_REGISTRY_H_
