#include "qvex/layer/arm/recurrent_fp16.h"

namespace qvex {

#if defined(__aarch64__)
extern const RecurrentHalfKernels kRecurrentHalfKernels;
const RecurrentHalfKernels* recurrent_half_kernels() { return &kRecurrentHalfKernels; }
#else
const RecurrentHalfKernels* recurrent_half_kernels() { return nullptr; }
#endif

}  // namespace qvex
