/*
 * Adds a matrix-vector product to |out| by cutting the rows into fixed-size blocks, each of which
 * walks the whole input once. The template gives each block size inner loops of constant length.
 */
#include "kivora/layer/mat_vec.h"

#include <assert.h>

namespace kivora {

namespace {

// One block of |kBlock| outputs: accumulators stay in registers while every
// input row streams past.
template <int kBlock>
void AccumulateBlock(float* out, const float* x, const float* w, int cols,
                     int stride) {
  float acc[kBlock];
  for (int i = 0; i < kBlock; ++i)
    acc[i] = out[i];
  for (int j = 0; j < cols; ++j) {
    const float xj = x[j];
    // Widened before the multiply, so where long is 64 bits a large matrix cannot overflow the
    // offset.
    const float* row = w + static_cast<long>(j) * stride;
    for (int i = 0; i < kBlock; ++i)
      acc[i] += row[i] * xj;
  }
  for (int i = 0; i < kBlock; ++i)
    out[i] = acc[i];
}

}  // namespace

void MatVecAccumulate(float* out, const float* x, const float* w, int rows,
                      int cols, int stride) {
  assert(rows >= 0 && stride >= rows);
  if (cols < 0)
    cols = 0;
  int i = 0;
  for (; rows - i >= 64; i += 64)
    AccumulateBlock<64>(out + i, x, w + i, cols, stride);
  // Fewer than 64 rows remain, so each smaller block runs at most once: 37 rows go as 32, 4 and 1.
  if (rows - i >= 32) {
    AccumulateBlock<32>(out + i, x, w + i, cols, stride);
    i += 32;
  }
  if (rows - i >= 16) {
    AccumulateBlock<16>(out + i, x, w + i, cols, stride);
    i += 16;
  }
  if (rows - i >= 8) {
    AccumulateBlock<8>(out + i, x, w + i, cols, stride);
    i += 8;
  }
  if (rows - i >= 4) {
    AccumulateBlock<4>(out + i, x, w + i, cols, stride);
    i += 4;
  }
  for (; i < rows; ++i)
    AccumulateBlock<1>(out + i, x, w + i, cols, stride);
}

}  // namespace kivora
