// The runtime's memory and log services: the process-wide malloc, free and
// log hooks, the 16-byte aligned heap that serves tensors without an
// allocator, the Allocator interface and the PoolAllocator that recycles
// tensor blocks between inferences, and the version text.
//
//   qvex::PoolAllocator pool;
//   void* p = pool.fast_malloc(1000);  // a new aligned block
//   pool.fast_free(p);                 // kept idle
//   void* q = pool.fast_malloc(10);    // q == p: the idle block is reused
//   pool.fast_free(q);
//
// The hooks are plain process-wide pointers, installed once before any
// network is created. A PoolAllocator may be used from several threads; every
// other service here is free of shared state. Every message of the runtime is
// logged at level 2.
#ifndef QVEX_ALLOCATOR_H_
#define QVEX_ALLOCATOR_H_

#include <stdarg.h>
#include <stddef.h>

namespace qvex {

using MallocHook = void* (*)(size_t size);
using FreeHook = void (*)(void* ptr);
// Receives (level, printf format, argument list).
using LogHook = void (*)(int level, const char* format, va_list args);

// Allocates through the malloc hook (the C library's malloc by default).
void* qvex_malloc(size_t size);
// Frees through the free hook that is installed when the block is released.
void qvex_free(void* ptr);
// Installs a matching malloc and free pair; both must be valid.
void set_memory_hooks(MallocHook malloc_hook, FreeHook free_hook);

// Passes the message to the log hook.
void qvex_log(int level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Installs |hook|; null reinstalls default_log_hook.
void set_log_hook(LogHook hook);
// Writes "[Nuvela qvex][E]: message\n" to standard error ([D] for level 0,
// [I] for 1, [E] for 2, [?] otherwise).
void default_log_hook(int level, const char* format, va_list args);

// The runtime's version text.
const char* qvex_version();

// Returns a 16-byte aligned block of |size| bytes followed by 64 bytes of
// slack, or null; the block comes from qvex_malloc.
void* aligned_malloc(size_t size);
// Frees a block of aligned_malloc; null is ignored.
void aligned_free(void* ptr);

// Where tensor storage comes from. Implementations must be thread-safe when
// tensors they serve are created or released on several threads.
class Allocator {
 public:
  virtual ~Allocator();
  // Returns |size| bytes aligned to 16, or null on failure.
  virtual void* fast_malloc(size_t size) = 0;
  virtual void fast_free(void* ptr) = 0;
};

struct PoolAllocatorPrivate;

// Keeps freed blocks idle and serves later requests from them. The idle list
// and the in-use list each have their own lock; no call holds both.
class PoolAllocator : public Allocator {
 public:
  PoolAllocator();
  PoolAllocator(const PoolAllocator&) = delete;
  PoolAllocator& operator=(const PoolAllocator&) = delete;
  // Frees the idle blocks. Blocks still in use are logged and left allocated:
  // their tensors may still be read by their owners.
  ~PoolAllocator() override;

  // An idle block of bs bytes serves a request of size bytes when
  // bs >= size >= bs * ratio. |ratio| in [0, 1]; others are refused and
  // logged. Default 0: any large-enough block.
  void set_size_compare_ratio(float ratio);
  // On a miss with at least |threshold| idle blocks, one idle block is
  // dropped (default 10).
  void set_size_drop_threshold(size_t threshold);
  // Frees every idle block.
  void clear();

  void* fast_malloc(size_t size) override;
  void fast_free(void* ptr) override;

 private:
  PoolAllocatorPrivate* const d;
};

}  // namespace qvex

#endif  // QVEX_ALLOCATOR_H_
