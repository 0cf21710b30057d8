/*
 * Cuts a box out of a tensor in two stages. A resolver first turns the parameters, or the second
 * input, into a CropRegion without checking that it lies inside the input; crop_unpacked then
 * checks the box against the input and copies it. Loading the parameters also decides whether the
 * layer takes one input or two, and each forward overload uses its own resolver before both meet
 * in the same cutting code.
 */
#include "qvex/layer/crop.h"

#include <limits.h>
#include <string.h>

#include <algorithm>

namespace qvex {
namespace {

// Copies |outh| rows of |outw| elements from row |top|, column |left| of a
// plane whose rows hold |w| elements; destination rows are back to back.
void crop_plane(const unsigned char* src, int w, unsigned char* dst, int outw,
                int outh, int top, int left, size_t elemsize) {
  // The first element is top * w + left, so top 1 and left 2 in rows of 10 start at element 12.
  const unsigned char* row = src + (static_cast<size_t>(top) * w + left) * elemsize;
  const size_t bytes = static_cast<size_t>(outw) * elemsize;
  for (int y = 0; y < outh; y++) {
    // The source advances by a full row of w elements but the destination only by outw, which
    // closes the gaps left by the cut columns.
    memcpy(dst, row, bytes);
    row += static_cast<size_t>(w) * elemsize;
    dst += bytes;
  }
}

// Differences of parameters, kept in int range (a box that far out is
// refused later anyway).
int ClampToInt(long long v) {
  return v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : static_cast<int>(v));
}

// Subtracting size from extent, rather than adding it to offset, avoids overflow, and the size > 0
// test has to come first for that. With extent 10 and size 5, offsets 0 to 5 pass; an empty or
// negative size never does.
bool Inside(int offset, int size, int extent) {
  return offset >= 0 && size > 0 && offset <= extent - size;
}

}  // namespace

Crop::Crop()
    : woffset(0), hoffset(0), doffset(0), coffset(0),
      outw(0), outh(0), outd(0), outc(0),
      woffset2(0), hoffset2(0), doffset2(0), coffset2(0) {
  one_blob_only = true;
  support_inplace = false;
}

int Crop::load_param(const ParamDict& pd) {
  woffset = pd.get_int(0, 0);
  hoffset = pd.get_int(1, 0);
  coffset = pd.get_int(2, 0);
  outw = pd.get_int(3, 0);
  outh = pd.get_int(4, 0);
  outc = pd.get_int(5, 0);
  woffset2 = pd.get_int(6, 0);
  hoffset2 = pd.get_int(7, 0);
  coffset2 = pd.get_int(8, 0);
  doffset = pd.get_int(13, 0);
  outd = pd.get_int(14, 0);
  doffset2 = pd.get_int(15, 0);
  starts = pd.get_array(9, Tensor());
  ends = pd.get_array(10, Tensor());
  axes = pd.get_array(11, Tensor());
  // Offsets alone do not describe a box, so they leave the layer with two inputs. A size of -233
  // is nonzero and counts as given, while starts count only together with ends.
  const bool no_sizes = outw == 0 && outh == 0 && outd == 0 && outc == 0 &&
                        woffset2 == 0 && hoffset2 == 0 && doffset2 == 0 &&
                        coffset2 == 0;
  if (no_sizes && !(!starts.empty() && !ends.empty()))
    one_blob_only = false;
  return 0;
}

