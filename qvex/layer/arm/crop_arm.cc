/*
 * Cuts a region out of a blob of one to four dimensions, working on whole packs where it can. Both
 * forward methods first resolve the region in scalar units and, for elempack 4 or 8, offer it to
 * crop_packed, which copies packs without looking at their lanes. If the region cuts through a
 * pack, crop_packed leaves done false and the input is converted to elempack 1 for the base class
 * Crop. Unpacked input goes straight to Crop.
 */
#include "qvex/layer/arm/crop_arm.h"

#include <string.h>

#include "qvex/cpu.h"
#include "qvex/layer/arm/shape_arm.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

// Copies |outh| rows of |outw| packed elements from row |top|, column |left|
// of a plane whose rows hold |w| elements, destination rows back to back.
void CropPlane(const unsigned char* src, int w, unsigned char* dst, int outw,
               int outh, int top, int left, size_t elemsize) {
  const unsigned char* row =
      src + (static_cast<size_t>(top) * w + left) * elemsize;
  const size_t bytes = static_cast<size_t>(outw) * elemsize;
  for (int y = 0; y < outh; y++) {
    memcpy(dst, row, bytes);
    row += static_cast<size_t>(w) * elemsize;
    dst += bytes;
  }
}

// Subtracting on the right avoids an overflow in offset + size. For extent 4 and size 2, offsets 0
// to 2 pass; an empty or negative size fails.
bool Inside(int offset, int size, int extent) {
  return offset >= 0 && size > 0 && offset <= extent - size;
}

}  // namespace

CropArm::CropArm() {
  support_packing = true;
  support_bf16_storage = true;
  support_fp16_storage = cpu_support_arm_fp16() != 0;
}

// The return value counts only when *done is true. With *done false nothing has been written to
// top, and the caller must take the unpacked route.
int CropArm::crop_packed(const Tensor& bottom, Tensor& top, const CropRegion& r,
                         const Option& opt, bool* done) const {
  *done = false;
  const int p = bottom.elempack;
  const int dims = bottom.dims;
  const int w = bottom.w, h = bottom.h, d = bottom.d, c = bottom.c;
  // These describe the packed axis (w, h or c, depending on dims) in scalars, hence the factor p.
  // The other axes are not packed and are compared as they stand.
  int size = 0, offset = 0, extent = 0;
  if (dims == 1) {
    size = r.outw, offset = r.woffset, extent = w * p;
  } else if (dims == 2) {
    size = r.outh, offset = r.hoffset, extent = h * p;
  } else {
    size = r.outc, offset = r.coffset, extent = c * p;
  }
  // A blob-sized region shifted off the origin runs past the end: it falls
  // through to the bounds check below instead of passing as the whole blob.
  const bool whole = size == extent && offset == 0 &&
                     (dims == 1 || (r.outw == w && r.woffset == 0)) &&
                     (dims <= 2 || (r.outh == h && r.hoffset == 0)) &&
                     (dims <= 3 || (r.outd == d && r.doffset == 0));
  if (whole) {
    top = bottom;
    *done = true;
    return 0;
  }
  // A pack can only be moved whole. With p 4, offset 4 and size 8 become pack 1 and 2 packs, while
  // offset 2 would start in the middle of a pack and is declined.
  if (size % p != 0 || offset % p != 0)
    return 0;
  *done = true;
  const int ps = size / p, po = offset / p;
  const int pe = extent / p;
  // This must come before any allocation or pointer arithmetic, because a negative multiple of p
  // passes the test above: offset -4 with p 4 gives po -1. A region with a zero size returns -100,
  // one that is merely out of range -1.
  if (!Inside(po, ps, pe) || (dims >= 2 && !Inside(r.woffset, r.outw, w)) ||
      (dims >= 3 && !Inside(r.hoffset, r.outh, h)) ||
      (dims == 4 && !Inside(r.doffset, r.outd, d)))
    return size == 0 || r.outw == 0 || r.outh == 0 || r.outd == 0 ? -100 : -1;
  const size_t elemsize = bottom.elemsize;
  Allocator* alloc = opt.blob_allocator;
  if (dims == 1) {
    top.create_1d_packed(ps, elemsize, p, alloc);
    if (top.empty())
      return -100;
    // elemsize is the size of a whole pack, so po and ps need no further factor p.
    memcpy(top.data, bottom.ptr<const unsigned char>() + po * elemsize,
           ps * elemsize);
    return 0;
  }
  if (dims == 2) {
    top.create_2d_packed(r.outw, ps, elemsize, p, alloc);
    if (top.empty())
      return -100;
    CropPlane(bottom.ptr<const unsigned char>(), w, top.ptr<unsigned char>(),
              r.outw, ps, po, r.woffset, elemsize);
    return 0;
  }
  // The offsets need no test here: once the bounds check has passed, a size equal to its extent
  // forces offset 0. Only channels are dropped, so a range of them is cloned instead of copying
  // row by row.
  const bool plane_kept =
      r.outw == w && r.outh == h && (dims == 3 || r.outd == d);
  if (plane_kept) {
    top = bottom.channel_range(po, ps).clone(alloc);
    if (top.empty())
      return -100;
    return 0;
  }
  if (dims == 3)
    top.create_3d_packed(r.outw, r.outh, ps, elemsize, p, alloc);
  else
    top.create_4d_packed(r.outw, r.outh, r.outd, ps, elemsize, p, alloc);
  if (top.empty())
    return -100;
  // Three dimensions run through the same loop as four, as a single depth slice at offset 0.
  const int outd = dims == 3 ? 1 : r.outd;
  const int doffset = dims == 3 ? 0 : r.doffset;
  // Depth slices follow each other without a gap inside a channel, so a slice is reached by
  // multiplying. The start of a channel has to come from channel_ptr.
  const size_t plane = static_cast<size_t>(w) * h * elemsize;
  const size_t out_plane = static_cast<size_t>(r.outw) * r.outh * elemsize;
  for (int q = 0; q < ps; q++)
    for (int z = 0; z < outd; z++)
      CropPlane(bottom.channel_ptr<const unsigned char>(po + q) +
                    (doffset + z) * plane,
                w, top.channel_ptr<unsigned char>(q) + z * out_plane, r.outw,
                r.outh, r.hoffset, r.woffset, elemsize);
  return 0;
}

