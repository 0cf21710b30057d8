/*
 * Regroups the lanes of a tensor so that each element holds more or fewer of them, merging or
 * splitting whole rows (2-D) or channels (3-D and 4-D). forward first settles the cases that need
 * no lane moved and those left to Packing, then allocates the output and passes element counts and
 * lane steps to Repack. Repack walks the packed axis one group at a time and gives the kernels a
 * small array of row pointers to read from or write to. The kernels move bits without arithmetic,
 * so one instantiation per lane size is enough.
 */
#include "qvex/layer/arm/packing_arm.h"

#include <stdint.h>
#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/neon.h"

namespace qvex {
namespace {

// Interleaves |ratio| source rows of |in_pack| lanes into one row of
// in_pack * ratio lanes, |n| elements long.
template <typename T>
void PackUpScalar(const T* const* rows, int ratio, int in_pack, T* out, size_t n) {
  // With in_pack 4 and ratio 2, out_pack is 8: element j takes lanes 8j to 8j + 3 from rows[0] and
  // lanes 8j + 4 to 8j + 7 from rows[1].
  const int out_pack = in_pack * ratio;
  for (size_t j = 0; j < n; j++)
    for (int k = 0; k < ratio; k++)
      memcpy(out + j * out_pack + k * in_pack, rows[k] + j * in_pack,
             in_pack * sizeof(T));
}

// Inverse of PackUpScalar: each input element is cut into |ratio| pieces of |out_pack| lanes, and
// piece k goes to rows[k]. From 8 to 4, lanes 4 to 7 of element j land at rows[1] + 4j.
template <typename T>
void PackDownScalar(const T* in, int ratio, int out_pack, T* const* rows, size_t n) {
  const int in_pack = out_pack * ratio;
  for (size_t j = 0; j < n; j++)
    for (int k = 0; k < ratio; k++)
      memcpy(rows[k] + j * out_pack, in + j * in_pack + k * out_pack,
             out_pack * sizeof(T));
}

// vst4q_f32 interleaves the four registers, so lane k of each output element comes from rows[k].
// With n = 6 the vector loop writes four elements and the scalar loop the last two; the bound j +
// 4 <= n keeps loads and stores inside the rows.
void Pack1To4F32(const float* const* rows, float* out, size_t n) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    float32x4x4_t v;
    v.val[0] = vld1q_f32(rows[0] + j);
    v.val[1] = vld1q_f32(rows[1] + j);
    v.val[2] = vld1q_f32(rows[2] + j);
    v.val[3] = vld1q_f32(rows[3] + j);
    vst4q_f32(out + j * 4, v);
  }
  for (; j < n; j++)
    for (int k = 0; k < 4; k++)
      out[j * 4 + k] = rows[k][j];
}

// vld4q_f32 undoes the interleaving: register k collects lane k of four consecutive elements,
// which is a contiguous run of rows[k].
void Pack4To1F32(const float* in, float* const* rows, size_t n) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    float32x4x4_t v = vld4q_f32(in + j * 4);
    vst1q_f32(rows[0] + j, v.val[0]);
    vst1q_f32(rows[1] + j, v.val[1]);
    vst1q_f32(rows[2] + j, v.val[2]);
    vst1q_f32(rows[3] + j, v.val[3]);
  }
  for (; j < n; j++)
    for (int k = 0; k < 4; k++)
      rows[k][j] = in[j * 4 + k];
}

// Uses 64-bit registers, which hold four 16-bit lanes, so a step still covers four elements, or 16
// output lanes.
void Pack1To4U16(const uint16_t* const* rows, uint16_t* out, size_t n) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    uint16x4x4_t v;
    v.val[0] = vld1_u16(rows[0] + j);
    v.val[1] = vld1_u16(rows[1] + j);
    v.val[2] = vld1_u16(rows[2] + j);
    v.val[3] = vld1_u16(rows[3] + j);
    vst4_u16(out + j * 4, v);
  }
  for (; j < n; j++)
    for (int k = 0; k < 4; k++)
      out[j * 4 + k] = rows[k][j];
}

void Pack4To1U16(const uint16_t* in, uint16_t* const* rows, size_t n) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    uint16x4x4_t v = vld4_u16(in + j * 4);
    vst1_u16(rows[0] + j, v.val[0]);
    vst1_u16(rows[1] + j, v.val[1]);
    vst1_u16(rows[2] + j, v.val[2]);
    vst1_u16(rows[3] + j, v.val[3]);
  }
  for (; j < n; j++)
    for (int k = 0; k < 4; k++)
      rows[k][j] = in[j * 4 + k];
}

