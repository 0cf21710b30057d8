/*
 * Flattens a tensor into one dimension and picks how many lanes the result holds. forward settles
 * the pack from the scalar count first, and the rest follows from it. With one lane the work goes
 * to Flatten, after unpacking if needed. Otherwise the input is either relabelled in place or
 * copied into a new blob, where UnpackRuns spreads the lanes of packed elements into separate
 * runs. The helpers see only lane sizes and strides, so they serve rows and channels alike.
 */
#include "qvex/layer/arm/flatten_arm.h"

#include <stdint.h>
#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/neon.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Splits |n| elements of |p| lanes into |p| runs: lane k of element j goes to
// rows[k][j].
template <typename T>
void Unpack(const T* in, int p, T* const* rows, size_t n) {
  for (size_t j = 0; j < n; j++)
    for (int k = 0; k < p; k++)
      rows[k][j] = in[j * p + k];
}

// Four elements of four lanes load as the rows of a 4x4 block. Transposing makes v[k] hold lane k
// of elements j to j + 3, ready to store in run k. The loop after it takes the last n % 4
// elements.
void Unpack4F32(const float* in, float* const* rows, size_t n) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    float32x4_t v[4] = {vld1q_f32(in + j * 4), vld1q_f32(in + j * 4 + 4),
                        vld1q_f32(in + j * 4 + 8), vld1q_f32(in + j * 4 + 12)};
    shape_arm::transpose4x4(v);
    for (int k = 0; k < 4; k++)
      vst1q_f32(rows[k] + j, v[k]);
  }
  for (; j < n; j++)
    for (int k = 0; k < 4; k++)
      rows[k][j] = in[j * 4 + k];
}

void Unpack4U16(const uint16_t* in, uint16_t* const* rows, size_t n) {
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    // vld4_u16 separates the lanes while loading: val[k] receives values k, k + 4, k + 8 and k +
    // 12 of the sixteen read.
    const uint16x4x4_t v = vld4_u16(in + j * 4);
    vst1_u16(rows[0] + j, v.val[0]);
    vst1_u16(rows[1] + j, v.val[1]);
    vst1_u16(rows[2] + j, v.val[2]);
    vst1_u16(rows[3] + j, v.val[3]);
  }
  for (; j < n; j++)
    for (int k = 0; k < 4; k++)
      rows[k][j] = in[j * 4 + k];
}

// Writes the lanes of |n| packed elements at |in| to |p| flat runs |stride|
// scalars apart, starting at |out|.
void UnpackRuns(const unsigned char* in, int p, size_t lane, unsigned char* out,
                size_t stride, size_t n) {
  if (lane == 4) {
    // Room for eight lanes, so p must not exceed 8. The stride is added after the cast and
    // therefore counts scalars, not bytes.
    float* rows[8];
    for (int k = 0; k < p; k++)
      rows[k] = reinterpret_cast<float*>(out) + k * stride;
    if (p == 4)
      Unpack4F32(reinterpret_cast<const float*>(in), rows, n);
    else
      Unpack(reinterpret_cast<const float*>(in), p, rows, n);
  } else if (lane == 2) {
    uint16_t* rows[8];
    for (int k = 0; k < p; k++)
      rows[k] = reinterpret_cast<uint16_t*>(out) + k * stride;
    if (p == 4)
      Unpack4U16(reinterpret_cast<const uint16_t*>(in), rows, n);
    else
      Unpack(reinterpret_cast<const uint16_t*>(in), p, rows, n);
  } else {
    unsigned char* rows[8];
    for (int k = 0; k < p; k++)
      rows[k] = out + k * stride;
    Unpack(in, p, rows, n);
  }
}

}  // namespace

FlattenArm::FlattenArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int FlattenArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                        const Option& opt) const {
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (dims == 1) {
    // A 1-D input is already flat and keeps whatever pack it has.
    top_blob = bottom_blob;
    return 0;
  }
  const int elembits = bottom_blob.elembits();
  const int in_pack = bottom_blob.elempack;
  const bool path16 = shape_arm::takes_16bit_path(*this, bottom_blob, opt);
  // Counts scalars, lanes included. The first factor is widened so that the product is not
  // computed in int.
  const size_t total = static_cast<size_t>(bottom_blob.w) * bottom_blob.h *
                       bottom_blob.d * bottom_blob.c * in_pack;
  int p = 1;
  if (elembits == 8) {
    // 8-bit data has no pack of 4: 16 scalars give 8 lanes, 12 scalars give 1.
    p = opt.use_packing_layout && total % 8 == 0 ? 8 : 1;
  } else if (path16 || elembits == 32) {
    // 16-bit lanes outside the 16-bit path are copied bytewise by Flatten.
    const int residue = static_cast<int>(total % 8);  // decides the pack
    p = shape_arm::output_pack(path16, *this, opt, residue == 0 ? 8 : residue);
  }
  if (p == 1) {
    if (in_pack == 1)
      return Flatten::forward(bottom_blob, top_blob, opt);
    Tensor unpacked;
    convert_packing(bottom_blob, unpacked, 1, shape_arm::scratch_option(opt));
    if (unpacked.empty() || unpacked.elempack != 1)
      return -100;
    return Flatten::forward(unpacked, top_blob, opt);
  }
  const size_t lane = bottom_blob.elemsize / in_pack;
  // Unpacked rows already lie in flat order, so a new header over the same data is enough: float w
  // 6, h 4 becomes w 6 with elempack 4. Packed rows interleave their lanes and must be copied.
  if (dims == 2 && in_pack == 1) {
    top_blob = bottom_blob;
    top_blob.dims = 1;
    top_blob.w = static_cast<int>(total / p);
    top_blob.h = 1;
    top_blob.cstep = total / p;
    top_blob.elemsize = lane * p;
    top_blob.elempack = p;
    return 0;
  }
  top_blob.create_1d_packed(static_cast<int>(total / p), lane * p, p,
                            opt.blob_allocator);
  if (top_blob.empty())
    return -100;
  unsigned char* out = top_blob.ptr<unsigned char>();
  // Packed row i holds in_pack flat rows, one per lane, each w scalars long. With w 3 and pack 4,
  // row 1 starts at scalar 12 and its lane 2 at scalar 18.
  if (dims == 2) {
    const size_t w = bottom_blob.w;
    for (int i = 0; i < bottom_blob.h; i++)
      UnpackRuns(bottom_blob.ptr<const unsigned char>() + i * w * bottom_blob.elemsize,
                 in_pack, lane, out + i * in_pack * w * lane, w, w);
    return 0;
  }
  // The output has no gaps between channels while the input may have them, so the source goes
  // through channel_ptr and the destination is computed from the plane size.
  const size_t plane = static_cast<size_t>(bottom_blob.w) * bottom_blob.h *
                       bottom_blob.d;
  for (int q = 0; q < bottom_blob.c; q++) {
    const unsigned char* in = bottom_blob.channel_ptr<const unsigned char>(q);
    unsigned char* dst = out + q * in_pack * plane * lane;
    if (in_pack == 1)
      memcpy(dst, in, plane * lane);
    else
      UnpackRuns(in, in_pack, lane, dst, plane, plane);
  }
  return 0;
}

}  // namespace qvex
