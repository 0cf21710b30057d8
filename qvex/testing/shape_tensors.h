// Position-coded tensors for the data-movement layers' tests: each scalar
// holds its own logical index (channel, depth, row, column, lanes unpacked),
// so any misplaced scalar shows where it came from.
//
//   Tensor t = PositionCoded({3, 4, 2, 1, 8}, 4, 4);  // 8 channels packed by 4
//   ScalarAt(t, 5, 0, 0, 1)  // 5 * 8 + 1 = 41: channel 5, row 0, column 1
//   EXPECT_TRUE(SameScalars(Unpacked(t), reference));
//
// Lanes of 4 bytes hold the index as a float, of 2 bytes as its low 16 bits,
// of 1 byte as its low 8 bits. Test threads only.
#ifndef QVEX_TESTING_SHAPE_TENSORS_H_
#define QVEX_TESTING_SHAPE_TENSORS_H_

#include <stddef.h>
#include <stdint.h>

#include "gtest/gtest.h"
#include "qvex/tensor.h"

namespace qvex {
namespace testing {

// Unpacked extents (the packed axis counted in scalars).
struct Shape {
  int dims, w, h, d, c;
};

// The shape of |t| in scalars.
Shape UnpackedShape(const Tensor& t);

// A tensor of |shape| with |lane|-byte scalars packed by |pack| along the
// packed axis (which must divide), each scalar its logical index plus
// |base|.
Tensor PositionCoded(const Shape& shape, size_t lane, int pack, int base = 0);

// Scalar (channel q, depth z, row y, column x) as raw lane bits, whatever
// the packing.
uint32_t ScalarAt(const Tensor& t, int q, int z, int y, int x);

// |t| with elempack 1 (the generic Packing layer; shares an unpacked |t|).
Tensor Unpacked(const Tensor& t);

// Same unpacked shape, lane size and scalar bits (channel gaps ignored);
// the failure names the first differing position.
::testing::AssertionResult SameScalars(const Tensor& a, const Tensor& b);

}  // namespace testing
}  // namespace qvex

#endif  // QVEX_TESTING_SHAPE_TENSORS_H_
