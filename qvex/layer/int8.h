// The int8 number format shared by Quantize, Dequantize and Requantize, and
// the per-entry bookkeeping of their scale and bias vectors.
//
//   qvex::round_to_int8(2.5f)       // 3   (ties away from zero)
//   qvex::round_to_int8(-300.f)     // -127 (never -128)
//   qvex::round_to_int8(NAN)        // 0
//
// A vector of count 1 is shared by every value; any other count holds one
// value per entry: the unpacked flat index of a 1-D tensor, the unpacked row
// of a 2-D one, the unpacked channel of a 3-D one.
#ifndef QVEX_LAYER_INT8_H_
#define QVEX_LAYER_INT8_H_

#include <math.h>
#include <stdint.h>

#include "qvex/tensor.h"

namespace qvex {

// Nearest integer, ties away from zero, clamped to -127..127; NaN gives 0.
inline int8_t round_to_int8(float v) {
  if (!(v == v))
    return 0;
  const float r = roundf(v);
  if (r > 127.f)
    return 127;
  if (r < -127.f)
    return -127;
  return static_cast<int8_t>(r);
}

// Whether |t| holds single-precision (or other 32-bit) scalars with
// elempack 1: what every generic class reads.
inline bool is_float32_unpacked(const Tensor& t) {
  return t.elemsize == 4 && t.elempack == 1;
}

// Entries of a tensor of dims 1..3 (its packed axis times elempack); -1 for
// any other rank.
inline int int8_entry_count(const Tensor& t) {
  switch (t.dims) {
    case 1:
      return t.w * t.elempack;
    case 2:
      return t.h * t.elempack;
    case 3:
      return t.c * t.elempack;
    default:
      return -1;
  }
}

// Whether a vector of |count| values (loaded into |v|) serves |entries|
// entries: shared, or one value for each.
inline bool covers_entries(int count, const Tensor& v, int entries) {
  if (count == 1)
    return v.w >= 1;
  return count >= entries && v.w >= entries;
}

// The value of entry |e| of a shared or per-entry vector.
inline float entry_value(const float* v, int count, int e) {
  return count == 1 ? v[0] : v[e];
}

// The packed axis length, the values per packed unit and the start of unit
// |i| of a tensor of dims 1..3 (a value, a row or a channel).
inline int int8_unit_count(const Tensor& t) {
  return t.dims == 1 ? t.w : t.dims == 2 ? t.h : t.c;
}
inline size_t int8_unit_size(const Tensor& t) {
  return t.dims == 1 ? 1 : t.dims == 2 ? static_cast<size_t>(t.w)
                                       : static_cast<size_t>(t.w) * t.h;
}
template <typename T>
T* int8_unit_ptr(const Tensor& t, int i) {
  if (t.dims == 3)
    return t.channel_ptr<T>(i);
  unsigned char* p = static_cast<unsigned char*>(t.data);
  return reinterpret_cast<T*>(p + static_cast<size_t>(i) * int8_unit_size(t) * t.elemsize);
}

// Creates |out| with the dims and non-packed extents of |in|, |units| along
// the packed axis. False when it has no data.
bool create_int8_output(const Tensor& in, int units, size_t elemsize, int elempack,
                        Tensor& out, Allocator* allocator);

}  // namespace qvex

#endif  // QVEX_LAYER_INT8_H_
