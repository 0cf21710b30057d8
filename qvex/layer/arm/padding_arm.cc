/*
 * Pads a tensor in its packed form when the packed axis still divides into whole packs, and
 * otherwise unpacks it for Padding. create_pipeline has to run before forward, because the 16-bit
 * fills are zero or empty until then. forward chooses the path; forward_packed checks the sizes,
 * allocates the output and builds a table of fill elements. PadPacked then maps output channels
 * and depth slices to their sources, and PadPlanePacked writes each plane row by row. Elements
 * travel as blocks of N bytes, so the copying code does not depend on the lane type.
 */
#include "qvex/layer/arm/padding_arm.h"

#include <limits.h>
#include <string.h>

#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// One packed element moved as a whole (8, 16 or 32 bytes).
template <size_t N>
struct Elem {
  // A bare byte array has alignment 1, so tensor memory can be viewed as an array of these and
  // assigned one element at a time.
  unsigned char b[N];
};

int Clamp(int i, int lo, int hi) {
  return i < lo ? lo : (i > hi ? hi : i);
}

// Source index of |i| along an axis of |n| positions; -1 for a constant
// border.
int SourceIndex(int i, int n, int type) {
  // Positions inside the source map to themselves, whatever the border type.
  if (i >= 0 && i < n)
    return i;
  if (type == 1)
    return Clamp(i, 0, n - 1);
  // Mirrors without repeating the edge: with n = 5, i = -2 gives 2 and i = 6 gives 8 - 6 = 2. The
  // result is in range only while the overhang is smaller than n, which forward_packed checks
  // before any plane is written.
  if (type == 2)
    return i < 0 ? -i : 2 * (n - 1) - i;
  return -1;
}

// n is unsigned, so a negative count would turn into a huge one; forward keeps negative pad
// amounts off the packed path.
template <typename T>
void FillRun(T* dst, size_t n, const T& fill) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    dst[i] = fill;
    dst[i + 1] = fill;
    dst[i + 2] = fill;
    dst[i + 3] = fill;
  }
  for (; i < n; i++)
    dst[i] = fill;
}

// pad_plane over packed elements: rows are copied as blocks, borders filled
// per element.
template <typename T>
void PadPlanePacked(const T* src, int w, int h, T* dst, int outw, int outh,
                    int top, int left, int type, const T& fill) {
  for (int y = 0; y < outh; y++) {
    T* out = dst + static_cast<size_t>(y) * outw;
    // A negative index arises only for a constant border above or below the source, and the whole
    // output row is then fill. The other types find a source row for every y.
    const int sy = SourceIndex(y - top, h, type);
    if (sy < 0) {
      FillRun(out, outw, fill);
      continue;
    }
    const T* row = src + static_cast<size_t>(sy) * w;
    // The row is split into three runs that add up to outw: with left 2, w 5 and outw 9, two
    // fills, five copied elements and two fills.
    if (type == 0) {
      FillRun(out, left, fill);
      memcpy(out + left, row, static_cast<size_t>(w) * sizeof(T));
      FillRun(out + left + w, outw - left - w, fill);
      continue;
    }
    // Here x - left is negative, and in the loop after the copy it is at least w, so both loops
    // use the border rule of SourceIndex.
    for (int x = 0; x < left; x++)
      out[x] = row[SourceIndex(x - left, w, type)];
    memcpy(out + left, row, static_cast<size_t>(w) * sizeof(T));
    for (int x = left + w; x < outw; x++)
      out[x] = row[SourceIndex(x - left, w, type)];
  }
}