// Converts |outer| packed rows (or channels) of |n| elements with lanes of
// type T from |in_pack| to |out_pack|.
template <typename T>
void Repack(const Tensor& bottom, Tensor& top, int in_pack, int out_pack,
            size_t n, size_t in_step, size_t out_step) {
  // Packs lie along h in 2-D and along c otherwise.
  const int out_outer = top.dims == 2 ? top.h : top.c;
  const T* in = bottom.ptr<const T>();
  T* out = top.ptr<T>();
  if (out_pack > in_pack) {
    const int ratio = out_pack / in_pack;
    for (int i = 0; i < out_outer; i++) {
      // Eight pointers suffice because the largest ratio PairServed admits is 8, from 1 to 8 or
      // back.
      const T* rows[8];
      for (int k = 0; k < ratio; k++)
        rows[k] = in + (static_cast<size_t>(i) * ratio + k) * in_step;
      T* dst = out + static_cast<size_t>(i) * out_step;
      // All branches are compiled for every T, hence the casts; the sizeof test makes sure that a
      // kernel only runs on lanes of its own width.
      if (sizeof(T) == 4 && in_pack == 1 && out_pack == 4)
        Pack1To4F32(reinterpret_cast<const float* const*>(rows),
                    reinterpret_cast<float*>(dst), n);
      else if (sizeof(T) == 2 && in_pack == 1 && out_pack == 4)
        Pack1To4U16(reinterpret_cast<const uint16_t* const*>(rows),
                    reinterpret_cast<uint16_t*>(dst), n);
      else
        PackUpScalar<T>(rows, ratio, in_pack, dst, n);
    }
    return;
  }
  // Splitting loops over the input, which has the fewer, wider packs. From 8 to 4, input row 1
  // fills output rows 2 and 3.
  const int ratio = in_pack / out_pack;
  const int in_outer = bottom.dims == 2 ? bottom.h : bottom.c;
  for (int i = 0; i < in_outer; i++) {
    T* rows[8];
    for (int k = 0; k < ratio; k++)
      rows[k] = out + (static_cast<size_t>(i) * ratio + k) * out_step;
    const T* src = in + static_cast<size_t>(i) * in_step;
    if (sizeof(T) == 4 && in_pack == 4 && out_pack == 1)
      Pack4To1F32(reinterpret_cast<const float*>(src),
                  reinterpret_cast<float* const*>(rows), n);
    else if (sizeof(T) == 2 && in_pack == 4 && out_pack == 1)
      Pack4To1U16(reinterpret_cast<const uint16_t*>(src),
                  reinterpret_cast<uint16_t* const*>(rows), n);
    else
      PackDownScalar<T>(src, ratio, out_pack, rows, n);
  }
}

// Lists the conversions Repack is used for; any other pair goes to Packing. The list also bounds
// the ratio, so a new pair with a ratio above 8 would overrun the rows arrays in Repack.
bool PairServed(int bits, int from, int to) {
  switch (bits) {
    case 8:
      return (from == 1 && to == 8) || (from == 8 && to == 1);
    case 16:
      return (from == 1 || from == 4 || from == 8) &&
             (to == 1 || to == 4 || to == 8) && from != to;
    case 32:
      return (from == 1 && to == 4) || (from == 4 && to == 1);
    default:
      return false;
  }
}

}  // namespace

PackingArm::PackingArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int PackingArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  const int elempack = bottom_blob.elempack;
  // Tested before pad_partial_pack, so an input already at target_pack is handed on whatever the
  // other settings are.
  if (elempack == target_pack) {
    top_blob = bottom_blob;
    return 0;
  }
  const int bits = bottom_blob.elembits();
  const bool sixteen_bit_path =
      bits == 16 && ((support_fp16_storage && opt.use_fp16_storage) ||
                     opt.use_bf16_storage);
  if (pad_partial_pack || (bits == 16 && !sixteen_bit_path) ||
      !PairServed(bits, elempack, target_pack))
    return Packing::forward(bottom_blob, top_blob, opt);

  const int dims = bottom_blob.dims;
  const size_t lane_size = bottom_blob.elemsize / elempack;
  const size_t out_elemsize = lane_size * target_pack;
  if (dims == 1) {
    // Lanes that do not fill whole packs leave the tensor at its old elempack, still with return
    // value 0, so a caller has to read top_blob.elempack. Three elements of 4 lanes make 12, which
    // packs of 8 cannot hold evenly.
    if ((bottom_blob.w * elempack) % target_pack != 0) {
      top_blob = bottom_blob;
      return 0;
    }
    // Lanes of a 1-D tensor already lie in order, so only the header changes: w 8 at elempack 1
    // becomes w 2 at elempack 4, with elemsize four times as large.
    top_blob = bottom_blob;
    top_blob.w = bottom_blob.w * elempack / target_pack;
    top_blob.cstep = static_cast<size_t>(top_blob.w);
    top_blob.elemsize = out_elemsize;
    top_blob.elempack = target_pack;
    return 0;
  }
  if (dims < 2 || dims > 4)
    return 0;
  const int outer = dims == 2 ? bottom_blob.h : bottom_blob.c;
  if ((outer * elempack) % target_pack != 0) {
    top_blob = bottom_blob;
    return 0;
  }
  const int outer_out = outer * elempack / target_pack;
  const int w = bottom_blob.w, h = bottom_blob.h, d = bottom_blob.d;
  top_blob.create_nd_packed(dims, w, dims == 2 ? outer_out : h, d, outer_out,
                            out_elemsize, target_pack, opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  // Steps and lengths in lanes of T.
  const size_t n = dims == 2 ? static_cast<size_t>(w)
                             : static_cast<size_t>(w) * h * d;
  // cstep counts elements, so multiplying by the pack gives lanes. Channels are cstep apart rather
  // than n, while 2-D rows follow each other directly. n stays in elements, as the kernels expect.
  const size_t in_step = (dims == 2 ? n : bottom_blob.cstep) * elempack;
  const size_t out_step = (dims == 2 ? n : top_blob.cstep) * target_pack;
  if (bits == 32)
    Repack<float>(bottom_blob, top_blob, elempack, target_pack, n, in_step, out_step);
  else if (bits == 16)
    Repack<uint16_t>(bottom_blob, top_blob, elempack, target_pack, n, in_step,
                     out_step);
  else
    Repack<uint8_t>(bottom_blob, top_blob, elempack, target_pack, n, in_step,
                    out_step);
  return 0;
}

}  // namespace qvex
