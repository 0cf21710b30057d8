/*
 * Exercises both counters directly, then RefPtr with classes that end in different ways: plain
 * deletion, a virtual hook, and a virtual destructor without a hook. The test classes report their
 * destruction through a pointer to a counter in the test, which can still be read once the object
 * is gone. The last test copies and drops references on several threads at once and checks that
 * destruction happens once and sees all earlier writes.
 */
#include "base/memory/ref_counted.h"

#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_ref_count.h"

namespace base {
namespace {

TEST(AtomicRefCountTest, CountsAndReportsTheLastRelease) {
  AtomicRefCount count;
  EXPECT_EQ(0, count.Get());
  // Increment() returns the count from before the call, hence 0 and then 1. Decrement() returns
  // true only when the count reaches 0.
  EXPECT_EQ(0, count.Increment());
  EXPECT_TRUE(count.IsOne());
  EXPECT_EQ(1, count.Increment());
  EXPECT_FALSE(count.IsOne());
  EXPECT_EQ(2, count.Get());
  EXPECT_FALSE(count.Decrement());
  EXPECT_TRUE(count.IsOne());
  EXPECT_TRUE(count.Decrement());
  EXPECT_EQ(0, count.Get());
}

TEST(RefCountTest, CountsAndReportsTheLastRelease) {
  RefCount count;
  count.Increment();
  count.Increment();
  EXPECT_EQ(2, count.Get());
  EXPECT_FALSE(count.Decrement());
  EXPECT_TRUE(count.IsOne());
  EXPECT_TRUE(count.Decrement());
  EXPECT_EQ(0, count.Get());
}

TEST(RefCountDeathTest, OverflowAndUnderflowStopTheProcess) {
  RefCount empty;
  // Each death statement runs in a child process, so the counters in this process keep their
  // values.
  EXPECT_DEATH(empty.Decrement(), "underflow");
  RefCount full(std::numeric_limits<int32_t>::max());
  EXPECT_DEATH(full.Increment(), "overflow");
  // A negative start value is needed to reach the "corrupted" check, which comes before the
  // overflow check.
  RefCount wrapped(-1);
  EXPECT_DEATH(wrapped.Increment(), "corrupted");
}

// A plain class: the last release deletes it.
class Plain : public RefCountedThreadSafe<Plain> {
 public:
  explicit Plain(int* destroyed) : destroyed_(destroyed) {}

 private:
  // The default OnDestruct() in the base deletes a Plain, which needs access to the private
  // destructor.
  friend class RefCountedThreadSafe<Plain>;
  ~Plain() { ++*destroyed_; }

  int* destroyed_;
};

TEST(RefPtrTest, CountsCopiesAndDeletesAtTheLastRelease) {
  int destroyed = 0;
  RefPtr<Plain> first = MakeRefCounted<Plain>(&destroyed);
  EXPECT_TRUE(first->HasOneRef());
  EXPECT_EQ(1, first->GetRefCount());

  RefPtr<Plain> copy = first;
  EXPECT_EQ(2, first->GetRefCount());
  EXPECT_EQ(first, copy);

  // The pointer changes hands and copy becomes null, so the count stays at 2.
  RefPtr<Plain> moved = std::move(copy);
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ(2, first->GetRefCount()) << "moves never touch the count";

  first = nullptr;
  EXPECT_EQ(0, destroyed);
  EXPECT_TRUE(moved->HasOneRef());
  moved.reset();
  EXPECT_EQ(1, destroyed);
  EXPECT_FALSE(moved);
}

TEST(RefPtrTest, AssignmentReleasesTheOldObjectAndSurvivesSelfAssignment) {
  int destroyed_a = 0;
  int destroyed_b = 0;
  RefPtr<Plain> a = MakeRefCounted<Plain>(&destroyed_a);
  RefPtr<Plain> b = MakeRefCounted<Plain>(&destroyed_b);

  const RefPtr<Plain>& alias = a;
  // The by-value parameter raises the count to 2 before the swap, and its destruction brings it
  // back to 1. The object never reaches 0 on the way.
  a = alias;
  EXPECT_EQ(0, destroyed_a);
  EXPECT_TRUE(a->HasOneRef());

  a = b;
  EXPECT_EQ(1, destroyed_a);
  EXPECT_EQ(2, b->GetRefCount());

  // The parameter takes over a's reference and leaves a null. After the swap it drops the
  // reference b held before, so the count goes from 2 to 1.
  b = std::move(a);  // b already held the same object
  EXPECT_EQ(nullptr, a);
  EXPECT_TRUE(b->HasOneRef());
  EXPECT_EQ(0, destroyed_b);

  Plain* raw = b.get();
  RefPtr<Plain> from_raw = raw;  // a raw pointer adds a reference
  EXPECT_EQ(2, raw->GetRefCount());
}

// A task-runner-like class: the last release goes through a virtual hook that
// subclasses may redirect.
class Runner : public RefCountedThreadSafe<Runner> {
 public:
  explicit Runner(int* destroyed) : destroyed_(destroyed) {}
  // Hides the default action of the base class. Release() calls it on a const Runner, and since it
  // is virtual, an override in a subclass is reached.
  virtual void OnDestruct() const { delete this; }

