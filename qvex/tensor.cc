/*
 * Manages the reference-counted blocks that Tensor headers share, and lays out 1-D to 4-D arrays
 * in them. The create calls funnel into create_nd_packed, which keeps a matching block or releases
 * the old one, checks the size for overflow, sets cstep and calls allocate. The count sits in the
 * same block just past the elements, so one free returns both. reshape shares the block where the
 * layout permits and otherwise copies. channel, channel_range and create_external build headers
 * without a count, so the memory behind them must outlive them.
 */
#include "qvex/tensor.h"

#include <stdint.h>
#include <string.h>

namespace qvex {
namespace {

size_t RoundUp(size_t n, size_t to) {
  return (n + to - 1) / to * to;
}

// Elements per channel so that the next channel starts on 16 bytes.
size_t AlignedChannelStep(size_t elements, size_t elemsize) {
  // Fifteen 4-byte elements take 60 bytes, which round up to 64 and give a step of 16 elements.
  return RoundUp(elements * elemsize, 16) / elemsize;
}

}  // namespace

Tensor::Tensor(const Tensor& other)
    : data(other.data),
      refcount(other.refcount),
      elemsize(other.elemsize),
      elempack(other.elempack),
      allocator(other.allocator),
      dims(other.dims),
      w(other.w),
      h(other.h),
      d(other.d),
      c(other.c),
      cstep(other.cstep) {
  add_ref();
}

Tensor& Tensor::operator=(const Tensor& other) {
  // Self-assignment must leave early, because release() would clear the very fields that are
  // copied next.
  if (this == &other)
    return *this;
  // The new reference is taken before the old one is dropped, so the count of a block that both
  // headers share rises before it falls.
  other.add_ref();
  release();
  data = other.data;
  refcount = other.refcount;
  elemsize = other.elemsize;
  elempack = other.elempack;
  allocator = other.allocator;
  dims = other.dims;
  w = other.w;
  h = other.h;
  d = other.d;
  c = other.c;
  cstep = other.cstep;
  return *this;
}

void Tensor::add_ref() const {
  // A null count marks an empty tensor or memory the header does not own; copies of such a header
  // do not own it either.
  if (refcount)
    __atomic_add_fetch(refcount, 1, __ATOMIC_ACQ_REL);
}

void Tensor::release() {
  // The fetch returns the count before the subtraction, so 1 means that this was the last holder.
  // The block goes back through the allocator stored in this header, which is why copies carry
  // that pointer along.
  if (refcount && __atomic_fetch_sub(refcount, 1, __ATOMIC_ACQ_REL) == 1) {
    if (allocator)
      allocator->fast_free(data);
    else
      aligned_free(data);
  }
  data = nullptr;
  refcount = nullptr;
  elemsize = 0;
  elempack = 0;
  dims = 0;
  w = h = d = c = 0;
  cstep = 0;
}

void Tensor::allocate() {
  // The size is rounded up to 4 bytes so that the int count behind the elements is aligned. Seven
  // 1-byte elements take 8 bytes, the count sits at offset 8, and 12 bytes are requested.
  size_t size = RoundUp(total() * elemsize, 4);
  if (size == 0)
    return;
  void* block = allocator ? allocator->fast_malloc(size + sizeof(int))
                          : aligned_malloc(size + sizeof(int));
  if (!block)
    return;
  data = block;
  refcount = reinterpret_cast<int*>(static_cast<unsigned char*>(block) + size);
  *refcount = 1;
}

void Tensor::create_1d(int w_, size_t elemsize_, Allocator* allocator_) {
  create_1d_packed(w_, elemsize_, 1, allocator_);
}
void Tensor::create_2d(int w_, int h_, size_t elemsize_,
                       Allocator* allocator_) {
  create_2d_packed(w_, h_, elemsize_, 1, allocator_);
}
void Tensor::create_3d(int w_, int h_, int c_, size_t elemsize_,
                       Allocator* allocator_) {
  create_3d_packed(w_, h_, c_, elemsize_, 1, allocator_);
}
void Tensor::create_4d(int w_, int h_, int d_, int c_, size_t elemsize_,
                       Allocator* allocator_) {
  create_4d_packed(w_, h_, d_, c_, elemsize_, 1, allocator_);
}

void Tensor::create_nd_packed(int dims_, int w_, int h_, int d_, int c_,
                              size_t elemsize_, int elempack_,
                              Allocator* allocator_) {
  if (dims_ < 1 || dims_ > 4)
    return;
  // Unused extents are forced to 1, so stray values neither defeat the same-shape test below nor
  // enlarge the allocation.
  if (dims_ < 2)
    h_ = 1;
  if (dims_ != 4)
    d_ = 1;
  if (dims_ < 3)
    c_ = 1;
  // Same shape and allocator: keep the data, unless an earlier allocation
  // failed and there is none to keep.
  if (data && dims == dims_ && w == w_ && h == h_ && d == d_ && c == c_ &&
      elemsize == elemsize_ && elempack == elempack_ && allocator == allocator_)
    return;
  // This must come before the new fields are set: it frees the old block through the old allocator
  // and then clears the shape.
  release();
  elemsize = elemsize_;
  elempack = elempack_;
  allocator = allocator_;
  dims = dims_;
  w = w_;
  h = h_;
  d = d_;
  c = c_;
  // Extents come from model files and callers: a size that does not fit
  // in memory fails like any allocation instead of wrapping around.
  const bool positive = w_ > 0 && h_ > 0 && d_ > 0 && c_ > 0 && elemsize_ > 0;
  size_t per_channel = 0;
  size_t channel_bytes = 0;
  size_t bytes = 0;
  // Each product is checked before the next one uses it. The extra 16 bytes per channel cover the
  // alignment padding of at most 15, and the limit of a quarter of SIZE_MAX leaves room for the
  // final rounding and the count.
  if (positive &&
      (__builtin_mul_overflow(static_cast<size_t>(w_), static_cast<size_t>(h_), &per_channel) ||
       __builtin_mul_overflow(per_channel, static_cast<size_t>(d_), &per_channel) ||
       __builtin_mul_overflow(per_channel, elemsize_, &channel_bytes) ||
       channel_bytes > (SIZE_MAX >> 2) ||
       __builtin_mul_overflow(channel_bytes + 16, static_cast<size_t>(c_), &bytes) ||
       bytes > (SIZE_MAX >> 2))) {
    // A zero step makes total() zero, so empty() reports the failure while the requested shape
    // stays readable.
    cstep = 0;
    return;
  }
  // When an extent is not positive, per_channel is still 0, so the step is 0 and allocate()
  // returns without a block.
  cstep = dims_ >= 3 && positive ? AlignedChannelStep(per_channel, elemsize_)
                                 : per_channel;
  allocate();
}

void Tensor::create_1d_packed(int w_, size_t elemsize_, int elempack_,
                              Allocator* allocator_) {
  create_nd_packed(1, w_, 1, 1, 1, elemsize_, elempack_, allocator_);
}

void Tensor::create_2d_packed(int w_, int h_, size_t elemsize_, int elempack_,
                              Allocator* allocator_) {
  create_nd_packed(2, w_, h_, 1, 1, elemsize_, elempack_, allocator_);
}

void Tensor::create_3d_packed(int w_, int h_, int c_, size_t elemsize_,
                              int elempack_, Allocator* allocator_) {
  create_nd_packed(3, w_, h_, 1, c_, elemsize_, elempack_, allocator_);
}

void Tensor::create_4d_packed(int w_, int h_, int d_, int c_, size_t elemsize_,
                              int elempack_, Allocator* allocator_) {
  create_nd_packed(4, w_, h_, d_, c_, elemsize_, elempack_, allocator_);
}

void Tensor::create_like(const Tensor& m, Allocator* allocator_) {
  create_nd_packed(m.dims, m.w, m.h, m.d, m.c, m.elemsize, m.elempack,
                   allocator_);
}

Tensor Tensor::reshape(int dims_, int w_, int h_, int d_, int c_,
                       Allocator* allocator_) const {
  // Counts real elements from the extents; total() would include the padding between channels.
  const size_t count = static_cast<size_t>(w) * h * d * c;
  const size_t per_channel = static_cast<size_t>(w_) * h_ * d_;
  if (w_ <= 0 || h_ <= 0 || d_ <= 0 || c_ <= 0 || count != per_channel * c_ ||
      dims == 0)
    return Tensor();

  if (dims_ <= 2) {
    // A flat result can share the data only when the source has no gaps. Two channels of 4 floats
    // have step 4 and are shared; two channels of 3 floats also have step 4, so they are packed
    // into a new block.
    if (dims < 3 || cstep == static_cast<size_t>(w) * h * d) {
      Tensor m = *this;
      m.dims = dims_;
      m.w = w_;
      m.h = h_;
      m.d = 1;
      m.c = 1;
      m.cstep = per_channel;
      return m;
    }
    Tensor m;
    if (dims_ == 1)
      m.create_1d_packed(w_, elemsize, elempack, allocator_);
    else
      m.create_2d_packed(w_, h_, elemsize, elempack, allocator_);
    if (m.empty())
      return m;
    const size_t bytes = static_cast<size_t>(w) * h * d * elemsize;
    unsigned char* out = m.ptr<unsigned char>();
    for (int q = 0; q < c; q++)
      memcpy(out + q * bytes, channel_ptr<unsigned char>(q), bytes);
    return m;
  }

  // A new channel count moves the channel boundaries, so the elements pass through a 1-D form
  // first. Two channels of 3 become six elements in a row, then three channels of 2.
  if (dims >= 3 && c != c_)
    return reshape(1, static_cast<int>(count), 1, 1, 1, allocator_)
        .reshape(dims_, w_, h_, d_, c_, allocator_);

  const size_t aligned_step = AlignedChannelStep(per_channel, elemsize);
  // A flat source is shared only when the new channels need no padding: 8 floats as two channels
  // of 4 fit as they are, while 6 floats as two channels of 3 need step 4 and are copied below.
  if (dims >= 3 || per_channel == aligned_step) {
    Tensor m = *this;
    m.dims = dims_;
    m.w = w_;
    m.h = h_;
    m.d = d_;
    m.c = c_;
    m.cstep = aligned_step;
    return m;
  }
  Tensor m;
  if (dims_ == 3)
    m.create_3d_packed(w_, h_, c_, elemsize, elempack, allocator_);
  else
    m.create_4d_packed(w_, h_, d_, c_, elemsize, elempack, allocator_);
  if (m.empty())
    return m;
  const size_t bytes = per_channel * elemsize;
  const unsigned char* in = ptr<unsigned char>();
  for (int q = 0; q < c_; q++)
    memcpy(m.channel_ptr<unsigned char>(q), in + q * bytes, bytes);
  return m;
}

Tensor Tensor::reshape_1d(int w_, Allocator* allocator_) const {
  return reshape(1, w_, 1, 1, 1, allocator_);
}
Tensor Tensor::reshape_2d(int w_, int h_, Allocator* allocator_) const {
  return reshape(2, w_, h_, 1, 1, allocator_);
}
Tensor Tensor::reshape_3d(int w_, int h_, int c_, Allocator* allocator_) const {
  return reshape(3, w_, h_, 1, c_, allocator_);
}
Tensor Tensor::reshape_4d(int w_, int h_, int d_, int c_,
                          Allocator* allocator_) const {
  return reshape(4, w_, h_, d_, c_, allocator_);
}

Tensor Tensor::clone(Allocator* allocator_) const {
  Tensor m;
  if (empty())
    return m;
  m.create_like(*this, allocator_);
  if (m.empty())
    return m;
  // With equal steps one copy takes everything, padding included. The steps can differ for a
  // channel() view of a 4-D tensor: planes of 3 floats lie 3 apart there, but 4 apart in the new
  // block.
  if (m.cstep == cstep) {
    memcpy(m.data, data, total() * elemsize);
  } else {
    const size_t bytes = static_cast<size_t>(w) * h * d * elemsize;
    for (int q = 0; q < c; q++)
      memcpy(m.channel_ptr<unsigned char>(q), channel_ptr<unsigned char>(q),
             bytes);
  }
  return m;
}

// With 3 or 4 dims the caller's memory must already use the aligned step, so channels of 3 floats
// start 4 floats apart. The count stays null, which keeps release() from freeing the memory.
Tensor Tensor::create_external(void* data_, int dims_, int w_, int h_, int d_,
                               int c_, size_t elemsize_, int elempack_) {
  Tensor m;
  m.data = data_;
  m.elemsize = elemsize_;
  m.elempack = elempack_;
  m.dims = dims_;
  m.w = w_;
  m.h = dims_ >= 2 ? h_ : 1;
  m.d = dims_ == 4 ? d_ : 1;
  m.c = dims_ >= 3 ? c_ : 1;
  const size_t per_channel = static_cast<size_t>(m.w) * m.h * m.d;
  m.cstep = dims_ >= 3 ? AlignedChannelStep(per_channel, elemsize_) : per_channel;
  return m;
}

Tensor Tensor::channel(int q) const {
  Tensor m;
  m.data = channel_ptr<unsigned char>(q);
  m.elemsize = elemsize;
  m.elempack = elempack;
  m.allocator = allocator;
  m.dims = dims - 1;
  m.w = w;
  // A 3-D channel is one w x h plane; a 4-D channel is d planes of w x h.
  m.h = h;
  m.d = 1;
  m.c = dims == 4 ? d : 1;
  // Planes inside one channel follow each other without padding, so the step is the bare plane
  // size.
  m.cstep = static_cast<size_t>(w) * h;
  return m;
}

Tensor Tensor::channel_range(int q, int n) const {
  Tensor m;
  m.data = channel_ptr<unsigned char>(q);
  m.elemsize = elemsize;
  m.elempack = elempack;
  m.allocator = allocator;
  m.dims = dims;
  m.w = w;
  m.h = h;
  m.d = d;
  m.c = n;
  // The parent's step is kept, so the view walks over the same padding. Neither q nor n is checked
  // against the parent's c.
  m.cstep = cstep;
  return m;
}

}  // namespace qvex
