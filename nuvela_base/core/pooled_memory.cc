/*
 * Serves requests from size-class pools or the heap and builds a growable byte array on the
 * result. Each block comes with the function that frees it, which the holder must keep beside the
 * pointer, as nothing else tells a pooled block from a heap one. The array does this with its data
 * and free pointers, which are replaced together.
 */
#include "nuvela_base/core/pooled_memory.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <utility>

#include "base/logging.h"
#include "base/threading/thread_type_tag.h"
#include "nuvela_base/core/memory_pool.h"

namespace nuvela {

namespace {

// Ascending, and in the same order as the table of free functions in Allocate, since one index
// serves both. The last entry must equal kLargestPooledSize, or the class search could run off the
// end.
constexpr size_t kClasses[] = {512,   1024,  2048,   4096,   16384,
                               32768, 65536, 524288, 1048576};

void FreeHeap(void* data) {
  free(data);
}

// One free function per size class and allocator instance, so that a block
// finds its pool from the function alone.
template <int kInstance, size_t kSize>
void FreePooled(void* data) {
  static MemoryPool* const pool = GetMemoryPool(kSize);
  MemoryPool::Free(pool, data);
}

template <int kInstance>
PooledBlock Allocate(size_t size) {
  using FreeFunction = void (*)(void*);
  static constexpr FreeFunction kFrees[] = {
      &FreePooled<kInstance, 512>,     &FreePooled<kInstance, 1024>,
      &FreePooled<kInstance, 2048>,    &FreePooled<kInstance, 4096>,
      &FreePooled<kInstance, 16384>,   &FreePooled<kInstance, 32768>,
      &FreePooled<kInstance, 65536>,   &FreePooled<kInstance, 524288>,
      &FreePooled<kInstance, 1048576>,
  };
  // Tested before size 0, so a thread without a tag passes even an empty request to malloc.
  if (!base::CurrentThreadHasTypeTag() || size > kLargestPooledSize)
    return {malloc(size), &FreeHeap};
  if (size == 0)
    return {};
  // The pools of the classes, looked up once.
  static MemoryPool* const* const pools = [] {
    auto** found = new MemoryPool*[std::size(kClasses)];
    for (size_t i = 0; i < std::size(kClasses); ++i)
      found[i] = GetMemoryPool(kClasses[i]);
    return found;
  }();
  // Finds the smallest class that fits: for 700, 512 is too small and 1024 is not, so index 1
  // picks both the pool and its free function.
  size_t index = 0;
  while (kClasses[index] < size)
    ++index;
  return {pools[index]->Allocate(), kFrees[index]};
}

}  // namespace

PooledBlock PooledAllocate(size_t size) {
  return Allocate<0>(size);
}

PooledBlock PooledAllocateForLog(size_t size) {
  return Allocate<1>(size);
}

size_t PooledSizeClass(size_t size) {
  if (size == 0 || size > kLargestPooledSize)
    return size;
  for (size_t block : kClasses) {
    if (size <= block)
      return block;
  }
  return size;
}

PooledByteArray::PooledByteArray(PooledByteArray&& other) noexcept
    : size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      free_(std::exchange(other.free_, nullptr)) {}

PooledByteArray& PooledByteArray::operator=(PooledByteArray&& other) noexcept {
  // Without this test a self-move would release the block and then take over null.
  if (this != &other) {
    Release();
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    data_ = std::exchange(other.data_, nullptr);
    free_ = std::exchange(other.free_, nullptr);
  }
  return *this;
}

PooledByteArray::~PooledByteArray() {
  Release();
}

void PooledByteArray::Release() {
  if (data_ && free_)
    free_(data_);
  data_ = nullptr;
  free_ = nullptr;
  size_ = capacity_ = 0;
}

void PooledByteArray::Grow(uint64_t needed, bool growth) {
  if (capacity_ >= needed)
    return;
  const uint64_t grown = capacity_ + capacity_ / 2;
  // From capacity 10, a need of 12 gives 15, while a need of 40 gives 40. The capacity recorded is
  // this figure, not the larger size of the pooled block behind it.
  const uint64_t capacity = growth && needed < grown ? grown : needed;
  PooledBlock block = PooledAllocate(static_cast<size_t>(capacity));
  // Out of memory: nothing sensible can go on writing into this array.
  CHECK(block.data) << "out of memory growing a byte array to " << capacity;
  if (size_ > 0)
    memcpy(block.data, data_, static_cast<size_t>(size_));
  // The old block goes back through its own function, which may differ from the new one's in class
  // or in being a heap block.
  if (data_ && free_)
    free_(data_);
  data_ = static_cast<uint8_t*>(block.data);
  free_ = block.free;
  capacity_ = capacity;
}

void PooledByteArray::Resize(uint64_t n) {
  Grow(n, true);
  size_ = n;
}

void PooledByteArray::Append(const void* data, uint64_t length) {
  // Growth frees the old block before the copy, so |data| must not point into this array.
  Grow(size_ + length, true);
  if (length > 0)
    memcpy(data_ + size_, data, static_cast<size_t>(length));
  size_ += length;
}

void PooledByteArray::Assign(const void* data, uint64_t length) {
  // With the size at 0 first, growth copies no old bytes; a large enough block is reused.
  size_ = 0;
  Append(data, length);
}

}  // namespace nuvela