// N must equal the element size of both tensors. Along the packed axis the pad amounts count lanes
// and are divided by the pack, which is exact because forward checked it; along the other axes
// they count elements. |fills| holds one element per output channel, or a single one for 1-D and
// 2-D.
template <size_t N>
void PadPacked(const Tensor& bottom, Tensor& top, const PaddingArm& layer,
               const unsigned char* fills) {
  using T = Elem<N>;
  const int p = bottom.elempack;
  const int dims = bottom.dims;
  const int w = bottom.w, h = bottom.h;
  const int outw = top.w, outh = top.h;
  const T* fill = reinterpret_cast<const T*>(fills);
  // Treated as a plane of one row: pad_left 8 with packs of 4 puts two fill elements in front.
  if (dims == 1) {
    PadPlanePacked(bottom.ptr<const T>(), w, 1, top.ptr<T>(), outw, 1, 0,
                   layer.pad_left / p, 0, fill[0]);
    return;
  }
  if (dims == 2) {
    PadPlanePacked(bottom.ptr<const T>(), w, h, top.ptr<T>(), outw, outh,
                   layer.pad_top / p, layer.pad_left, 0, fill[0]);
    return;
  }
  const size_t plane = static_cast<size_t>(outw) * outh;
  if (dims == 3) {
    // With pad_front 8 and packs of 4, output channels 0 and 1 are fill and channel 2 reads source
    // channel 0.
    const int front = layer.pad_front / p;
    for (int q = 0; q < top.c; q++) {
      const int k = q - front;
      T* out = top.channel_ptr<T>(q);
      // Reached only with a constant border, since forward lets the other types through only when
      // no channel is added.
      if (k < 0 || k >= bottom.c) {
        FillRun(out, plane, fill[q]);
        continue;
      }
      PadPlanePacked(bottom.channel_ptr<const T>(k), w, h, out, outw, outh,
                     layer.pad_top, layer.pad_left, layer.border_type, fill[q]);
    }
    return;
  }
  for (int q = 0; q < top.c; q++) {
    for (int z = 0; z < top.d; z++) {
      // Depth is not packed, so pad_front is used undivided. The channel count does not change,
      // and q indexes both tensors.
      const int k = z - layer.pad_front;
      T* out = top.channel_ptr<T>(q) + z * plane;
      if (k < 0 || k >= bottom.d) {
        FillRun(out, plane, fill[q]);
        continue;
      }
      PadPlanePacked(bottom.channel_ptr<const T>(q) +
                         static_cast<size_t>(k) * w * h,
                     w, h, out, outw, outh, layer.pad_top, layer.pad_left, 0,
                     fill[q]);
    }
  }
}

// The first test is negated so that NaN, which fails every comparison, takes the lower bound too.
// 300.7 becomes 300, or 0x12C, whose low byte 0x2C gives 44.
signed char Fill8(float v) {
  // Truncation toward zero, then the low 8 bits; out-of-range floats are
  // clamped first so the conversion stays defined.
  if (!(v > -2147483648.f))
    v = -2147483648.f;
  // The literal 2147483647.f rounds to 2^31, which int cannot hold; 2147483520 is the largest
  // float below it.
  if (v >= 2147483647.f)
    v = 2147483520.f;
  return static_cast<signed char>(
      static_cast<unsigned char>(static_cast<int>(v) & 0xFF));
}

}  // namespace

