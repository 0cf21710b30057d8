/*
 * Adds a constant, replicated or reflected border to 1-D to 4-D tensors of unpacked 4-, 2- or
 * 1-byte elements. forward checks the parameters against the input shape, allocates the output and
 * uses the element size to choose the PadTyped instance and fill converter. PadTyped maps each
 * output channel or depth slice to a source plane, and pad_plane then builds that plane row by
 * row. The index helpers do no range checks of their own and rely on those in forward. load_param
 * must precede load_model, because the fill count decides whether weights are read.
 */
#include "qvex/layer/padding.h"

#include <limits.h>
#include <string.h>

#include "qvex/half.h"

namespace qvex {
namespace {

int Clamp(int i, int lo, int hi) {
  return i < lo ? lo : (i > hi ? hi : i);
}

// Source index of output index |i| (relative to the source start) along an
// axis of |n| entries, or -1 for a constant border.
int SourceIndex(int i, int n, int type) {
  if (i >= 0 && i < n)
    return i;
  if (type == 1)
    return Clamp(i, 0, n - 1);
  // Mirrors without repeating the edge entry: for n = 4, index -2 reads 2 and index 5 reads 6 - 5
  // = 1. One fold is enough only while the pad is smaller than n, which forward enforces.
  if (type == 2)
    return i < 0 ? -i : 2 * (n - 1) - i;
  return -1;
}

// The same for the channel (or depth) axis, which reflects as a triangle
// wave: with pad_front up to 2(n-1), k = -3 on 3 channels reads channel 1.
int ChannelSource(int k, int n, int type) {
  if (type == 0)
    return k >= 0 && k < n ? k : -1;
  if (type == 1)
    return Clamp(k, 0, n - 1);
  // The wave peaks at n - 1 and is back at 0 for 2(n - 1). For k = -3 and n = 3, a is 3, m is 1
  // and the result is 2 - 1 = 1.
  const int a = k < 0 ? -k : k;
  const int m = a - (n - 1);
  return (n - 1) - (m < 0 ? -m : m);
}

// Source and output rows are contiguous, w and outw elements wide. Rows and columns are mapped
// independently, so a corner takes its row from the vertical rule and its column from the
// horizontal one.
template <typename T>
void pad_plane(const T* src, int w, int h, T* dst, int outw, int outh, int top,
              int left, int type, T fill) {
  for (int y = 0; y < outh; y++) {
    T* out = dst + static_cast<size_t>(y) * outw;
    const int sy = SourceIndex(y - top, h, type);
    // Only a constant border yields a negative index, and then the whole row is fill, corners
    // included.
    if (sy < 0) {
      for (int x = 0; x < outw; x++)
        out[x] = fill;
      continue;
    }
    const T* row = src + static_cast<size_t>(sy) * w;
    for (int x = 0; x < left; x++) {
      const int sx = SourceIndex(x - left, w, type);
      out[x] = sx < 0 ? fill : row[sx];
    }
    // Both branches give the same result; rows shorter than 12 elements merely avoid the memcpy
    // call.
    if (w >= 12) {
      memcpy(out + left, row, w * sizeof(T));
    } else {
      for (int x = 0; x < w; x++)
        out[left + x] = row[x];
    }
    for (int x = left + w; x < outw; x++) {
      const int sx = SourceIndex(x - left, w, type);
      out[x] = sx < 0 ? fill : row[sx];
    }
  }
}

template <typename T>
void FillAll(T* dst, size_t n, T fill) {
  for (size_t i = 0; i < n; i++)
    dst[i] = fill;
}

// T is the storage type and convert turns the float fill into it. The output must already have its
// final shape, since the loops take their bounds from top.
template <typename T>
int PadTyped(const Padding& layer, const Tensor& bottom, Tensor& top,
             T (*convert)(float, bool), bool fp16) {
  const int w = bottom.w, h = bottom.h, d = bottom.d, c = bottom.c;
  const int outw = top.w, outh = top.h;
  const int type = layer.border_type;
  const bool per_channel = layer.channel_fill_count != 0;
  const float* fills = layer.channel_fill_values.ptr<const float>();
  // fills is read only when a fill count is set. Its length was checked in forward for 3-D and 4-D
  // inputs, the only ones that reach this lambda.
  auto fill_for = [&](int q) {
    return convert(per_channel ? fills[q] : layer.fill_value, fp16);
  };
  if (bottom.dims <= 2) {
    // A 1-D output has a single row. Applying pad_top to it would turn that row into border and
    // lose the data.
    const int pad_top = bottom.dims == 1 ? 0 : layer.pad_top;
    pad_plane(bottom.ptr<const T>(), w, h, top.ptr<T>(), outw, outh, pad_top,
             layer.pad_left, type, convert(layer.fill_value, fp16));
    return 0;
  }
  const size_t plane = static_cast<size_t>(outw) * outh;
  if (bottom.dims == 3) {
    for (int q = 0; q < top.c; q++) {
      const T fill = fill_for(q);
      // With pad_front 2, output channel 2 reads source channel 0, and channels 0 and 1 are
      // border.
      const int k = ChannelSource(q - layer.pad_front, c, type);
      T* out = top.channel_ptr<T>(q);
      if (k < 0) {
        // Fills cstep elements, so any gap behind the channel's plane is set too. The depth slices
        // of the 4-D branch lie back to back and get exactly one plane each.
        FillAll(out, top.cstep, fill);
        continue;
      }
      pad_plane(bottom.channel_ptr<const T>(k), w, h, out, outw, outh,
               layer.pad_top, layer.pad_left, type, fill);
    }
    return 0;
  }
  // For 4-D tensors pad_front and pad_back extend the depth and the channel count stays the same,
  // so q indexes input, output and fill values alike.
  for (int q = 0; q < c; q++) {
    const T fill = fill_for(q);
    for (int z = 0; z < top.d; z++) {
      const int k = ChannelSource(z - layer.pad_front, d, type);
      T* out = top.channel_ptr<T>(q) + z * plane;
      if (k < 0) {
        FillAll(out, plane, fill);
        continue;
      }
      pad_plane(bottom.channel_ptr<const T>(q) + static_cast<size_t>(k) * w * h,
               w, h, out, outw, outh, layer.pad_top, layer.pad_left, type, fill);
    }
  }
  return 0;
}

float FillFloat(float v, bool) {
  return v;
}

uint16_t Fill16(float v, bool fp16) {
  return fp16 ? float32_to_float16(v) : float32_to_bfloat16(v);
}

// For example 200 becomes -56, 300 becomes 44 and -1.7 becomes -1.
signed char Fill8(float v, bool) {
  // Truncation, then the low 8 bits: no saturation. Values no int can hold
  // are clamped first so the conversion stays defined.
  if (!(v > -2147483648.f))
    v = -2147483648.f;
  // 2147483647.f rounds up to 2^31, which an int cannot hold; 2147483520 is the largest float
  // below it. NaN has already been caught above, because its comparison is false.
  if (v >= 2147483647.f)
    v = 2147483520.f;
  return static_cast<signed char>(static_cast<unsigned char>(static_cast<int>(v) & 0xFF));
}

}  // namespace

Padding::Padding()
    : pad_top(0),
      pad_bottom(0),
      pad_left(0),
      pad_right(0),
      border_type(0),
      fill_value(0.f),
      pad_front(0),
      pad_back(0),
      channel_fill_count(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Padding::load_param(const ParamDict& pd) {
  pad_top = pd.get_int(0, 0);
  pad_bottom = pd.get_int(1, 0);
  pad_left = pd.get_int(2, 0);
  pad_right = pd.get_int(3, 0);
  border_type = pd.get_int(4, 0);
  fill_value = pd.get_float(5, 0.f);
  channel_fill_count = pd.get_int(6, 0);
  pad_front = pd.get_int(7, 0);
  pad_back = pd.get_int(8, 0);
  return 0;
}

int Padding::load_model(const ModelBin& mb) {
  if (channel_fill_count == 0)
    return 0;
  // An empty result is detected later, in forward, when a 3-D or 4-D input needs the values.
  channel_fill_values = mb.load(channel_fill_count, 1);
  return 0;
}

int Padding::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  if (pad_top == 0 && pad_bottom == 0 && pad_left == 0 && pad_right == 0 &&
      pad_front == 0 && pad_back == 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const int w = bottom_blob.w, h = bottom_blob.h, d = bottom_blob.d,
            c = bottom_blob.c;
  // Parameters come from model files: refuse what would index outside the
  // input instead of reading past it.
  if (pad_top < 0 || pad_bottom < 0 || pad_left < 0 || pad_right < 0 ||
      pad_front < 0 || pad_back < 0 || border_type < 0 || border_type > 2)
    return -1;
  if (border_type == 2) {
    // The front and back pads act on channels in 3-D and on depth in 4-D. Their limit is 2(n - 1)
    // because ChannelSource folds twice, while rows and columns fold once: w = 4 allows at most 3.
    const int n = dims == 3 ? c : d;
    if (pad_left >= w || pad_right >= w ||
        (dims >= 2 && (pad_top >= h || pad_bottom >= h)) ||
        (dims >= 3 && (pad_front > 2 * (n - 1) || pad_back > 2 * (n - 1))))
      return -1;
  }
  // The sums are formed in 64 bits so that an oversized pad is refused here, before the int
  // additions below could overflow.
  const long long wide_w = static_cast<long long>(w) + pad_left + pad_right;
  const long long wide_h = static_cast<long long>(h) + pad_top + pad_bottom;
  const long long wide_n =
      static_cast<long long>(dims == 3 ? c : d) + pad_front + pad_back;
  if (wide_w > INT_MAX || wide_h > INT_MAX || wide_n > INT_MAX)
    return -100;
  const size_t elemsize = bottom_blob.elemsize;
  // Packed elements need PaddingArm; labelling them as scalars would leave
  // the output unwritten.
  if ((elemsize != 4 && elemsize != 2 && elemsize != 1) ||
      bottom_blob.elempack != 1)
    return -1;
  const int outw = w + pad_left + pad_right;
  const int outh = dims == 1 ? 1 : h + pad_top + pad_bottom;
  int outc = c;
  int outd = d;
  if (dims == 1)
    top_blob.create_1d(outw, elemsize, opt.blob_allocator);
  else if (dims == 2)
    top_blob.create_2d(outw, outh, elemsize, opt.blob_allocator);
  else if (dims == 3)
    top_blob.create_3d(outw, outh, outc = c + pad_front + pad_back, elemsize,
                       opt.blob_allocator);
  else
    top_blob.create_4d(outw, outh, outd = d + pad_front + pad_back, c, elemsize,
                       opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  if (channel_fill_count != 0 && dims >= 3) {
    // In 3-D the added channels need fill values too: c = 3 with one channel in front and one
    // behind takes 5.
    const int needed = dims == 3 ? outc : c;
    if (channel_fill_values.empty() || channel_fill_values.w < needed)
      return -1;
  }
  (void)outd;
  // Matters only for 2-byte elements, where it selects between float16 and bfloat16 fills; the
  // other two converters ignore it.
  const bool fp16 = support_fp16_storage && opt.use_fp16_storage;
  // The byte width alone decides the type, so any 4-byte element is filled with the bit pattern of
  // a float.
  if (elemsize == 4)
    return PadTyped<float>(*this, bottom_blob, top_blob, FillFloat, fp16);
  if (elemsize == 2)
    return PadTyped<uint16_t>(*this, bottom_blob, top_blob, Fill16, fp16);
  return PadTyped<signed char>(*this, bottom_blob, top_blob, Fill8, fp16);
}

}  // namespace qvex
