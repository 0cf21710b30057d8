// Pooled allocation and the growable byte array on top of it. On a thread
// that carries a type tag (threads of the thread manager and base threads),
// requests up to 1 MiB take a block of their size class from the memory pools
// (memory_pool.h); elsewhere, and above 1 MiB, they take a plain heap block.
//
//   nuvela::PooledBlock block = nuvela::PooledAllocate(700);  // a 1024 block
//   memcpy(block.data, bytes, 700);
//   block.free(block.data);                 // back to its pool or the heap
//
//   nuvela::PooledByteArray array;
//   array.Append(header, 12);               // size 12, capacity 12
//   array.Append(body, 100);                // capacity grows to at least 112
//
// Size classes (request → block): ≤512 → 512, ≤1024 → 1024, ≤2048 → 2048,
// ≤4096 → 4096, ≤16384 → 16384, ≤32768 → 32768, ≤65536 → 65536,
// ≤524288 → 524288, ≤1048576 → 1048576. There is no 8192 or 131072 class.
//
// Threading: allocation and release work on the calling thread's caches; a
// block may be released on any thread. A PooledByteArray is a plain value
// owned by one thread at a time.
#ifndef NUVELA_BASE_CORE_POOLED_MEMORY_H_
#define NUVELA_BASE_CORE_POOLED_MEMORY_H_

#include <stddef.h>
#include <stdint.h>

namespace nuvela {

// What PooledAllocate returns: the block and the function that frees it
// (both null for size 0).
struct PooledBlock {
  void* data = nullptr;
  void (*free)(void* data) = nullptr;
};

// The largest request that the pools serve.
inline constexpr size_t kLargestPooledSize = 1048576;

// A block of at least |size| bytes (see the size classes above).
PooledBlock PooledAllocate(size_t size);

// The same allocation with free functions of its own, for the formatting
// buffers of the log entry points.
PooledBlock PooledAllocateForLog(size_t size);

// The block size PooledAllocate takes for |size| on a typed thread; |size|
// itself above kLargestPooledSize, 0 for 0.
size_t PooledSizeClass(size_t size);

// A growable byte array over pooled blocks. Owns its block; move-only.
class PooledByteArray {
 public:
  PooledByteArray() = default;
  PooledByteArray(PooledByteArray&& other) noexcept;
  PooledByteArray& operator=(PooledByteArray&& other) noexcept;
  PooledByteArray(const PooledByteArray&) = delete;
  PooledByteArray& operator=(const PooledByteArray&) = delete;
  ~PooledByteArray();

  // When the capacity is below |needed|: the new capacity is 1.5 times the
  // old one when |growth| is set and that covers |needed|, else |needed|; the
  // bytes in use move to a new block.
  void Grow(uint64_t needed, bool growth);
  // Grow(n, no growth).
  void Reserve(uint64_t n) { Grow(n, false); }
  // Grow(n, growth), then size n; added bytes are uninitialised.
  void Resize(uint64_t n);
  void Append(const void* data, uint64_t length);
  // Size 0, then Append.
  void Assign(const void* data, uint64_t length);

  uint64_t size() const { return size_; }
  uint64_t capacity() const { return capacity_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }

 private:
  void Release();

  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
  uint8_t* data_ = nullptr;
  void (*free_)(void*) = nullptr;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_POOLED_MEMORY_H_
