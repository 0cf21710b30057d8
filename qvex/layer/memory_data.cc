/*
 * Keeps one constant tensor that is read once with the model and cloned on each run. load_param
 * must come before load_model, because the extents it stores pick the loader and size the read.
 * The inputs of forward are ignored.
 */
#include "qvex/layer/memory_data.h"

namespace qvex {

MemoryData::MemoryData() : w(0), h(0), d(0), c(0), blob_encoding(1) {}

int MemoryData::load_param(const ParamDict& pd) {
  w = pd.get_int(0, 0);
  h = pd.get_int(1, 0);
  d = pd.get_int(11, 0);
  c = pd.get_int(2, 0);
  blob_encoding = pd.get_int(21, 1);
  return 0;
}

int MemoryData::load_model(const ModelBin& mb) {
  // Extents come from the parameter text: refuse what no tensor can hold
  // rather than let the product wrap.
  const long long count = static_cast<long long>(w ? w : 1) * (h ? h : 1) *
                          (d ? d : 1) * (c ? c : 1);
  // Extents of 65536 x 65536 multiply to 4294967296, above the limit of 2147483647, so nothing is
  // loaded.
  if (w < 0 || h < 0 || d < 0 || c < 0 || count > 0x7FFFFFFF)
    return -1;
  // Test order matters: w 4, h 3, c 2, d 0 takes load_3d.
  if (d)
    data = mb.load_4d(w, h, d, c, blob_encoding);
  else if (c)
    data = mb.load_3d(w, h, c, blob_encoding);
  else if (h)
    data = mb.load_2d(w, h, blob_encoding);
  else if (w)
    data = mb.load(w, blob_encoding);
  else {
    data.create_1d(1, 4u, nullptr);
    if (!data.empty())
      data.ptr<float>()[0] = 0.f;
  }
  return data.empty() ? -100 : 0;
}

int MemoryData::forward(const std::vector<Tensor>&, std::vector<Tensor>& top_blobs,
                        const Option& opt) const {
  if (top_blobs.empty())
    return -1;
  top_blobs[0] = data.clone(opt.blob_allocator);
  return top_blobs[0].empty() ? -100 : 0;
}

}  // namespace qvex