CropRegion Crop::resolve_crop_region(int dims, int w, int h, int d, int c) const {
  // The box begins as the whole input, so an axis that the starts and ends do not name stays
  // uncut.
  CropRegion r;
  r.outw = w;
  r.outh = h;
  r.outd = d;
  r.outc = c;
  // Starts and ends take precedence: when both are present, the offset and size parameters are not
  // read.
  if (!starts.empty() && !ends.empty()) {
    const int n = axes.empty() ? dims : axes.w;
    if (dims < 1 || dims > 4)
      return r;
    // Arrays come from model files: never index past them.
    if (starts.w < n || ends.w < n)
      return r;
    const int* s = starts.ptr<const int>();
    const int* e = ends.ptr<const int>();
    const int* a = axes.empty() ? nullptr : axes.ptr<const int>();
    for (int j = 0; j < n; j++) {
      int axis = a ? a[j] : j;
      if (axis < 0)
        axis += dims;
      int* offset = nullptr;
      int* size = nullptr;
      int extent = 0;
      // Outermost axis first: c (3-D, 4-D), d (4-D), h, w.
      int which = -1;  // 0 w, 1 h, 2 d, 3 c
      // A 1-D input has only w, so the axis value is ignored. In 3-D, axis 0 gives 2, which the
      // next test turns into 3 because the outermost axis there is c, not d.
      if (dims == 1)
        which = 0;
      else if (axis >= 0 && axis < dims)
        which = dims - 1 - axis;
      if (dims == 3 && which == 2)
        which = 3;
      switch (which) {
        case 0: offset = &r.woffset; size = &r.outw; extent = w; break;
        case 1: offset = &r.hoffset; size = &r.outh; extent = h; break;
        case 2: offset = &r.doffset; size = &r.outd; extent = d; break;
        case 3: offset = &r.coffset; size = &r.outc; extent = c; break;
        // An axis outside the tensor leaves which at -1; continue then moves on to the next listed
        // axis.
        default: continue;
      }
      int start = s[j];
      int end = e[j];
      if (start == -233)
        start = 0;
      else if (start < 0)
        start += extent;
      // Unlike a start, an end of 0 counts from the end and so means the full extent. On w 10,
      // start -2 and end 0 become 8 and 10, giving size 2. An end past the extent is cut back to
      // it, and an end at or before the start gives a size that Inside refuses.
      if (end == -233)
        end = extent;
      else if (end <= 0)
        end += extent;
      *offset = start;
      *size = ClampToInt(static_cast<long long>(std::min(end, extent)) - start);
    }
    return r;
  }
  r.woffset = woffset;
  r.hoffset = hoffset;
  r.doffset = doffset;
  r.coffset = coffset;
  // The size is what remains after the offset and the trailing cut, capped by the limit unless
  // that is -233. Extent 10, offset 2 and trailing 3 leave 5; a limit of 4 makes it 4, and a limit
  // of 0 makes it 0.
  auto bound = [](int extent, int offset, int trailing, int limit) {
    const int size = ClampToInt(static_cast<long long>(extent) - offset - trailing);
    return limit == -233 ? size : std::min(size, limit);
  };
  r.outw = bound(w, woffset, woffset2, outw);
  if (dims >= 2)
    r.outh = bound(h, hoffset, hoffset2, outh);
  if (dims >= 3)
    r.outc = bound(c, coffset, coffset2, outc);
  if (dims == 4)
    r.outd = bound(d, doffset, doffset2, outd);
  // Offsets of axes the input lacks are cleared, whatever the parameters held.
  if (dims < 2)
    r.hoffset = 0;
  if (dims < 3)
    r.coffset = 0;
  if (dims < 4)
    r.doffset = 0;
  return r;
}

bool Crop::resolve_two_input_region(const Tensor& bottom, const Tensor& ref,
                                    CropRegion* r) const {
  const int dims = bottom.dims;
  // The packed axis is the outermost one: w in 1-D, h in 2-D, c from 3-D on. Multiplying it by
  // elempack gives extents in single elements, so w 2 with elempack 4 counts as 8.
  r->outw = bottom.w * (dims == 1 ? bottom.elempack : 1);
  r->outh = bottom.h * (dims == 2 ? bottom.elempack : 1);
  r->outd = bottom.d;
  r->outc = bottom.c * (dims >= 3 ? bottom.elempack : 1);
  if (woffset == -233) {
    // Integers needed per rank, one more than the highest index read below. Up to 3-D the sizes
    // start at slot 3 whatever the rank, so 1-D reads slots 0 and 3 and needs 4; 4-D has four
    // offsets, so its sizes start at slot 4 and it needs 8. The byte count is checked before the
    // first read.
    static const int kNeeded[5] = {0, 4, 5, 6, 8};
    if (dims < 1 || dims > 4 || ref.empty() ||
        ref.total() * ref.elemsize < kNeeded[dims] * sizeof(int))
      return false;
    const int* p = ref.ptr<const int>();
    r->woffset = p[0];
    if (dims == 1) {
      r->outw = p[3];
    } else if (dims == 2) {
      r->hoffset = p[1];
      r->outw = p[3];
      r->outh = p[4];
    } else if (dims == 3) {
      r->hoffset = p[1];
      r->coffset = p[2];
      r->outw = p[3];
      r->outh = p[4];
      r->outc = p[5];
    } else {
      r->hoffset = p[1];
      r->doffset = p[2];
      r->coffset = p[3];
      r->outw = p[4];
      r->outh = p[5];
      r->outd = p[6];
      r->outc = p[7];
    }
    return true;
  }
  // Here the offsets come from the parameters and the sizes from the second input's own extents,
  // its values being unused.
  r->woffset = woffset;
  r->hoffset = dims >= 2 ? hoffset : 0;
  r->doffset = dims == 4 ? doffset : 0;
  r->coffset = dims >= 3 ? coffset : 0;
  r->outw = ref.w * (ref.dims == 1 ? ref.elempack : 1);
  r->outh = ref.dims == 1 ? 1 : ref.h * (ref.dims == 2 ? ref.elempack : 1);
  r->outd = ref.dims == 4 ? ref.d : 1;
  // Channels follow the reference only when both ranks agree. A 2-D reference for a 3-D input sets
  // w and h and keeps the input's full channel count.
  if (ref.dims == dims && dims >= 3)
    r->outc = ref.c * ref.elempack;
  if (dims < 4)
    r->outd = bottom.d;
  if (dims < 2)
    r->outh = 1;
  return true;
}

