// AtomicFlagSet: flags that any thread can raise and the owning thread
// collects in one sweep, running one callback per raised flag.
//
//   AtomicFlagSet flags(associated_thread);
//   AtomicFlagSet::AtomicFlag reload =
//       flags.AddFlag(base::BindRepeating(&Queue::Reload, Unretained(q)));
//   reload.SetActive(true);          // any thread: one atomic OR
//   flags.RunActiveCallbacks();      // owner: runs Reload once
//
// Flags live in groups of 64 sharing one atomic word. A group is allocated
// when every existing group is full and freed when its last flag is
// released. A sweep visits groups newest first and, within a group, flags in
// bit order. A flag raised again while its callback runs is collected by the
// next sweep. Callbacks must not release flags of the set they run from.
//
// Threading: SetActive on any thread; everything else (AddFlag,
// RunActiveCallbacks, releasing flags, destruction) on the owning thread.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base {
namespace sequence_manager {
namespace internal {

class AtomicFlagSet {
 private:
  struct Group;

 public:
  // One flag of the set. An empty handle (default or moved from) does
  // nothing. Releasing or destroying a non-empty handle frees the flag.
  class AtomicFlag {
   public:
    AtomicFlag();
    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;
    AtomicFlag(AtomicFlag&& other) noexcept;
    AtomicFlag& operator=(AtomicFlag&& other);
    ~AtomicFlag();

    // Raises (true) or lowers (false) the flag. Any thread.
    void SetActive(bool active);

    // Frees the flag and empties the handle. Owning thread.
    void ReleaseAtomicFlag();

   private:
    friend class AtomicFlagSet;
    AtomicFlag(AtomicFlagSet* outer, Group* group, uint64_t flag_bit);

    AtomicFlagSet* outer_ = nullptr;
    Group* group_ = nullptr;
    uint64_t flag_bit_ = 0;
  };

  explicit AtomicFlagSet(RefPtr<AssociatedThreadId> associated_thread);
  AtomicFlagSet(const AtomicFlagSet&) = delete;
  AtomicFlagSet& operator=(const AtomicFlagSet&) = delete;
  // Every flag must have been released before.
  ~AtomicFlagSet();

  // Allocates a lowered flag whose sweep runs |callback|.
  AtomicFlag AddFlag(RepeatingClosure callback);

  // Lowers every raised flag and runs its callback.
  void RunActiveCallbacks() const;

 private:
  struct Group {
    static constexpr int kNumFlags = 64;

    Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;
    ~Group();

    bool IsFull() const { return allocated_flags == ~uint64_t{0}; }
    bool IsEmpty() const { return allocated_flags == 0; }

    // Index of the lowest clear bit of allocated_flags; the group is not full.
    int FindFirstUnallocatedFlag() const;

    // Index of the single set bit of |flag|.
    static int IndexOfFirstFlagSet(uint64_t flag);

    // Bit i set: flag i is raised. Written by any thread.
    std::atomic<uint64_t> flags{0};
    // Bit i set: flag i is in use. Owning thread only.
    uint64_t allocated_flags = 0;
    RepeatingClosure flag_callbacks[kNumFlags];
    Group* prev = nullptr;
    std::unique_ptr<Group> next;
    Group* partially_free_list_prev = nullptr;
    Group* partially_free_list_next = nullptr;
  };

  void AddToAllocList(std::unique_ptr<Group> group);
  // Destroys |group|.
  void RemoveFromAllocList(Group* group);
  void AddToPartiallyFreeList(Group* group);
  void RemoveFromPartiallyFreeList(Group* group);

  RefPtr<AssociatedThreadId> associated_thread_;
  std::unique_ptr<Group> alloc_list_head_;
  Group* partially_free_list_head_ = nullptr;
};

}  // namespace internal
}  // namespace sequence_manager
}  // namespace base

#endif  // BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
