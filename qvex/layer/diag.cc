/*
 * Copies a vector onto one diagonal of a zeroed square matrix, or one diagonal of a matrix out
 * into a vector, moving whole elements of elemsize bytes. load_param stores the diagonal; forward
 * turns it into a start row r0 and column x0, from which both directions step down and right.
 */
#include "qvex/layer/diag.h"

#include <string.h>

namespace qvex {

Diag::Diag() : diagonal(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Diag::load_param(const ParamDict& pd) {
  diagonal = pd.get_int(0, 0);
  return 0;
}

int Diag::forward(const Tensor& bottom_blob, Tensor& top_blob,
                  const Option& opt) const {
  if (bottom_blob.elempack != 1 && bottom_blob.dims >= 1 && bottom_blob.dims <= 2)
    return -1;
  const long long k = diagonal;
  const long long r0 = k < 0 ? -k : 0;
  const long long x0 = k > 0 ? k : 0;
  if (bottom_blob.dims == 1) {
    // The shift adds |k| rows and columns: 3 values at diagonal -1 need side 4.
    const long long side = bottom_blob.w + (k < 0 ? -k : k);
    if (side > 46340)  // side * side must stay an int
      return -100;
    const int s = static_cast<int>(side);
    top_blob.create_2d(s, s, bottom_blob.elemsize, opt.blob_allocator);
    if (top_blob.empty())
      return -100;
    memset(top_blob.data, 0, top_blob.total() * top_blob.elemsize);
    const unsigned char* in = bottom_blob.ptr<const unsigned char>();
    unsigned char* out = top_blob.ptr<unsigned char>();
    const size_t es = bottom_blob.elemsize;
    for (int i = 0; i < bottom_blob.w; i++)
      memcpy(out + ((r0 + i) * s + x0 + i) * es, in + i * es, es);
    return 0;
  }
  if (bottom_blob.dims != 2)
    return 0;
  const long long w = bottom_blob.w, h = bottom_blob.h;
  // From lo to hi the diagonal spans the whole shorter side; each step beyond loses one element.
  // With h 3 and w 5, lo is 0 and hi 2, so k = 3 leaves 5 - 3 = 2.
  const long long lo = w - h < 0 ? w - h : 0;
  const long long hi = w - h > 0 ? w - h : 0;
  long long len = 0;
  if (k >= lo && k <= hi)
    len = w < h ? w : h;
  else if (k < lo)
    len = k > -h ? h + k : 0;
  else
    len = k < w ? w - k : 0;
  top_blob.create_1d(static_cast<int>(len), bottom_blob.elemsize,
                     opt.blob_allocator);
  // A diagonal wholly outside the matrix has length 0, and its empty output counts as success.
  if (top_blob.empty())
    return len > 0 ? -100 : 0;
  const unsigned char* in = bottom_blob.ptr<const unsigned char>();
  unsigned char* out = top_blob.ptr<unsigned char>();
  const size_t es = bottom_blob.elemsize;
  for (long long i = 0; i < len; i++)
    memcpy(out + i * es, in + ((r0 + i) * w + x0 + i) * es, es);
  return 0;
}

}  // namespace qvex