int CropArm::forward(const Tensor& bottom_blob, Tensor& top_blob,
                     const Option& opt) const {
  const int p = bottom_blob.elempack;
  const int dims = bottom_blob.dims;
  if (dims < 1 || dims > 4)
    return 0;
  if (p == 4 || p == 8) {
    // Only the packed axis is scaled: 2 channels of elempack 4 are resolved as 8, while w, h and d
    // keep their values.
    const CropRegion r = resolve_crop_region(
        dims, bottom_blob.w * (dims == 1 ? p : 1),
        bottom_blob.h * (dims == 2 ? p : 1), bottom_blob.d,
        bottom_blob.c * (dims >= 3 ? p : 1));
    bool done = false;
    const int ret = crop_packed(bottom_blob, top_blob, r, opt, &done);
    if (done)
      return ret;
  }
  if (p == 1)
    return Crop::forward(bottom_blob, top_blob, opt);
  // Reached by regions that split a pack and by any elempack other than 1, 4 and 8.
  Tensor unpacked;
  convert_packing(bottom_blob, unpacked, 1, shape_arm::scratch_option(opt));
  if (unpacked.empty() || unpacked.elempack != 1)
    return -100;
  return Crop::forward(unpacked, top_blob, opt);
}

int CropArm::forward(const std::vector<Tensor>& bottom_blobs,
                     std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& bottom = bottom_blobs[0];
  const int p = bottom.elempack;
  if (bottom.dims < 1 || bottom.dims > 4)
    return 0;
  if (p == 4 || p == 8) {
    CropRegion r;
    // Without a region there is nothing to crop: the call returns -1 if woffset is -233 and 0
    // otherwise, and leaves the output as it was.
    if (!resolve_two_input_region(bottom, bottom_blobs[1], &r))
      return woffset == -233 ? -1 : 0;
    bool done = false;
    const int ret = crop_packed(bottom, top_blobs[0], r, opt, &done);
    if (done)
      return ret;
  }
  // Both inputs must be unpacked for the direct call, since the second one may be packed even when
  // the first is not.
  if (p == 1 && bottom_blobs[1].elempack == 1)
    return Crop::forward(bottom_blobs, top_blobs, opt);
  const Option scratch = shape_arm::scratch_option(opt);
  std::vector<Tensor> unpacked(2);
  for (int i = 0; i < 2; i++) {
    unpacked[i] = bottom_blobs[i];
    // An empty input is passed on unconverted, because the check after the conversion would turn
    // it into a -100.
    if (bottom_blobs[i].elempack != 1 && !bottom_blobs[i].empty()) {
      convert_packing(bottom_blobs[i], unpacked[i], 1, scratch);
      if (unpacked[i].empty() || unpacked[i].elempack != 1)
        return -100;
    }
  }
  return Crop::forward(unpacked, top_blobs, opt);
}

}  // namespace qvex
