// Layer: one operation of a network. The registry creates it, the loader
// configures it once (load_param, load_model, create_pipeline), the
// extractor runs it any number of times, and destroy_pipeline runs once
// before it is deleted.
//
//   class Double : public qvex::Layer {
//    public:
//     Double() { one_blob_only = true; support_inplace = true; }
//     int forward_inplace(qvex::Tensor& t, const qvex::Option&) const override {
//       for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] *= 2;
//       return 0;
//     }
//   };
//   // forward(in, out, opt) then returns a doubled clone of |in|.
//
// Every operation returns 0 on success, -1 for an unsupported operation or
// bad argument, -100 for a tensor that cannot be allocated. A configured
// layer keeps no per-call state, so extractors may run it in turn. Layer
// objects live in memory from qvex_malloc.
#ifndef QVEX_LAYER_H_
#define QVEX_LAYER_H_

#include <stddef.h>

#include <string>
#include <vector>

#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"
#include "qvex/tensor.h"

namespace qvex {

class Layer {
 public:
  Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer();

  // Layers live in qvex_malloc memory; a failed allocation makes the
  // new-expression yield null.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* ptr) noexcept;

  virtual int load_param(const ParamDict& pd);
  virtual int load_model(const ModelBin& mb);
  virtual int create_pipeline(const Option& opt);
  virtual int destroy_pipeline(const Option& opt);

  // Without support_inplace: -1. Otherwise clones the inputs with the
  // option's blob_allocator (-100 when a clone is empty) and runs
  // forward_inplace on the clones.
  virtual int forward(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs, const Option& opt) const;
  virtual int forward(const Tensor& bottom_blob, Tensor& top_blob,
                      const Option& opt) const;
  // -1 unless overridden.
  virtual int forward_inplace(std::vector<Tensor>& bottom_top_blobs,
                              const Option& opt) const;
  virtual int forward_inplace(Tensor& bottom_top_blob, const Option& opt) const;

  // One input and one output: the single-tensor forms are used.
  bool one_blob_only;
  // The layer can overwrite its input.
  bool support_inplace;
  // A compute-device path (set by Input; read when loading).
  bool support_device_compute;
  bool reserved_0;
  // Accepts packed tensors (elempack 4 or 8).
  bool support_packing;
  bool support_bf16_storage;
  bool support_fp16_storage;
  // Takes int8 tensors; set by load_param of layers with int8 weights.
  bool support_int8_storage;
  bool reserved_1[3];

  // Parameter id 31: options switched off for this layer.
  int featmask;
  // Opaque, for the layer's own use; copied into wrapped layers.
  void* userdata;
  // Registry index 0..103, custom index + 256, or -1.
  int typeindex;
  std::string type;
  std::string name;
  std::vector<int> bottoms;
  std::vector<int> tops;
  // Shape hints (shape-only tensors) of the inputs and outputs.
  std::vector<Tensor> bottom_shapes;
  std::vector<Tensor> top_shapes;
};

}  // namespace qvex

#endif  // QVEX_LAYER_H_
