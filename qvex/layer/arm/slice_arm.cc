/*
 * Splits one tensor along an axis into as many outputs as the caller has sized |top_blobs| for.
 * Along an unpacked axis each output is a plain run copy. Along the packed axis each output first
 * gets its own packing and is allocated; the input is then repacked if an output needs narrower
 * elements, and its rows or channels are copied or merged into place. Lane widths the direct code
 * does not handle are passed to the generic class with elempack 1.
 */
#include "qvex/layer/arm/slice_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Interleaves source rows (or channels) of |in_pack| lanes into rows of
// |out_pack| lanes: row j of the output takes source rows
// j * ratio ... j * ratio + ratio - 1, each |n| elements long.
void MergeLanes(const unsigned char* in, size_t in_step, int in_pack,
                unsigned char* out, size_t out_step, int out_pack, int rows,
                size_t n, size_t lane) {
  // |out_pack| must be a multiple of |in_pack|. The steps count elements, not bytes. Going from 1
  // to 4, output row 1 gathers source rows 4 to 7, one per lane.
  const int ratio = out_pack / in_pack;
  const size_t in_elem = lane * in_pack, out_elem = lane * out_pack;
  for (int j = 0; j < rows; j++) {
    unsigned char* dst = out + j * out_step * out_elem;
    for (int s = 0; s < ratio; s++) {
      const unsigned char* src =
          in + (static_cast<size_t>(j) * ratio + s) * in_step * in_elem;
      for (size_t i = 0; i < n; i++)
        memcpy(dst + i * out_elem + s * in_elem, src + i * in_elem, in_elem);
    }
  }
}

}  // namespace

SliceArm::SliceArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

int SliceArm::forward(const std::vector<Tensor>& bottom_blobs,
                      std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.empty())
    return -1;
  const Tensor& in = bottom_blobs[0];
  const int dims = in.dims;
  if (dims < 1 || dims > 4)
    return 0;
  const int inner = inner_axis(dims);
  if (inner < 0)
    return -1;
  const int elembits = in.elembits();
  const bool path16 = shape_arm::takes_16bit_path(*this, in, opt);
  const int pack = in.elempack;
  if (!path16 && elembits != 32) {
    if (pack == 1)
      return Slice::forward(bottom_blobs, top_blobs, opt);
    Tensor unpacked;
    convert_packing(in, unpacked, 1, shape_arm::scratch_option(opt));
    if (unpacked.empty() || unpacked.elempack != 1)
      return -100;
    return Slice::forward({unpacked}, top_blobs, opt);
  }
  const bool packed_axis = dims == 1 || (dims == 2 && inner == 1) || inner == 3;
  const int extent = inner == 0 ? in.w : inner == 1 ? in.h : inner == 2 ? in.d : in.c;
  // Slice lengths are counted in scalars, so a packed extent is multiplied out first: 2 channels
  // packed by 4 are 8 to share out.
  const int length = packed_axis ? extent * pack : extent;
  const int n = static_cast<int>(top_blobs.size());
  std::vector<int> lengths;
  if (!run_lengths(length, n, &lengths))
    return -1;
  if (!packed_axis) {
    int offset = 0;
    for (int i = 0; i < n; i++) {
      if (copy_run(in, top_blobs[i], inner, offset, lengths[i], opt.blob_allocator) != 0)
        return -100;
      offset += lengths[i];
    }
    return 0;
  }
  const size_t lane = in.elemsize / pack;
  std::vector<int> packs(n);
  int min_pack = 8;
  for (int i = 0; i < n; i++) {
    // The remainder modulo 8 is enough to tell whether 4 or 8 divides the length: 12 is passed as
    // 4, and 16 as 8 rather than 0.
    packs[i] = shape_arm::output_pack(path16, *this, opt,
                                      lengths[i] % 8 == 0 ? 8 : lengths[i] % 8);
    min_pack = packs[i] < min_pack ? packs[i] : min_pack;
  }
  if (dims == 1) {
    int offset = 0;
    for (int i = 0; i < n; i++) {
      Tensor& top = top_blobs[i];
      top.create_1d_packed(lengths[i] / packs[i], lane * packs[i], packs[i],
                           opt.blob_allocator);
      if (top.empty())
        return -100;
      // Packing does not reorder a 1-D tensor, so the scalars are copied straight across whatever
      // the two packings are.
      memcpy(top.data, in.ptr<const unsigned char>() + offset * lane,
             lengths[i] * lane);
      offset += lengths[i];
    }
    return 0;
  }
  for (int i = 0; i < n; i++) {
    Tensor& top = top_blobs[i];
    const int outer = lengths[i] / packs[i];
    if (dims == 2)
      top.create_2d_packed(in.w, outer, lane * packs[i], packs[i], opt.blob_allocator);
    else
      top.create_nd_packed(dims, in.w, in.h, in.d, outer, lane * packs[i], packs[i],
                           opt.blob_allocator);
    if (top.empty())
      return -100;
  }
  Tensor source = in;
  // Afterwards the source packing is no wider than that of any output, which MergeLanes relies on.
  // An input narrower than all outputs stays as it is and is merged upwards.
  if (min_pack < pack) {
    Tensor repacked;
    convert_packing(in, repacked, min_pack, shape_arm::scratch_option(opt));
    if (repacked.empty() || repacked.elempack != min_pack)
      return -100;
    source = repacked;
  }
  const int s = source.elempack;
  const size_t src_step = dims == 2 ? source.w : source.cstep;
  const size_t count = dims == 2 ? source.w
                                 : static_cast<size_t>(source.w) * source.h * source.d;
  int row = 0;  // in packed rows or channels of the source
  for (int i = 0; i < n; i++) {
    Tensor& top = top_blobs[i];
    const unsigned char* src = source.ptr<const unsigned char>() + row * src_step * source.elemsize;
    const int out_rows = dims == 2 ? top.h : top.c;
    if (packs[i] == s) {
      memcpy(top.data, src, out_rows * src_step * source.elemsize);
    } else {
      MergeLanes(src, src_step, s, top.ptr<unsigned char>(),
                 dims == 2 ? top.w : top.cstep, packs[i], out_rows, count, lane);
    }
    // The length divides evenly, as |s| is at most the output's packing. For lengths 4, 2, 2 and a
    // source unpacked to 8 channels, the outputs start at rows 0, 4 and 6.
    row += lengths[i] / s;
  }
  return 0;
}

}  // namespace qvex
