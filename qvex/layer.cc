/*
 * Supplies what a layer falls back on when it overrides little: the loading and pipeline steps
 * succeed without doing anything, and forward is built from forward_inplace running on clones. A
 * layer that works in place thus sets support_inplace, overrides one forward_inplace and gets the
 * out-of-place form as well. If the flag is set without the override, forward clones its input and
 * then returns the -1 of the base forward_inplace.
 */
#include "qvex/layer.h"

namespace qvex {

Layer::Layer()
    : one_blob_only(false),
      support_inplace(false),
      support_device_compute(false),
      reserved_0(false),
      support_packing(false),
      support_bf16_storage(false),
      support_fp16_storage(false),
      support_int8_storage(false),
      reserved_1{false, false, false},
      featmask(0),
      userdata(nullptr),
      typeindex(-1) {}

Layer::~Layer() = default;

void* Layer::operator new(size_t size) noexcept {
  return qvex_malloc(size);
}

void Layer::operator delete(void* ptr) noexcept {
  qvex_free(ptr);
}

int Layer::load_param(const ParamDict&) {
  return 0;
}

int Layer::load_model(const ModelBin&) {
  return 0;
}

int Layer::create_pipeline(const Option&) {
  return 0;
}

int Layer::destroy_pipeline(const Option&) {
  return 0;
}

int Layer::forward(const std::vector<Tensor>& bottom_blobs,
                   std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (!support_inplace)
    return -1;
  // This only gives the list its length. Each entry is then replaced by a clone, so
  // forward_inplace does not write into the caller's inputs.
  top_blobs = bottom_blobs;
  for (size_t i = 0; i < top_blobs.size(); i++) {
    top_blobs[i] = bottom_blobs[i].clone(opt.blob_allocator);
    if (top_blobs[i].empty())
      return -100;
  }
  return forward_inplace(top_blobs, opt);
}

int Layer::forward(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const {
  if (!support_inplace)
    return -1;
  top_blob = bottom_blob.clone(opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  return forward_inplace(top_blob, opt);
}

int Layer::forward_inplace(std::vector<Tensor>&, const Option&) const {
  return -1;
}

int Layer::forward_inplace(Tensor&, const Option&) const {
  return -1;
}

}  // namespace qvex
