/*
 * Since forward_inplace reads and writes no element, the constructor can announce packed, bf16 and
 * device storage without any conversion code here.
 */
#include "qvex/layer/input.h"

namespace qvex {

Input::Input() : w(0), h(0), d(0), c(0) {
  one_blob_only = true;
  support_inplace = true;
  support_device_compute = true;
  reserved_1[0] = true;
  support_packing = true;
  support_bf16_storage = true;
}

int Input::load_param(const ParamDict& pd) {
  w = pd.get_int(0, 0);
  h = pd.get_int(1, 0);
  d = pd.get_int(11, 0);
  c = pd.get_int(2, 0);
  return 0;
}

int Input::forward_inplace(Tensor&, const Option&) const {
  return 0;
}

}  // namespace qvex
