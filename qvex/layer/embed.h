// Embed (registry index 12): maps integer token indices to rows of a learned
// float table, optionally plus a bias row.
//
//   embedding_width 2, vocabulary_size 3, table [a b | c d | e f]
//   indices [1, -5, 3]  ->  rows [c d], [a b], [e f] (2-D, w 2, h 3)
//
// Parameters: 0 embedding_width, 1 vocabulary_size, 2 has_bias,
// 3 weight_count (all 0 by default). Indices are read as the int bits of the
// input's 32-bit elements and clamped to the table. A table smaller than
// vocabulary_size x embedding_width is refused by load_model (-1).
#ifndef QVEX_LAYER_EMBED_H_
#define QVEX_LAYER_EMBED_H_

#include "qvex/layer.h"

namespace qvex {

class Embed : public Layer {
 public:
  Embed();

  int load_param(const ParamDict& pd) override;
  int load_model(const ModelBin& mb) override;
  int forward(const Tensor& bottom_blob, Tensor& top_blob,
              const Option& opt) const override;

  int embedding_width;
  int vocabulary_size;
  int has_bias;
  int weight_count;
  Tensor weight_data;
  Tensor bias_data;
};

}  // namespace qvex

#endif  // QVEX_LAYER_EMBED_H_