int Crop::crop_unpacked(const Tensor& bottom, Tensor& top, const CropRegion& r,
                        const Option& opt) const {
  const int dims = bottom.dims;
  if (dims < 1 || dims > 4)
    return 0;
  // Packed elements need CropArm; cutting them as scalars would mislabel
  // the result.
  if (bottom.elempack != 1)
    return -1;
  const int w = bottom.w, h = bottom.h, d = bottom.d, c = bottom.c;
  // Only axes the input has are checked. A refused box with a size of 0 reports -100, other
  // refused boxes -1.
  if (!Inside(r.woffset, r.outw, w) || (dims >= 2 && !Inside(r.hoffset, r.outh, h)) ||
      (dims == 4 && !Inside(r.doffset, r.outd, d)) ||
      (dims >= 3 && !Inside(r.coffset, r.outc, c))) {
    if (r.outw == 0 || r.outh == 0 || r.outd == 0 || r.outc == 0)
      return -100;
    return -1;
  }
  const size_t elemsize = bottom.elemsize;
  if (dims == 1) {
    // Inside has already passed, so a size equal to the full extent forces its offset to 0. The
    // box is then the whole input and nothing needs cutting; the higher ranks below rely on the
    // same reasoning.
    if (r.outw == w) {
      top = bottom;
      return 0;
    }
    top.create_1d(r.outw, elemsize, opt.blob_allocator);
    if (top.empty())
      return -100;
    memcpy(top.data, bottom.ptr<const unsigned char>() + r.woffset * elemsize,
           r.outw * elemsize);
    return 0;
  }
  if (dims == 2) {
    if (r.outw == w && r.outh == h) {
      top = bottom;
      return 0;
    }
    top.create_2d(r.outw, r.outh, elemsize, opt.blob_allocator);
    if (top.empty())
      return -100;
    crop_plane(bottom.ptr<const unsigned char>(), w, top.ptr<unsigned char>(),
               r.outw, r.outh, r.hoffset, r.woffset, elemsize);
    return 0;
  }
  if (dims == 3) {
    if (r.outw == w && r.outh == h && r.outc == c) {
      top = bottom;
      return 0;
    }
    // Whole channels are kept, so a run of them can be cloned without cutting rows: coffset 2 and
    // outc 3 take channels 2 to 4.
    if (r.outw == w && r.outh == h) {
      top = bottom.channel_range(r.coffset, r.outc).clone(nullptr);
      return top.empty() ? -100 : 0;
    }
    top.create_3d(r.outw, r.outh, r.outc, elemsize, opt.blob_allocator);
    if (top.empty())
      return -100;
    // Each channel is addressed through channel_ptr because padding may separate channels, while
    // rows inside one are contiguous.
    for (int q = 0; q < r.outc; q++)
      crop_plane(bottom.channel_ptr<const unsigned char>(r.coffset + q), w,
                 top.channel_ptr<unsigned char>(q), r.outw, r.outh, r.hoffset,
                 r.woffset, elemsize);
    return 0;
  }
  if (r.outw == w && r.outh == h && r.outd == d && r.outc == c) {
    top = bottom;
    return 0;
  }
  if (r.outw == w && r.outh == h && r.outd == d) {
    top = bottom.channel_range(r.coffset, r.outc).clone(nullptr);
    return top.empty() ? -100 : 0;
  }
  top.create_4d(r.outw, r.outh, r.outd, r.outc, elemsize, opt.blob_allocator);
  if (top.empty())
    return -100;
  // Depth slices lie back to back within a channel, so slice z is found by a byte stride. With w
  // 10, h 8 and 4-byte elements a plane is 320 bytes, and doffset 1 with z 1 starts at byte 640.
  const size_t plane = static_cast<size_t>(w) * h * elemsize;
  const size_t out_plane = static_cast<size_t>(r.outw) * r.outh * elemsize;
  for (int q = 0; q < r.outc; q++) {
    for (int z = 0; z < r.outd; z++)
      crop_plane(bottom.channel_ptr<const unsigned char>(r.coffset + q) +
                     (r.doffset + z) * plane,
                 w, top.channel_ptr<unsigned char>(q) + z * out_plane, r.outw,
                 r.outh, r.hoffset, r.woffset, elemsize);
  }
  return 0;
}

int Crop::forward(const Tensor& bottom_blob, Tensor& top_blob,
                  const Option& opt) const {
  if (bottom_blob.dims < 1 || bottom_blob.dims > 4)
    return 0;
  const CropRegion r = resolve_crop_region(bottom_blob.dims, bottom_blob.w,
                                           bottom_blob.h, bottom_blob.d,
                                           bottom_blob.c);
  return crop_unpacked(bottom_blob, top_blob, r, opt);
}

int Crop::forward(const std::vector<Tensor>& bottom_blobs,
                  std::vector<Tensor>& top_blobs, const Option& opt) const {
  if (bottom_blobs.size() < 2 || top_blobs.empty())
    return -1;
  const Tensor& bottom = bottom_blobs[0];
  if (bottom.dims < 1 || bottom.dims > 4)
    return 0;
  CropRegion r;
  // With the rank already checked, resolving fails only in the -233 form, when the second input
  // holds too few integers, and that gives -1.
  if (!resolve_two_input_region(bottom, bottom_blobs[1], &r))
    return woffset == -233 && (bottom.dims >= 1 && bottom.dims <= 4) ? -1 : 0;
  return crop_unpacked(bottom, top_blobs[0], r, opt);
}

}  // namespace qvex
