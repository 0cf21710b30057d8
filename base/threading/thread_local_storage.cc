#include "base/threading/thread_local_storage.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "base/logging.h"
#include "base/synchronization/lock_impl.h"

namespace base {

namespace {

constexpr int kSlotCount = ThreadLocalStorage::kThreadLocalStorageSize;

// The key word holds this until the process-wide key is created. A key that
// happens to equal it is replaced, so the marker stays unambiguous.
constexpr pthread_key_t kInvalidKey = 0x7FFFFFFF;
std::atomic<pthread_key_t> g_native_key{kInvalidKey};

// State of a thread's storage, kept in the low bits of the key's value.
enum class VectorState : uintptr_t {
  kUninitialized = 0,  // no vector yet
  kDestroying = 1,     // the vector is a stack copy inside OnThreadExit
  kDestroyed = 2,      // values were destroyed; there is no vector
  kInUse = 3,          // a heap vector is present
};
constexpr uintptr_t kStateMask = 3;

struct VectorEntry {
  void* data;
  uint32_t version;
};
static_assert(alignof(VectorEntry) > kStateMask,
              "the state bits must fit below the vector's alignment");

enum SlotStatus : uint32_t { kSlotFree = 0, kSlotInUse = 1 };

struct SlotMetadata {
  uint32_t status;
  ThreadLocalStorage::TLSDestructorFunc destructor;
  uint32_t version;
};

LockImpl& TableLock() {
  static LockImpl* const lock = new LockImpl;
  return *lock;
}

// Guarded by TableLock().
SlotMetadata g_slot_table[kSlotCount];
int32_t g_last_assigned_slot = 0;

VectorState GetState(void* value, VectorEntry** entries) {
  const uintptr_t bits = reinterpret_cast<uintptr_t>(value);
  if (entries)
    *entries = reinterpret_cast<VectorEntry*>(bits & ~kStateMask);
  return static_cast<VectorState>(bits & kStateMask);
}

void SetKeyValue(pthread_key_t key, VectorEntry* entries, VectorState state) {
  const uintptr_t bits =
      reinterpret_cast<uintptr_t>(entries) | static_cast<uintptr_t>(state);
  PCHECK(pthread_setspecific(key, reinterpret_cast<void*>(bits)) == 0);
}

void OnThreadExit(void* value);

pthread_key_t GetOrCreateKey() {
  pthread_key_t key = g_native_key.load(std::memory_order_acquire);
  if (key != kInvalidKey)
    return key;
  int error = pthread_key_create(&key, &OnThreadExit);
  CHECK_EQ(error, 0) << "pthread_key_create";
  if (key == kInvalidKey) {
    pthread_key_t other;
    error = pthread_key_create(&other, &OnThreadExit);
    CHECK_EQ(error, 0) << "pthread_key_create";
    pthread_key_delete(key);
    key = other;
  }
  pthread_key_t expected = kInvalidKey;
  if (!g_native_key.compare_exchange_strong(expected, key,
                                            std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    // Another thread installed its key first.
    pthread_key_delete(key);
    key = expected;
  }
  return key;
}

// Gives the calling thread its vector. The key points at a stack vector while
// the heap one is allocated, so an allocator that keeps its own per-thread
// values in slots finds storage; whatever it sets is carried over.
VectorEntry* ConstructVector() {
  const pthread_key_t key = GetOrCreateKey();
  DCHECK(GetState(pthread_getspecific(key), nullptr) ==
         VectorState::kUninitialized);
  VectorEntry stack_vector[kSlotCount] = {};
  SetKeyValue(key, stack_vector, VectorState::kInUse);
  auto* heap_vector = new VectorEntry[kSlotCount];
  memcpy(heap_vector, stack_vector, sizeof(stack_vector));
  SetKeyValue(key, heap_vector, VectorState::kInUse);
  return heap_vector;
}

void OnThreadExit(void* value) {
  const pthread_key_t key = g_native_key.load(std::memory_order_acquire);
  VectorEntry* heap_vector = nullptr;
  const VectorState state = GetState(value, &heap_vector);
  if (state == VectorState::kDestroyed) {
    // Called again because the marker left below is non-null.
    PCHECK(pthread_setspecific(key, nullptr) == 0);
    return;
  }
  DCHECK(state == VectorState::kInUse);

  // Destructors may call Get and Set, which then work on the stack copy.
  VectorEntry stack_vector[kSlotCount];
  memcpy(stack_vector, heap_vector, sizeof(stack_vector));
  SetKeyValue(key, stack_vector, VectorState::kDestroying);
  delete[] heap_vector;

  // Destructors may allocate or free slots; work from a snapshot.
  SlotMetadata table[kSlotCount];
  TableLock().Lock();
  memcpy(table, g_slot_table, sizeof(table));
  TableLock().Unlock();

  for (int pass = 0; pass < kSlotCount; ++pass) {
    bool called_destructor = false;
    for (int i = 0; i < kSlotCount; ++i) {
      void* data = stack_vector[i].data;
      if (!data || table[i].status != kSlotInUse ||
          table[i].version != stack_vector[i].version || !table[i].destructor) {
        continue;
      }
      stack_vector[i].data = nullptr;
      table[i].destructor(data);
      called_destructor = true;
    }
    if (!called_destructor)
      break;
  }

  SetKeyValue(key, nullptr, VectorState::kDestroyed);
}

}  // namespace

ThreadLocalStorage::Slot::Slot(TLSDestructorFunc destructor) {
  Initialize(destructor);
}

ThreadLocalStorage::Slot::~Slot() {
  if (initialized())
    Free();
}

void ThreadLocalStorage::Slot::Initialize(TLSDestructorFunc destructor) {
  CHECK(!initialized()) << "slot already allocated";
  const pthread_key_t key = g_native_key.load(std::memory_order_acquire);
  if (key == kInvalidKey || GetState(pthread_getspecific(key), nullptr) ==
                                VectorState::kUninitialized) {
    ConstructVector();
  }

  TableLock().Lock();
  for (int i = 1; i <= kSlotCount; ++i) {
    const int32_t candidate = (g_last_assigned_slot + i) % kSlotCount;
    SlotMetadata& entry = g_slot_table[candidate];
    if (entry.status != kSlotFree)
      continue;
    entry.status = kSlotInUse;
    entry.destructor = destructor;
    g_last_assigned_slot = candidate;
    index_ = candidate;
    version_ = entry.version;
    break;
  }
  TableLock().Unlock();
  CHECK(initialized()) << "all " << kSlotCount
                       << " thread-local storage slots are in use";
}

void ThreadLocalStorage::Slot::Free() {
  CHECK(initialized()) << "slot not allocated";
  TableLock().Lock();
  SlotMetadata& entry = g_slot_table[index_];
  entry.status = kSlotFree;
  entry.destructor = nullptr;
  ++entry.version;
  TableLock().Unlock();
  index_ = kInvalidSlotIndex;
}

void* ThreadLocalStorage::Slot::Get() const {
  DCHECK(initialized());
  const pthread_key_t key = g_native_key.load(std::memory_order_acquire);
  if (key == kInvalidKey || !initialized())
    return nullptr;
  VectorEntry* entries = nullptr;
  const VectorState state = GetState(pthread_getspecific(key), &entries);
  if (state != VectorState::kInUse && state != VectorState::kDestroying)
    return nullptr;
  const VectorEntry& entry = entries[index_];
  return entry.version == version_ ? entry.data : nullptr;
}

bool ThreadLocalStorage::Slot::Set(void* value) {
  DCHECK(initialized());
  if (!initialized())
    return false;
  pthread_key_t key = g_native_key.load(std::memory_order_acquire);
  VectorEntry* entries = nullptr;
  VectorState state = key == kInvalidKey
                          ? VectorState::kUninitialized
                          : GetState(pthread_getspecific(key), &entries);
  if (state == VectorState::kDestroyed)
    return false;
  if (state == VectorState::kUninitialized) {
    if (!value)
      return true;
    entries = ConstructVector();
  }
  entries[index_] = VectorEntry{value, version_};
  return true;
}

}  // namespace base
