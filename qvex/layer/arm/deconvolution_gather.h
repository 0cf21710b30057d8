// What the two transposed classes' gather kernels share: which input
// position a flipped kernel tap reads for an output position, and the
// packing rule of their pipelines.
//
//   // output 3, tap 0 of a 3-tap kernel, stride 2: 3 - 2 = 1 is odd
//   transposed_source(3, 0, 1, 3, 2, 10);  // -1
//   transposed_source(4, 0, 1, 3, 2, 10);  // 1
#ifndef QVEX_LAYER_ARM_DECONVOLUTION_GATHER_H_
#define QVEX_LAYER_ARM_DECONVOLUTION_GATHER_H_

namespace qvex {

// The input position that tap |tap| of a flipped kernel reads for output
// position |o|, or -1 when it falls before the input, off the stride grid
// or at |size| and beyond.
inline int transposed_source(int o, int tap, int dilation, int kernel,
                             int stride, int size) {
  const long long s = static_cast<long long>(o) +
                      static_cast<long long>(tap - (kernel - 1)) * dilation;
  if (s < 0 || s % stride != 0)
    return -1;
  const long long at = s / stride;
  return at < size ? static_cast<int>(at) : -1;
}

// 4 with the packing layout on and |n| a multiple of 4, else 1.
inline int transposed_pack_of(int n, bool packing) {
  return packing && n % 4 == 0 ? 4 : 1;
}

// The half pipelines' rule: 8 with the packing layout and half arithmetic
// on and |n| a multiple of 8, else the rule above.
inline int half_pack_of(int n, bool packing, bool arithmetic) {
  return packing && arithmetic && n % 8 == 0 ? 8
                                             : transposed_pack_of(n, packing);
}

}  // namespace qvex

#endif  // QVEX_LAYER_ARM_DECONVOLUTION_GATHER_H_
