// Einsum (registry index 92): an Einstein summation over the input blobs by
// direct summation. Each input has a token of index letters ('i' to 'x'),
// one per axis from the outermost (c, d, h, w for 4-D; w for 1-D); the
// right side names the output's axes ('i' to 'l', 1 to 4 letters, outermost
// first); every other letter is summed over. "ii" alone is the trace.
//
//   "ik,kj->ij": the matrix product     "ij->i": row sums
//   "ij->ji":    the transpose          "ii":    the trace (one value)
//
// Parameter 0: the equation as an array of character codes. Inputs single
// precision, elempack 1, token length equal to the blob's dims; a letter
// must have one extent in every blob that uses it. Output from the option's
// blob_allocator.
#ifndef QVEX_LAYER_EINSUM_H_
#define QVEX_LAYER_EINSUM_H_

#include <string>
#include <vector>

#include "qvex/layer.h"

namespace qvex {

class Einsum : public Layer {
 public:
  Einsum();

  // -1 with "invalid equation %s" (no "->"), "invalid rhs_token %s" (empty,
  // over 4 letters, a letter outside 'i'..'l', repeated, or used by no
  // input) or "invalid lhs_token %s" (a letter outside 'i'..'x').
  int load_param(const ParamDict& pd) override;
  // 0; -1 for a blob count unlike the tokens', a token unlike its blob's
  // dims, a letter with two extents, or an input that is not single
  // precision; -100 when the output cannot be allocated.
  int forward(const std::vector<Tensor>& bottom_blobs,
              std::vector<Tensor>& top_blobs, const Option& opt) const override;

  std::vector<std::string> lhs_tokens;
  std::string rhs_token;
};

}  // namespace qvex

#endif  // QVEX_LAYER_EINSUM_H_
