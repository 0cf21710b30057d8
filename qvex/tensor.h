// Tensor: the reference-counted n-dimensional array every layer reads and
// writes. Copying a Tensor shares its data; the block is freed when the last
// header releases it.
//
//   qvex::Tensor t;
//   t.create_3d(3, 1, 2, 4u, nullptr);  // 2 channels of 3 floats
//   // t.cstep == 4: every channel starts on a 16-byte boundary
//   qvex::Tensor u = t;                 // shares t's data
//   qvex::Tensor flat = t.reshape_1d(6, nullptr);  // a compact copy
//
// Layout: 1-D tensors have h = d = c = 1 and cstep = w; 2-D ones cstep = w*h
// (rows never padded); 3-D and 4-D ones cstep rounded so that each channel
// starts on a 16-byte boundary. An element holds |elempack| scalars that
// belong to consecutive entries of the outermost axis (w for 1-D, h for 2-D,
// c for 3-D and 4-D). Storage is 16-byte aligned.
//
// The reference count is changed atomically, so headers that share a block
// may be released on different threads; one header is used by one thread.
#ifndef QVEX_TENSOR_H_
#define QVEX_TENSOR_H_

#include <stddef.h>

#include "qvex/allocator.h"

namespace qvex {

class Tensor {
 public:
  Tensor() = default;
  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  ~Tensor() { release(); }

  // (Re)allocates with elempack 1; see the packed forms.
  void create_1d(int w, size_t elemsize, Allocator* allocator);
  void create_2d(int w, int h, size_t elemsize, Allocator* allocator);
  void create_3d(int w, int h, int c, size_t elemsize, Allocator* allocator);
  void create_4d(int w, int h, int d, int c, size_t elemsize,
                 Allocator* allocator);
  // Does nothing when dims, extents, elemsize, elempack and allocator are
  // unchanged; otherwise releases the old data and allocates anew. A zero
  // extent leaves data null with the shape set; a failed allocation leaves
  // data null (callers check empty() and report -100).
  void create_1d_packed(int w, size_t elemsize, int elempack,
                        Allocator* allocator);
  void create_2d_packed(int w, int h, size_t elemsize, int elempack,
                        Allocator* allocator);
  void create_3d_packed(int w, int h, int c, size_t elemsize, int elempack,
                        Allocator* allocator);
  void create_4d_packed(int w, int h, int d, int c, size_t elemsize,
                        int elempack, Allocator* allocator);
  // The packed form for |dims| (1 to 4); extents beyond |dims| are ignored.
  // Nothing for other dims.
  void create_nd_packed(int dims, int w, int h, int d, int c, size_t elemsize,
                        int elempack, Allocator* allocator);
  // Same dims, shape, elemsize and elempack as |other|; nothing for dims 0.
  void create_like(const Tensor& other, Allocator* allocator);

  // The same elements under a new shape (the element count must match, else
  // an empty tensor). Shares the data where the layout allows, else copies
  // into storage from |allocator|.
  Tensor reshape_1d(int w, Allocator* allocator) const;
  Tensor reshape_2d(int w, int h, Allocator* allocator) const;
  Tensor reshape_3d(int w, int h, int c, Allocator* allocator) const;
  Tensor reshape_4d(int w, int h, int d, int c, Allocator* allocator) const;

  // A deep copy; empty for an empty source or a failed allocation.
  Tensor clone(Allocator* allocator) const;
  // Drops this reference and clears every field but the allocator.
  void release();

  // A header over caller memory of |dims| (1 to 4) dimensions; the runtime
  // never frees it.
  static Tensor create_external(void* data, int dims, int w, int h, int d,
                                int c, size_t elemsize, int elempack);

  // A view of channel |q| (dims one lower, no reference of its own).
  Tensor channel(int q) const;
  // A view of channels [q, q + n) (no reference of its own).
  Tensor channel_range(int q, int n) const;
  // The start of channel |q|.
  template <typename T>
  T* channel_ptr(int q) const {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(data) +
                                cstep * q * elemsize);
  }
  template <typename T>
  T* ptr() const {
    return static_cast<T*>(data);
  }

  size_t total() const { return cstep * c; }
  bool empty() const { return data == nullptr || total() == 0; }
  int elembits() const {
    return elempack ? static_cast<int>(elemsize * 8) / elempack : 0;
  }

  void* data = nullptr;
  int* refcount = nullptr;
  size_t elemsize = 0;
  int elempack = 0;
  Allocator* allocator = nullptr;
  int dims = 0;
  int w = 0;
  int h = 0;
  int d = 0;
  int c = 0;
  size_t cstep = 0;

 private:
  void allocate();
  Tensor reshape(int dims, int w, int h, int d, int c,
                 Allocator* allocator) const;
  void add_ref() const;
};

}  // namespace qvex

#endif  // QVEX_TENSOR_H_
