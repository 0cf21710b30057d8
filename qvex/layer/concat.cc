/*
 * Joins a list of unpacked tensors by copying bytes, so the element type plays no part beyond its
 * size. forward turns the axis parameter into a position counted from the innermost extent,
 * refuses inputs that disagree, adds up the joined extent and creates the output, and copy_join
 * then moves the data. copy_join checks nothing itself, so it relies on inputs_agree and the size
 * sum having run first.
 */
#include "qvex/layer/concat.h"

#include <string.h>

namespace qvex {

Concat::Concat() : axis(0) {
  one_blob_only = false;
  support_inplace = false;
}

int Concat::load_param(const ParamDict& pd) {
  axis = pd.get_int(0, 0);
  return 0;
}

int Concat::inner_axis(int dims) const {
  if (dims == 1)
    return 0;
  const int a = axis < 0 ? axis + dims : axis;
  if (a < 0 || a >= dims)
    return -1;
  const int inner = dims - 1 - a;
  // A 3-D tensor holds its outermost extent in c rather than d, so an inner of 2 becomes 3. With
  // dims 3, axis 0 gives 3 (c), axis 1 gives 1 (h) and axis -1 gives 0 (w); with dims 4, axis 1
  // keeps 2 (d).
  return dims == 3 && inner == 2 ? 3 : inner;
}

bool Concat::inputs_agree(const std::vector<Tensor>& inputs, int inner) {
  const Tensor& first = inputs[0];
  const size_t lane = first.elemsize / first.elempack;
  for (const Tensor& t : inputs) {
    if (t.dims != first.dims || t.elempack < 1 || t.elemsize / t.elempack != lane)
      return false;
    // Extents in scalars, innermost first.
    const int dims = t.dims;
    const int e[4] = {t.w * (dims == 1 ? t.elempack : 1),
                      t.h * (dims == 2 ? t.elempack : 1), t.d,
                      t.c * (dims >= 3 ? t.elempack : 1)};
    const int f[4] = {first.w * (dims == 1 ? first.elempack : 1),
                      first.h * (dims == 2 ? first.elempack : 1), first.d,
                      first.c * (dims >= 3 ? first.elempack : 1)};
    for (int i = 0; i < 4; i++)
      if (i != inner && e[i] != f[i])
        return false;
  }
  return true;
}

void Concat::copy_join(const std::vector<Tensor>& bottom_blobs, Tensor& top,
                       int inner) {
  const int dims = top.dims;
  const int c = top.c, h = top.h, d = top.d;
  unsigned char* out = top.ptr<unsigned char>();
  if (dims == 1 || (dims == 2 && inner == 1)) {
    // The join is the outermost axis: each input is one block.
    for (const Tensor& t : bottom_blobs) {
      const size_t bytes = static_cast<size_t>(t.w) * t.h * t.elemsize;
      memcpy(out, t.data, bytes);
      out += bytes;
    }
    return;
  }
  if (inner == 3) {
    for (const Tensor& t : bottom_blobs) {
      // Counts on equal w, h, d and element size giving the same cstep in inputs and output, so
      // that channels move together with the gaps between them.
      const size_t bytes = t.cstep * t.c * t.elemsize;
      memcpy(out, t.data, bytes);
      out += bytes;
    }
    return;
  }
  // Joins inside each channel: for every channel (and, below the joined
  // axis, every outer slice), each input's run in turn.
  const int channels = dims >= 3 ? c : 1;
  // Inputs 2 and 3 wide with h 4, joined along w, take four rounds per channel, each copying 2
  // elements and then 3. For inner 2 one round is enough, as a run then spans w * h * d.
  const int outer = inner == 0 ? (dims == 2 ? h : h * d) : inner == 1 ? d : 1;
  for (int q = 0; q < channels; q++) {
    unsigned char* dst = dims >= 3 ? top.channel_ptr<unsigned char>(q) : out;
    for (int o = 0; o < outer; o++) {
      for (const Tensor& t : bottom_blobs) {
        const size_t run = (inner == 0   ? static_cast<size_t>(t.w)
                            : inner == 1 ? static_cast<size_t>(t.w) * t.h
                                         : static_cast<size_t>(t.w) * t.h * t.d) *
                           t.elemsize;
        const unsigned char* src =
            (dims >= 3 ? t.channel_ptr<const unsigned char>(q)
                       : t.ptr<const unsigned char>()) +
            o * run;
        memcpy(dst, src, run);
        dst += run;
      }
    }
  }
}

int Concat::forward(const std::vector<Tensor>& bottom_blobs,
                    std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty())
    return -1;
  const Tensor& first = bottom_blobs[0];
  const int dims = first.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const int inner = inner_axis(dims);
  if (inner < 0)
    return -1;
  // Has to precede inputs_agree, which divides by the first input's elempack before testing it.
  for (const Tensor& t : bottom_blobs)
    if (t.elempack != 1 || t.elemsize != first.elemsize)
      return -1;
  if (!inputs_agree(bottom_blobs, inner))
    return -1;
  const size_t es = first.elemsize;
  // Summed in 64 bits because extents that each fit an int may add up to more than an output
  // extent can hold.
  long long sum = 0;
  for (const Tensor& t : bottom_blobs)
    sum += inner == 0 ? t.w : inner == 1 ? t.h : inner == 2 ? t.d : t.c;
  if (sum > 0x7fffffffLL)
    return -100;
  int w = first.w, h = first.h, d = first.d, c = first.c;
  (inner == 0 ? w : inner == 1 ? h : inner == 2 ? d : c) = static_cast<int>(sum);
  Tensor& top = top_blobs[0];
  top.create_nd_packed(dims, w, h, d, c, es, 1, opt.blob_allocator);
  if (top.empty())
    return -100;
  copy_join(bottom_blobs, top, inner);
  return 0;
}

}  // namespace qvex
