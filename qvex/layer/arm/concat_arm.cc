/*
 * Joins tensors along one axis, keeping lanes packed where it can. Lane widths the vector paths do
 * not take are unpacked and handed to Concat. A join off the packed axis keeps the shared packing
 * and ends in copy_join. A join along it counts scalars, gets the result's packing from
 * output_pack, and writes the inputs in order in one pass, with SplitLanes narrowing those packed
 * wider than that pass. Unusable arguments give -1; an oversized extent or a failed allocation
 * gives -100.
 */
#include "qvex/layer/arm/concat_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Copies |rows| packed rows (or channels) of |in_pack| lanes, each |n|
// elements long and |in_step| elements apart, into rows of |out_pack| lanes
// (out_pack divides in_pack) |out_step| elements apart: lanes
// [s * out_pack, (s + 1) * out_pack) of row j go to row j * ratio + s.
void SplitLanes(const unsigned char* in, int rows, size_t in_step, int in_pack,
                unsigned char* out, size_t out_step, int out_pack, size_t n,
                size_t lane) {
  const int ratio = in_pack / out_pack;
  const size_t in_elem = lane * in_pack, out_elem = lane * out_pack;
  for (int j = 0; j < rows; j++) {
    const unsigned char* src = in + j * in_step * in_elem;
    for (int s = 0; s < ratio; s++) {
      // With in_pack 8 and out_pack 4, ratio is 2: input row 1 fills output row 2 with lanes 0 to
      // 3 and output row 3 with lanes 4 to 7.
      unsigned char* dst = out + (static_cast<size_t>(j) * ratio + s) * out_step * out_elem;
      for (size_t i = 0; i < n; i++)
        memcpy(dst + i * out_elem, src + i * in_elem + s * out_elem, out_elem);
    }
  }
}

}  // namespace

ConcatArm::ConcatArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int ConcatArm::forward(const std::vector<Tensor>& bottom_blobs,
                       std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.empty() || top_blobs.empty())
    return -1;
  const Tensor& first = bottom_blobs[0];
  const int dims = first.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const int inner = inner_axis(dims);
  if (inner < 0 || !inputs_agree(bottom_blobs, inner))
    return -1;
  const int elembits = first.elembits();
  const bool path16 =
      elembits == 16 && (opt.use_fp16_storage || opt.use_bf16_storage);
  if (!path16 && elembits != 32) {
    // Lanes the vector paths do not move: joined unpacked, byte for byte.
    const Option scratch = shape_arm::scratch_option(opt);
    std::vector<Tensor> unpacked(bottom_blobs.size());
    for (size_t i = 0; i < bottom_blobs.size(); i++) {
      convert_packing(bottom_blobs[i], unpacked[i], 1, scratch);
      if (unpacked[i].empty() || unpacked[i].elempack != 1)
        return -100;
    }
    return Concat::forward(unpacked, top_blobs, opt);
  }
  const size_t lane = first.elemsize / first.elempack;
  Tensor& top = top_blobs[0];
  // Packing groups scalars along w in 1-D, h in 2-D and c beyond that, so only a join on that axis
  // can change how scalars fall into lanes.
  const bool packed_axis = dims == 1 || (dims == 2 && inner == 1) || inner == 3;

  if (!packed_axis) {
    for (const Tensor& t : bottom_blobs)
      if (t.elempack != first.elempack)
        return -1;
    // Summed in 64 bits so that an extent too large for int is caught before the narrowing cast.
    long long sum = 0;
    for (const Tensor& t : bottom_blobs)
      sum += inner == 0 ? t.w : inner == 1 ? t.h : t.d;
    if (sum > 0x7fffffffLL)
      return -100;
    int w = first.w, h = first.h, d = first.d;
    (inner == 0 ? w : inner == 1 ? h : d) = static_cast<int>(sum);
    top.create_nd_packed(dims, w, h, d, first.c, first.elemsize,
                         first.elempack, opt.blob_allocator);
    if (top.empty())
      return -100;
    copy_join(bottom_blobs, top, inner);
    return 0;
  }

  long long total = 0;
  int min_pack = 8;
  for (const Tensor& t : bottom_blobs) {
    total += static_cast<long long>(dims == 1 ? t.w : dims == 2 ? t.h : t.c) *
             t.elempack;
    min_pack = t.elempack < min_pack ? t.elempack : min_pack;
  }
  if (total > 0x7fffffffLL)
    return -100;
  // The remainder keeps divisibility by 4 and 8: a total of 20 is passed as 4, a total of 16 as 8.
  const int q = shape_arm::output_pack(path16, *this, opt,
                                       static_cast<int>(total % 8 == 0 ? 8 : total % 8));
  if (dims == 1) {
    top.create_1d_packed(static_cast<int>(total / q), lane * q, q,
                         opt.blob_allocator);
    if (top.empty())
      return -100;
    unsigned char* out = top.ptr<unsigned char>();
    for (const Tensor& t : bottom_blobs) {
      // Packed 1-D data is one contiguous run of scalars, so a byte copy is right whatever packing
      // each input has.
      memcpy(out, t.data, static_cast<size_t>(t.w) * t.elemsize);
      out += static_cast<size_t>(t.w) * t.elemsize;
    }
    return 0;
  }
  // Written at pack m, then repacked once when m is below the result's.
  const int m = min_pack < q ? min_pack : q;
  // For 16-bit inputs of 8 channels packed by 8 and 4 packed by 4, with q 4: total is 12, m is 4
  // and outer is 3.
  const int outer = static_cast<int>(total / m);
  Tensor staging;
  Tensor& receive = m < q ? staging : top;
  receive.create_nd_packed(dims, first.w, dims == 2 ? outer : first.h, first.d,
                           dims == 2 ? 1 : outer, lane * m, m,
                           m < q ? opt.workspace_allocator : opt.blob_allocator);
  if (receive.empty())
    return -100;
  const size_t step = dims == 2 ? receive.w : receive.cstep;
  // Counts only the elements holding values; cstep may add padding after each channel, and it can
  // differ between packings, so SplitLanes takes both steps.
  const size_t n = dims == 2 ? receive.w : static_cast<size_t>(receive.w) * receive.h * receive.d;
  int position = 0;
  for (const Tensor& t : bottom_blobs) {
    const int rows = dims == 2 ? t.h : t.c;
    unsigned char* dst = receive.ptr<unsigned char>() + position * step * lane * m;
    if (t.elempack == m) {
      memcpy(dst, t.data, rows * (dims == 2 ? static_cast<size_t>(t.w) : t.cstep) * t.elemsize);
    } else {
      SplitLanes(t.ptr<const unsigned char>(), rows, dims == 2 ? t.w : t.cstep,
                 t.elempack, dst, step, m, n, lane);
    }
    // Counts in rows of m lanes: one channel packed by 8 advances two rows when m is 4.
    position += rows * t.elempack / m;
  }
  // Here receive was top itself, so the result is already in place.
  if (m == q)
    return 0;
  convert_packing(staging, top, q, opt);
  return top.empty() || top.elempack != q ? -100 : 0;
}

}  // namespace qvex
