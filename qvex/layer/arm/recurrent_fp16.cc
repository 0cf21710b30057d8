/*
 * Gathers the three arm64 half-precision passes behind one pointer, which refers to a static
 * constant table and so is never freed by callers.
 */
#include "qvex/layer/arm/recurrent_fp16.h"

namespace qvex {

#if defined(__aarch64__)
namespace {
// Entries bind by position, so their order must follow the struct's fields.
const RecurrentHalfKernels kRecurrentHalfKernels = {gru_direction_pass_fp16_arithmetic,
                                                    rnn_direction_pass_fp16_arithmetic,
                                                    lstm_pass_fp16_arithmetic};
}  // namespace
const RecurrentHalfKernels* recurrent_half_kernels() { return &kRecurrentHalfKernels; }
#else
const RecurrentHalfKernels* recurrent_half_kernels() { return nullptr; }
#endif

}  // namespace qvex
