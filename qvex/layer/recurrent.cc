#include "qvex/layer/recurrent.h"

#include "qvex/layer/arm/cast_arm.h"

namespace qvex {

void recurrent_cast_state(int from_type, int to_type, const Tensor& src,
                          Tensor& dst, const Option& opt) {
  CastArm cast;
  ParamDict pd;
  pd.set_int(0, from_type);
  pd.set_int(1, to_type);
  cast.load_param(pd);
  cast.create_pipeline(opt);
  cast.forward(src, dst, opt);
  cast.destroy_pipeline(opt);
}

}  // namespace qvex
