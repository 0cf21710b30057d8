// Option: the switches that travel with every layer call, and their masking
// per layer by the layer's feature mask.
//
//   qvex::Option opt;                    // defaults below
//   opt.use_packing_layout = false;
//   qvex::Option masked = qvex::get_masked_option(opt, 0x82);
//   // masked.use_fp16_storage == false, masked.num_threads == 1
//
// A plain value: the net owns one, each extractor copies it.
#ifndef QVEX_OPTION_H_
#define QVEX_OPTION_H_

#include <string>

#include "qvex/allocator.h"

namespace qvex {

class Option {
 public:
  Option();

  // Frees each intermediate tensor once its consumer has run; in-place
  // layers work on a private copy of shared input.
  bool light_mode;
  // A sizing value only: the runtime starts no threads.
  int num_threads;
  // Tensors between layers; null: the aligned heap or the net's local pool.
  Allocator* blob_allocator;
  // Layers' scratch tensors; same fallbacks.
  Allocator* workspace_allocator;
  // Handed to set_block_time during extraction (no effect).
  int block_time;
  bool use_winograd_convolution;
  bool use_sgemm_convolution;
  bool use_int8_inference;
  // The runtime has no compute device; read when loading Input layers.
  bool use_device_compute;
  bool reserved_0[2];
  std::string reserved_text;
  bool use_bf16_storage;
  bool use_fp16_packed;
  bool use_fp16_storage;
  bool use_fp16_arithmetic;
  bool use_int8_packed;
  bool use_int8_storage;
  bool use_int8_arithmetic;
  // Pack tensors by 4 or 8 for layers that accept packing.
  bool use_packing_layout;
  bool reserved_1[8];
  // Mode handed to set_denormals_zero during extraction (0 to 3).
  int denormals_zero;
  // Net::load_model creates two pool allocators used when none is set.
  bool use_local_pool_allocator;
  bool reserved_2[2];
  bool use_winograd23_convolution;
  bool use_winograd43_convolution;
  bool use_winograd63_convolution;
  bool use_core_tuned_kernels;
  bool reserved_3[2];
  // Matrix kernels fill each 128-bit operand from two 64-bit loads (another
  // instruction schedule; the same results). Default from
  // cpu_prefers_split_vector_loads.
  bool use_split_load_kernels;
};

// A copy with the switches of the set bits of |featmask| cleared: 0x01 fp16
// arithmetic, 0x02 fp16 storage and packing, 0x04 bf16 storage, 0x08 int8,
// 0x10 device compute, 0x20 sgemm, 0x40 winograd, 0x80 one thread.
Option get_masked_option(const Option& opt, int featmask);

}  // namespace qvex

#endif  // QVEX_OPTION_H_