 protected:
  friend class RefCountedThreadSafe<Runner>;
  virtual ~Runner() { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Defers its deletion, as a runner that must die on its own sequence does.
class DeferringRunner : public Runner {
 public:
  DeferringRunner(int* destroyed, const Runner** deferred)
      : Runner(destroyed), deferred_(deferred) {}
  // Only records the object, which stays allocated with a count of 0 until someone deletes it.
  void OnDestruct() const override { *deferred_ = this; }

 private:
  const Runner** deferred_;
};

TEST(RefPtrTest, LastReleaseGoesThroughTheClassHook) {
  int destroyed = 0;
  const Runner* deferred = nullptr;
  // Converts from RefPtr<DeferringRunner> by moving, so the count is still 1 here.
  RefPtr<Runner> runner =
      MakeRefCounted<DeferringRunner>(&destroyed, &deferred);
  RefPtr<Runner> copy = runner;
  runner.reset();
  EXPECT_EQ(nullptr, deferred);
  copy.reset();
  EXPECT_EQ(0, destroyed);
  ASSERT_NE(nullptr, deferred);
  // The qualified name bypasses virtual dispatch; a plain call would run the override again and
  // merely store the pointer.
  deferred->Runner::OnDestruct();  // the default action: delete
  EXPECT_EQ(1, destroyed);

  RefPtr<Runner> plain_runner = MakeRefCounted<Runner>(&destroyed);
  plain_runner.reset();
  // The total is 2 because the deferred runner already added 1 to the same counter.
  EXPECT_EQ(2, destroyed);
}

// A task-queue-like hierarchy without a hook: the virtual destructor runs.
class Queue : public RefCountedThreadSafe<Queue> {
 public:
  // The default action deletes through a const Queue pointer, so the destructor must be virtual
  // for ~NamedQueue() to run.
  virtual ~Queue() = default;
};

class NamedQueue : public Queue {
 public:
  explicit NamedQueue(int* destroyed) : destroyed_(destroyed) {}
  ~NamedQueue() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(RefPtrTest, LastReleaseWithoutHookRunsTheVirtualDestructor) {
  int destroyed = 0;
  RefPtr<NamedQueue> named = MakeRefCounted<NamedQueue>(&destroyed);
  RefPtr<Queue> queue = named;  // converts from the derived pointer
  EXPECT_EQ(2, queue->GetRefCount());
  // Moving to the base type adds no reference: queue and moved_base hold the two that exist, and
  // the second reset deletes the object.
  RefPtr<Queue> moved_base = std::move(named);
  EXPECT_EQ(nullptr, named);
  queue.reset();
  moved_base.reset();
  EXPECT_EQ(1, destroyed);
}

// Each thread writes its own slot before dropping its references; the thread
// that drops the last one must see every write (acquire-release decrement).
class Tally : public RefCountedThreadSafe<Tally> {
 public:
  Tally(int threads, int* total, int* destroyed)
      : slots_(threads, 0), total_(total), destroyed_(destroyed) {}
  // Needs no lock as long as each thread uses its own slot, since the vector never changes size
  // after construction.
  void Set(int slot, int value) { slots_[slot] = value; }

 private:
  friend class RefCountedThreadSafe<Tally>;
  // Runs on whichever thread drops the last reference, and reads the slots and updates the totals
  // without a lock.
  ~Tally() {
    for (int value : slots_)
      *total_ += value;
    ++*destroyed_;
  }

  std::vector<int> slots_;
  int* total_;
  int* destroyed_;
};

TEST(RefPtrTest, ConcurrentCopiesAndReleasesDestroyExactlyOnce) {
  constexpr int kThreads = 6;
  constexpr int kCopies = 5000;
  int total = 0;
  int destroyed = 0;
  std::vector<std::thread> threads;
  {
    RefPtr<Tally> tally = MakeRefCounted<Tally>(kThreads, &total, &destroyed);
    for (int i = 0; i < kThreads; ++i) {
      // Capturing by value gives each thread its own reference; mutable is needed because reset()
      // changes the captured pointer.
      threads.emplace_back([tally, i]() mutable {
        for (int j = 0; j < kCopies; ++j) {
          RefPtr<Tally> copy = tally;
          RefPtr<Tally> moved = std::move(copy);
        }
        // The write must come before reset(), as the object may be gone once this thread's
        // reference is dropped.
        tally->Set(i, i + 1);
        tally.reset();
      });
    }
  }
  // Joining first makes it valid to read the plain integers that the destructor wrote on another
  // thread.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(1, destroyed);
  // The slots hold 1 to 6, so the sum is 6 * 7 / 2 = 21; a lost write would make it smaller.
  EXPECT_EQ(kThreads * (kThreads + 1) / 2, total);
}

}  // namespace
}  // namespace base
