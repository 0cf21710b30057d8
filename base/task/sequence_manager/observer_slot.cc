#include "base/task/sequence_manager/observer_slot.h"

#include <sched.h>

namespace base {
namespace sequence_manager {
namespace internal {

namespace {

// Threads take shard indices in turn, so that a few notifying threads land
// on different counters.
std::atomic<uint32_t> g_next_reader_shard{0};

uint32_t CurrentReaderShard() {
  static thread_local uint32_t shard = g_next_reader_shard.fetch_add(1);
  return shard;
}

}  // namespace

ObserverSlotBase::ObserverSlotBase() = default;
ObserverSlotBase::~ObserverSlotBase() = default;

std::atomic<uint32_t>* ObserverSlotBase::Enter() {
  const uint32_t parity = epoch_.load(std::memory_order_seq_cst) & 1;
  std::atomic<uint32_t>* counter =
      &shards_[CurrentReaderShard() % kShards].count[parity];
  // Sequentially consistent with Replace: either this reader's count is
  // seen by Replace's wait, or its read of the pointer sees the new one.
  counter->fetch_add(1, std::memory_order_seq_cst);
  return counter;
}

// static
void ObserverSlotBase::Leave(std::atomic<uint32_t>* counter) {
  counter->fetch_sub(1, std::memory_order_release);
}

void ObserverSlotBase::Replace(void* pointer) {
  pointer_.store(pointer, std::memory_order_seq_cst);
  // A reader that read the old pointer entered before the store above and
  // is counted under the parity it read. Readers that come after a flip
  // count under the other parity, so each wait ends.
  for (int flip = 0; flip < 2; ++flip) {
    const uint32_t old_epoch = epoch_.fetch_add(1, std::memory_order_seq_cst);
    WaitForReaders(old_epoch & 1);
  }
}

void ObserverSlotBase::WaitForReaders(uint32_t parity) const {
  for (;;) {
    uint32_t readers = 0;
    for (const Shard& shard : shards_)
      readers += shard.count[parity].load(std::memory_order_seq_cst);
    if (readers == 0)
      return;
    // A reader is inside a short call; it may have been preempted there.
    sched_yield();
  }
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
