// The one multiply-accumulate kernel of the small runtime's layers.
//
//   out[i] += sum over j < cols of W[j * stride + i] * x[j],  for i < rows
//
// W is input-major: the weights of input j to every output sit together in
// row j, |stride| floats apart from row j + 1 (so a gate's columns of a wider
// matrix are reached by offsetting W). Outputs are taken in blocks of 64, 32,
// 16, 8 and 4, then singly; within a block each input is broadcast once.
// Kernel contract: pointers valid for the extents given; cols < 0 counts as 0.
#ifndef KIVORA_LAYER_MAT_VEC_H_
#define KIVORA_LAYER_MAT_VEC_H_

namespace kivora {

void MatVecAccumulate(float* out, const float* x, const float* w, int rows,
                      int cols, int stride);

}  // namespace kivora

#endif  // KIVORA_LAYER_MAT_VEC_H_
