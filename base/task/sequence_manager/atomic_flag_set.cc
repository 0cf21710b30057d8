/*
 * Hands out one-bit handles into groups of 64 callback slots; a sweep swaps each group's word for
 * zero and runs the callbacks whose bits were set. Two lists link the groups: the alloc list owns
 * them through next, while the partially free list points, without owning, at those with a free
 * slot, so AddFlag need not search. A handle keeps raw pointers to its set and group, and
 * releasing a group's last flag destroys the group.
 */
#include "base/task/sequence_manager/atomic_flag_set.h"

#include <utility>

#include "base/logging.h"

namespace base {
namespace sequence_manager {
namespace internal {

#if defined(__LP64__) || defined(_LP64)
// 8 (flags) + 8 (allocated_flags) + 64 * 8 (callbacks) + 4 * 8 (links) = 560 bytes.
static_assert(sizeof(RepeatingClosure) == 8 &&
                  sizeof(std::unique_ptr<int>) == 8,
              "a flag group is meant to be one 560-byte block");
#endif

AtomicFlagSet::AtomicFlag::AtomicFlag() = default;

AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlagSet* outer,
                                      Group* group,
                                      uint64_t flag_bit)
    : outer_(outer), group_(group), flag_bit_(flag_bit) {}

AtomicFlagSet::AtomicFlag::AtomicFlag(AtomicFlag&& other) noexcept
    : outer_(std::exchange(other.outer_, nullptr)),
      group_(std::exchange(other.group_, nullptr)),
      flag_bit_(std::exchange(other.flag_bit_, 0)) {}

AtomicFlagSet::AtomicFlag& AtomicFlagSet::AtomicFlag::operator=(
    AtomicFlag&& other) {
  // Without this check a self-move would release the flag and leave the handle empty.
  if (this != &other) {
    ReleaseAtomicFlag();
    outer_ = std::exchange(other.outer_, nullptr);
    group_ = std::exchange(other.group_, nullptr);
    flag_bit_ = std::exchange(other.flag_bit_, 0);
  }
  return *this;
}

AtomicFlagSet::AtomicFlag::~AtomicFlag() {
  ReleaseAtomicFlag();
}

void AtomicFlagSet::AtomicFlag::SetActive(bool active) {
  DCHECK(group_);
  if (active) {
    // Pairs with the acquire exchange of RunActiveCallbacks, so the callback
    // sees what was written before the flag went up.
    group_->flags.fetch_or(flag_bit_, std::memory_order_release);
  } else {
    group_->flags.fetch_and(~flag_bit_, std::memory_order_relaxed);
  }
}

void AtomicFlagSet::AtomicFlag::ReleaseAtomicFlag() {
  if (!group_)
    return;
  // Lowered before the slot is freed, so the bit does not reach its next user already raised.
  group_->flags.fetch_and(~flag_bit_, std::memory_order_relaxed);
  // Tested while this flag's bit is still allocated: once it is cleared the group no longer looks
  // full and would not be relinked.
  if (group_->IsFull())
    outer_->AddToPartiallyFreeList(group_);

  const int index = Group::IndexOfFirstFlagSet(flag_bit_);
  group_->flag_callbacks[index] = RepeatingClosure();
  group_->allocated_flags &= ~flag_bit_;

  // The partially free list goes first, since leaving the alloc list destroys the group and its
  // links.
  if (group_->IsEmpty()) {
    outer_->RemoveFromPartiallyFreeList(group_);
    outer_->RemoveFromAllocList(group_);
  }
  outer_ = nullptr;
  group_ = nullptr;
  flag_bit_ = 0;
}

AtomicFlagSet::AtomicFlagSet(RefPtr<AssociatedThreadId> associated_thread)
    : associated_thread_(std::move(associated_thread)) {}

AtomicFlagSet::~AtomicFlagSet() {
  DCHECK(!alloc_list_head_) << "an AtomicFlag outlives its AtomicFlagSet";
  // Free iteratively: a long chain of owned next pointers would otherwise
  // recurse once per group.
  while (alloc_list_head_)
    alloc_list_head_ = std::move(alloc_list_head_->next);
}

AtomicFlagSet::AtomicFlag AtomicFlagSet::AddFlag(RepeatingClosure callback) {
  // An empty list means that no group has a free slot, so a new one heads both lists.
  if (!partially_free_list_head_) {
    AddToAllocList(std::make_unique<Group>());
    AddToPartiallyFreeList(alloc_list_head_.get());
  }
  Group* group = partially_free_list_head_;
  const int index = group->FindFirstUnallocatedFlag();
  const uint64_t flag_bit = uint64_t{1} << index;
  group->flag_callbacks[index] = std::move(callback);
  group->allocated_flags |= flag_bit;
  if (group->IsFull())
    RemoveFromPartiallyFreeList(group);
  return AtomicFlag(this, group, flag_bit);
}

void AtomicFlagSet::RunActiveCallbacks() const {
  for (Group* group = alloc_list_head_.get(); group;
       group = group->next.get()) {
    // Taking and clearing the word in one step loses no concurrent raise. A flag that a callback
    // raises in a group further down the list still runs in this sweep.
    uint64_t active = group->flags.exchange(0, std::memory_order_acquire);
    while (active) {
      const int index = __builtin_ctzll(active);
      // Drops the lowest set bit: 0b1010 runs index 1, becomes 0b1000, runs index 3, then ends at
      // 0.
      active &= active - 1;
      group->flag_callbacks[index].Run();
    }
  }
}

AtomicFlagSet::Group::Group() = default;

AtomicFlagSet::Group::~Group() = default;

int AtomicFlagSet::Group::FindFirstUnallocatedFlag() const {
  DCHECK(!IsFull());
  // With allocated_flags 0b1011 the result is 2. A full group would pass 0, for which the builtin
  // is undefined.
  return __builtin_ctzll(~allocated_flags);
}

// static
int AtomicFlagSet::Group::IndexOfFirstFlagSet(uint64_t flag) {
  DCHECK(flag);
  return __builtin_ctzll(flag);
}

void AtomicFlagSet::AddToAllocList(std::unique_ptr<Group> group) {
  if (alloc_list_head_)
    alloc_list_head_->prev = group.get();
  group->next = std::move(alloc_list_head_);
  alloc_list_head_ = std::move(group);
}

void AtomicFlagSet::RemoveFromAllocList(Group* group) {
  if (group->next)
    group->next->prev = group->prev;
  if (group->prev) {
    // Owned by prev->next: this destroys |group|.
    group->prev->next = std::move(group->next);
  } else {
    alloc_list_head_ = std::move(group->next);
  }
}

void AtomicFlagSet::AddToPartiallyFreeList(Group* group) {
  DCHECK(!group->partially_free_list_prev);
  DCHECK(!group->partially_free_list_next);
  DCHECK_NE(partially_free_list_head_, group);
  if (partially_free_list_head_)
    partially_free_list_head_->partially_free_list_prev = group;
  group->partially_free_list_next = partially_free_list_head_;
  partially_free_list_head_ = group;
}

void AtomicFlagSet::RemoveFromPartiallyFreeList(Group* group) {
  if (group->partially_free_list_next) {
    group->partially_free_list_next->partially_free_list_prev =
        group->partially_free_list_prev;
  }
  if (group->partially_free_list_prev) {
    group->partially_free_list_prev->partially_free_list_next =
        group->partially_free_list_next;
  } else {
    DCHECK_EQ(partially_free_list_head_, group);
    partially_free_list_head_ = group->partially_free_list_next;
  }
  // Cleared because a group that fills up and later frees a slot is added again, and
  // AddToPartiallyFreeList expects null links.
  group->partially_free_list_prev = nullptr;
  group->partially_free_list_next = nullptr;
}

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
