/*
 * Sets the default switches, three of them from queries about the processor, and derives the
 * per-layer copy in which a feature mask has turned some of them off.
 */
#include "qvex/option.h"

#include "qvex/cpu.h"

namespace qvex {

// The thread count, core-tuned kernels and split loads are asked for at construction, so an Option
// made earlier does not follow a later change in the detected processor.
Option::Option()
    : light_mode(true),
      num_threads(get_physical_big_cpu_count()),
      blob_allocator(nullptr),
      workspace_allocator(nullptr),
      block_time(20),
      use_winograd_convolution(true),
      use_sgemm_convolution(true),
      use_int8_inference(true),
      use_device_compute(false),
      reserved_0{false, false},
      use_bf16_storage(false),
      use_fp16_packed(true),
      use_fp16_storage(true),
      use_fp16_arithmetic(true),
      use_int8_packed(true),
      use_int8_storage(true),
      use_int8_arithmetic(false),
      use_packing_layout(true),
      reserved_1{},
      denormals_zero(3),
      use_local_pool_allocator(true),
      reserved_2{true, true},
      use_winograd23_convolution(true),
      use_winograd43_convolution(true),
      use_winograd63_convolution(true),
      use_core_tuned_kernels(is_core_tuned_kernel_cpu() != 0),
      reserved_3{true, true},
      use_split_load_kernels(cpu_prefers_split_vector_loads() != 0) {}

// Bits only switch things off, so a mask cannot enable what opt has disabled, and 0 returns a
// plain copy.
Option get_masked_option(const Option& opt, int featmask) {
  Option masked = opt;
  if (featmask & 0x01)
    masked.use_fp16_arithmetic = false;
  // Storage and packing go together, but use_fp16_arithmetic keeps its value unless 0x01 is set
  // too.
  if (featmask & 0x02) {
    masked.use_fp16_storage = false;
    masked.use_fp16_packed = false;
  }
  if (featmask & 0x04)
    masked.use_bf16_storage = false;
  if (featmask & 0x08) {
    masked.use_int8_packed = false;
    masked.use_int8_storage = false;
    masked.use_int8_arithmetic = false;
  }
  if (featmask & 0x10) {
    masked.use_device_compute = false;
    masked.reserved_1[5] = false;
    masked.reserved_1[6] = false;
  }
  if (featmask & 0x20)
    masked.use_sgemm_convolution = false;
  if (featmask & 0x40)
    masked.use_winograd_convolution = false;
  if (featmask & 0x80)
    masked.num_threads = 1;
  return masked;
}

}  // namespace qvex
