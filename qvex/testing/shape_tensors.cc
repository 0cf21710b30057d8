/*
 * Addresses tensors by unpacked coordinates, so that tensors of different packing can be filled
 * and compared scalar by scalar. ScalarPtr does the mapping from coordinates to bytes:
 * PositionCoded writes through it, and ScalarAt, which SameScalars uses, reads through it.
 * Unpacked goes through the Packing layer instead.
 */
#include "qvex/testing/shape_tensors.h"

#include <string.h>

#include "qvex/layer/packing.h"

namespace qvex {
namespace testing {
namespace {

// Byte address of scalar (q, z, y, x) given in unpacked coordinates.
const unsigned char* ScalarPtr(const Tensor& t, int q, int z, int y, int x) {
  // Coordinates must lie within UnpackedShape(t), as nothing here checks them. elemsize covers a
  // whole packed element: 16 bytes packed by 4 give a lane of 4.
  const int p = t.elempack;
  const size_t lane = t.elemsize / p;
  const unsigned char* base = t.ptr<const unsigned char>();
  size_t element = 0;
  int k = 0;
  if (t.dims == 1) {
    element = x / p;
    k = x % p;
    return base + element * t.elemsize + k * lane;
  }
  if (t.dims == 2) {
    // Rows are packed here: with w = 3 and 4-byte lanes packed by 4, y = 5, x = 2 is element 1 * 3
    // + 2 = 5, lane 1, at byte 5 * 16 + 4 = 84.
    element = static_cast<size_t>(y / p) * t.w + x;
    k = y % p;
    return base + element * t.elemsize + k * lane;
  }
  element = (static_cast<size_t>(z) * t.h + y) * t.w + x;
  k = q % p;
  // The channel's start comes from channel_ptr because channels may have gaps between them.
  return t.channel_ptr<const unsigned char>(q / p) + element * t.elemsize +
         k * lane;
}

}  // namespace

Shape UnpackedShape(const Tensor& t) {
  const int p = t.elempack;
  return {t.dims, t.w * (t.dims == 1 ? p : 1), t.h * (t.dims == 2 ? p : 1), t.d,
          t.c * (t.dims >= 3 ? p : 1)};
}

Tensor PositionCoded(const Shape& s, size_t lane, int pack, int base) {
  Tensor t;
  const size_t elemsize = lane * pack;
  if (s.dims == 1)
    t.create_1d_packed(s.w / pack, elemsize, pack, nullptr);
  else if (s.dims == 2)
    t.create_2d_packed(s.w, s.h / pack, elemsize, pack, nullptr);
  else if (s.dims == 3)
    t.create_3d_packed(s.w, s.h, s.c / pack, elemsize, pack, nullptr);
  else
    t.create_4d_packed(s.w, s.h, s.d, s.c / pack, elemsize, pack, nullptr);
  if (t.empty())
    return t;
  // Marks bytes that no scalar covers, such as channel gaps, so that a stray read does not pass
  // for index 0.
  memset(t.data, 0xEE, t.total() * t.elemsize);
  // Extents beyond the tensor's dims count as 1, whatever the Shape holds there.
  const int d = s.dims == 4 ? s.d : 1;
  const int h = s.dims >= 2 ? s.h : 1;
  const int c = s.dims >= 3 ? s.c : 1;
  for (int q = 0; q < c; q++)
    for (int z = 0; z < d; z++)
      for (int y = 0; y < h; y++)
        for (int x = 0; x < s.w; x++) {
          // The index ignores the packing, so the same shape packed by 1 and by 4 holds the same
          // scalars.
          const int index = base + ((q * d + z) * h + y) * s.w + x;
          unsigned char* dst =
              const_cast<unsigned char*>(ScalarPtr(t, q, z, y, x));
          // Narrow lanes wrap: index 300 is stored as 44 in one byte, so scalars 256 positions
          // apart look alike there.
          if (lane == 4) {
            const float v = static_cast<float>(index);
            memcpy(dst, &v, 4);
          } else if (lane == 2) {
            const uint16_t v = static_cast<uint16_t>(index);
            memcpy(dst, &v, 2);
          } else {
            *dst = static_cast<unsigned char>(index);
          }
        }
  return t;
}

uint32_t ScalarAt(const Tensor& t, int q, int z, int y, int x) {
  const size_t lane = t.elemsize / t.elempack;
  // Starts at zero because a lane of 1 or 2 bytes fills only part of the value; lanes must not
  // exceed 4 bytes.
  uint32_t v = 0;
  memcpy(&v, ScalarPtr(t, q, z, y, x), lane);
  return v;
}

Tensor Unpacked(const Tensor& t) {
  if (t.elempack == 1)
    return t;
  Packing packing;
  ParamDict pd;
  pd.set_int(0, 1);
  packing.load_param(pd);
  Tensor out;
  Option opt;
  // A failed conversion gives an empty tensor.
  if (packing.forward(t, out, opt) != 0)
    return Tensor();
  return out;
}

::testing::AssertionResult SameScalars(const Tensor& a, const Tensor& b) {
  // Shapes and lane sizes must match first, so that the loops' coordinates are valid in both
  // tensors.
  const Shape sa = UnpackedShape(a), sb = UnpackedShape(b);
  if (sa.dims != sb.dims || sa.w != sb.w || sa.h != sb.h || sa.d != sb.d ||
      sa.c != sb.c || a.elemsize / a.elempack != b.elemsize / b.elempack)
    return ::testing::AssertionFailure()
           << "shape dims " << sa.dims << " (" << sa.w << "," << sa.h << ","
           << sa.d << "," << sa.c << ") lane " << a.elemsize / a.elempack
           << " vs dims " << sb.dims << " (" << sb.w << "," << sb.h << ","
           << sb.d << "," << sb.c << ") lane " << b.elemsize / b.elempack;
  // Bits are compared, not numbers: 0.0 and -0.0 differ, while identical NaNs match.
  for (int q = 0; q < sa.c; q++)
    for (int z = 0; z < sa.d; z++)
      for (int y = 0; y < sa.h; y++)
        for (int x = 0; x < sa.w; x++)
          if (ScalarAt(a, q, z, y, x) != ScalarAt(b, q, z, y, x))
            return ::testing::AssertionFailure()
                   << "scalar (c " << q << ", d " << z << ", h " << y << ", w "
                   << x << "): " << ScalarAt(a, q, z, y, x) << " vs "
                   << ScalarAt(b, q, z, y, x);
  return ::testing::AssertionSuccess();
}

}  // namespace testing
}  // namespace qvex
