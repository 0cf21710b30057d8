/*
 * Combines two or more equally shaped float tensors by a left fold, with the running result kept
 * in the output. The operation is fixed when parameters are loaded; forward then validates the
 * inputs, allocates the output and walks it input by input, channel by channel. The coefficient
 * lookup is shared by validation and arithmetic, so both agree on whether a sum is weighted.
 */
#include "qvex/layer/eltwise.h"

namespace qvex {

Eltwise::Eltwise() = default;

int Eltwise::load_param(const ParamDict& pd) {
  combine_op = pd.get_int(0, 0);
  input_coefficients = pd.get_array(1, Tensor());
  // An unknown code would leave every output unwritten.
  if (combine_op < kProduct || combine_op > kMax)
    return -1;
  return 0;
}

// Coefficients given with a product or maximum yield null here, so they are neither applied nor
// counted by check_inputs.
const float* Eltwise::weights() const {
  if (combine_op != kSum || input_coefficients.empty() ||
      input_coefficients.w == 0)
    return nullptr;
  return input_coefficients.ptr<const float>();
}

int Eltwise::check_inputs(const std::vector<Tensor>& in) const {
  if (in.size() < 2)
    return -1;
  const Tensor& ref = in[0];
  for (const Tensor& t : in) {
    if (t.empty() || t.dims != ref.dims || t.w != ref.w || t.h != ref.h ||
        t.d != ref.d || t.c != ref.c || t.elemsize != ref.elemsize ||
        t.elempack != ref.elempack)
      return -1;
  }
  // Surplus coefficients are accepted; only a shortage is refused, since the fold reads k[i] for
  // every input.
  if (weights() && static_cast<size_t>(input_coefficients.w) < in.size())
    return -1;
  return 0;
}

int Eltwise::forward(const std::vector<Tensor>& in,
                     std::vector<Tensor>& out,
                     const Option& opt) const {
  if (out.empty() || check_inputs(in) != 0)
    return -1;
  Tensor& top = out[0];
  top.create_like(in[0], opt.blob_allocator);
  if (top.empty())
    return -100;
  const size_t count = static_cast<size_t>(in[0].w) * in[0].h * in[0].d;
  const float* k = weights();
  for (size_t i = 1; i < in.size(); i++) {
    for (int q = 0; q < top.c; q++) {
      // The first step reads input 0 directly; later steps read the output, which already holds
      // the fold so far.
      const float* a = i == 1 ? in[0].channel_ptr<const float>(q)
                              : top.channel_ptr<const float>(q);
      const float* b = in[i].channel_ptr<const float>(q);
      float* o = top.channel_ptr<float>(q);
      for (size_t j = 0; j < count; j++) {
        // k[0] enters only at i == 1, because later the left operand is already weighted. With k =
        // (2, 0.5, -1.5) the steps give 2 a0 + 0.5 a1, then that minus 1.5 a2.
        switch (combine_op) {
          case kProduct:
            o[j] = a[j] * b[j];
            break;
          case kSum:
            if (!k)
              o[j] = a[j] + b[j];
            else if (i == 1)
              o[j] = k[0] * a[j] + k[1] * b[j];
            else
              o[j] = a[j] + k[i] * b[j];
            break;
          case kMax:
            // A false comparison keeps the left operand, so ties and comparisons with NaN leave
            // a[j] in place.
            o[j] = a[j] < b[j] ? b[j] : a[j];
            break;
        }
      }
    }
  }
  return 0;
}

}  // namespace qvex