PaddingArm::PaddingArm() : fill_value_bf16(0), fill_value_fp16(0) {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int PaddingArm::create_pipeline(const Option& opt) {
  // Both formats may be prepared, and forward_packed then prefers fp16. Its test there has to stay
  // the same as this one, or it would read fills that were not converted.
  if (support_fp16_storage && opt.use_fp16_storage) {
    fill_value_fp16 = float32_to_float16(fill_value);
    cast_float32_to_float16(channel_fill_values, channel_fill_values_fp16, opt);
  }
  if (opt.use_bf16_storage) {
    fill_value_bf16 = float32_to_bfloat16(fill_value);
    cast_float32_to_bfloat16(channel_fill_values, channel_fill_values_bf16, opt);
  }
  return 0;
}

int PaddingArm::destroy_pipeline(const Option&) {
  return 0;
}

int PaddingArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  if (pad_top == 0 && pad_bottom == 0 && pad_left == 0 && pad_right == 0 &&
      pad_front == 0 && pad_back == 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int elembits = bottom_blob.elembits();
  const int p = bottom_blob.elempack;
  const int dims = bottom_blob.dims;
  const bool path16 = shape_arm::takes_16bit_path(*this, bottom_blob, opt);
  bool packed = dims >= 1 && dims <= 4 &&
                ((elembits == 8 && p == 8) ||
                 (path16 && (p == 4 || p == 8)) ||
                 (elembits == 32 && p == 4));
  // Refusals of the generic class (negative amounts, unknown border types)
  // hold for every path.
  if (pad_top < 0 || pad_bottom < 0 || pad_left < 0 || pad_right < 0 ||
      pad_front < 0 || pad_back < 0 || border_type < 0 || border_type > 2)
    packed = false;
  if (packed) {
    // Length of the packed axis after padding, in lanes. The 4-D branch below uses it only for the
    // INT_MAX limit.
    const long long extent =
        dims == 1   ? static_cast<long long>(pad_left) + bottom_blob.w * p + pad_right
        : dims == 2 ? static_cast<long long>(pad_top) + bottom_blob.h * p + pad_bottom
                    : static_cast<long long>(pad_front) + bottom_blob.c * p + pad_back;
    if (extent > INT_MAX) {
      packed = false;
    } else if (dims == 1) {
      // When pad_left and the extent are both multiples of p, so is pad_right: pads 4 and 2 around
      // 8 lanes make 14, which is refused for packs of 4. Replicate and reflect are refused
      // because they would need single lanes from inside a pack.
      packed = pad_left % p == 0 && extent % p == 0 && border_type == 0;
    } else if (dims == 2) {
      packed = pad_top % p == 0 && extent % p == 0 && border_type == 0;
    } else if (dims == 3) {
      // Height and width are not packed in 3-D, so replicate and reflect can copy whole elements
      // as long as no channel is added.
      packed = pad_front % p == 0 && extent % p == 0 &&
               (border_type == 0 || (pad_front == 0 && pad_back == 0));
    } else {
      // None of the padded axes (depth, height, width) is packed in 4-D, so nothing has to divide
      // by p.
      packed = border_type == 0;
    }
    // A 16-bit result that would fill packs of 8 is left to the fallback.
    if (packed && path16 && p == 4 && dims <= 3 && support_fp16_storage &&
        opt.use_fp16_arithmetic && extent % 8 == 0)
      packed = false;
  }
  if (packed)
    return forward_packed(bottom_blob, top_blob, opt);

  // An input with elempack 1 goes on as it is. After a conversion, any pack other than 1 counts as
  // a failure.
  Tensor unpacked = bottom_blob;
  if (dims >= 1 && dims <= 4 && p != 1) {
    convert_packing(bottom_blob, unpacked, 1, shape_arm::scratch_option(opt));
    if (unpacked.empty() || unpacked.elempack != 1)
      return -100;
  }
  return Padding::forward(unpacked, top_blob, opt);
}

int PaddingArm::forward_packed(const Tensor& bottom, Tensor& top,
                               const Option& opt) const {
  const int p = bottom.elempack;
  const int dims = bottom.dims;
  const size_t elemsize = bottom.elemsize;
  const int w = bottom.w, h = bottom.h, d = bottom.d, c = bottom.c;
  // Reflect needs each pad to be smaller than its axis: a width of 4 allows at most 3, because the
  // edge itself is not repeated.
  if (border_type == 2 &&
      (pad_left >= w || pad_right >= w || (dims >= 2 && (pad_top >= h || pad_bottom >= h))))
    return -1;
  // Summed in 64 bits so that the casts to int below cannot cut a size short. On a packed axis the
  // sum mixes elements with lanes and serves only as a limit; the real size is worked out from
  // lanes.
  const long long wide_w = static_cast<long long>(w) + pad_left + pad_right;
  const long long wide_h = static_cast<long long>(h) + pad_top + pad_bottom;
  const long long wide_d = static_cast<long long>(d) + pad_front + pad_back;
  if (wide_w > INT_MAX || wide_h > INT_MAX || wide_d > INT_MAX)
    return -100;
  int out_c = 1;
  if (dims == 1) {
    top.create_1d_packed((pad_left + w * p + pad_right) / p, elemsize, p,
                         opt.blob_allocator);
  } else if (dims == 2) {
    top.create_2d_packed(static_cast<int>(wide_w),
                         (pad_top + h * p + pad_bottom) / p, elemsize, p,
                         opt.blob_allocator);
  } else if (dims == 3) {
    out_c = (pad_front + c * p + pad_back) / p;
    top.create_3d_packed(static_cast<int>(wide_w), static_cast<int>(wide_h),
                         out_c, elemsize, p, opt.blob_allocator);
  } else {
    out_c = c;
    top.create_4d_packed(static_cast<int>(wide_w), static_cast<int>(wide_h),
                         static_cast<int>(wide_d), c, elemsize, p,
                         opt.blob_allocator);
  }
  if (top.empty())
    return -100;

  // One fill element per output packed channel (dims 1 and 2: one).
  const size_t lane = elemsize / p;
  // Per-channel values apply to 3-D and 4-D tensors only, and 8-bit lanes always take fill_value.
  // The table needs a value for each output channel counted in lanes, added channels included.
  const bool per_channel = channel_fill_count != 0 && dims >= 3 && lane != 1;
  const bool fp16 = support_fp16_storage && opt.use_fp16_storage;
  const Tensor& channel_fills =
      lane == 4 ? channel_fill_values
                : (fp16 ? channel_fill_values_fp16 : channel_fill_values_bf16);
  // An unfilled output must not reach callers that test only for empty.
  if (per_channel &&
      (channel_fills.empty() || channel_fills.w < out_c * p)) {
    top.release();
    return -1;
  }
  Tensor fills;
  // A byte buffer of one element per output channel: three channels of 16 bytes need 48. It must
  // outlive the PadPacked call, which reads the fills through a raw pointer.
  fills.create_1d(static_cast<int>(out_c * elemsize), 1u, opt.workspace_allocator);
  if (fills.empty()) {
    top.release();
    return -100;
  }
  unsigned char* f = fills.ptr<unsigned char>();
  for (int q = 0; q < out_c; q++) {
    for (int k = 0; k < p; k++) {
      unsigned char* lane_ptr = f + q * elemsize + k * lane;
      // Channel number as if unpacked: lane 2 of packed channel 1 with p = 4 is value 6.
      const int index = q * p + k;
      if (lane == 4) {
        const float v = per_channel ? channel_fills.ptr<const float>()[index]
                                    : fill_value;
        memcpy(lane_ptr, &v, 4);
      } else if (lane == 2) {
        uint16_t v = fp16 ? fill_value_fp16
                          : (opt.use_bf16_storage ? fill_value_bf16 : 0);
        if (per_channel)
          v = channel_fills.ptr<const uint16_t>()[index];
        memcpy(lane_ptr, &v, 2);
      } else {
        *lane_ptr = static_cast<unsigned char>(Fill8(fill_value));
      }
    }
    if (dims <= 2)
      break;
  }
  // Only the byte width matters here: 16 bytes may be four 32-bit lanes or eight 16-bit ones.
  if (elemsize == 8)
    PadPacked<8>(bottom, top, *this, f);
  else if (elemsize == 16)
    PadPacked<16>(bottom, top, *this, f);
  else if (elemsize == 32)
    PadPacked<32>(bottom, top, *this, f);
  else
    return -1;
  return 0;
}

}  // namespace qvex
