/*
 * Looks up table rows by integer index and writes them as consecutive rows of a 2-D float output.
 * The parameters must be loaded before the weights, because they set the sizes that load_model
 * checks and requests. The forward pass relies on that check: after clamping, each index addresses
 * a whole row inside the table.
 */
#include "qvex/layer/embed.h"

#include <string.h>

namespace qvex {

Embed::Embed()
    : embedding_width(0), vocabulary_size(0), has_bias(0), weight_count(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Embed::load_param(const ParamDict& pd) {
  embedding_width = pd.get_int(0, 0);
  vocabulary_size = pd.get_int(1, 0);
  has_bias = pd.get_int(2, 0);
  weight_count = pd.get_int(3, 0);
  return 0;
}

// The size check multiplies as long long, since 70000 rows of 40000 values already exceed an int.
// A table larger than needed is accepted.
int Embed::load_model(const ModelBin& mb) {
  // The forward reads whole rows of a clamped index: the table must hold
  // every row the sizes announce.
  if (vocabulary_size < 1 || embedding_width < 1 ||
      static_cast<long long>(weight_count) <
          static_cast<long long>(vocabulary_size) * embedding_width)
    return -1;
  weight_data = mb.load(weight_count, 0);
  if (weight_data.empty())
    return -100;
  if (has_bias == 0)
    return 0;
  bias_data = mb.load(embedding_width, 1);
  if (bias_data.empty())
    return -100;
  return 0;
}

int Embed::forward(const Tensor& bottom_blob, Tensor& top_blob,
                   const Option& opt) const {
  // An unsupported rank is reported as success, with the output left untouched.
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  if (weight_data.empty() || vocabulary_size < 1 || embedding_width < 1 ||
      bottom_blob.elemsize != 4 || bottom_blob.elempack != 1)
    return -1;
  const size_t n = bottom_blob.total();
  top_blob.create_2d(embedding_width, static_cast<int>(n), 4u,
                     opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  const int* indices = bottom_blob.ptr<const int>();
  const float* table = weight_data.ptr<const float>();
  const float* bias = has_bias ? bias_data.ptr<const float>() : nullptr;
  for (size_t q = 0; q < n; q++) {
    int x = indices[q];
    // Clamping keeps the copy inside the table: with vocabulary_size 10, index -1 reads row 0 and
    // index 10 reads row 9.
    if (x < 0)
      x = 0;
    if (x >= vocabulary_size)
      x = vocabulary_size - 1;
    float* out = top_blob.ptr<float>() + q * embedding_width;
    memcpy(out, table + static_cast<size_t>(x) * embedding_width,
           embedding_width * sizeof(float));
    // The bias is added to the copied row, so the shared table stays unchanged across calls.
    if (bias)
      for (int i = 0; i < embedding_width; i++)
        out[i] += bias[i];
  }
  return 0;
}

}  // namespace qvex
