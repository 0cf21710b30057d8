/*
 * Checks that a WeakPtr yields its object only while the flag it shares with its factory is valid.
 * The single-threaded tests walk one flag through hand-out, copy, move, conversion, invalidation
 * and the factory's destruction. The last two start several threads at once through
 * RunConcurrently, so that reference counting on a flag and invalidation overlap in time. Their
 * final assertions run after the join, when no other thread touches the factory or the seeds.
 */
#include "base/memory/weak_ptr.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

struct Target {
  int value = 0;
};

struct Base {
  int base_value = 1;
};
struct Derived : Base {
  int derived_value = 2;
};

TEST(WeakPtrTest, EmptyWeakPtrYieldsNull) {
  WeakPtr<Target> empty;
  EXPECT_EQ(nullptr, empty.get());
  EXPECT_FALSE(empty.IsValid());
  EXPECT_FALSE(empty.MaybeValid());
  EXPECT_FALSE(empty);
}

TEST(WeakPtrTest, YieldsTheOwnerWhileTheFlagIsValid) {
  Target target;
  WeakPtrFactory<Target> factory(&target);
  WeakPtr<Target> weak = factory.GetWeakPtr();
  EXPECT_EQ(&target, weak.get());
  EXPECT_TRUE(weak.IsValid());
  EXPECT_TRUE(weak.MaybeValid());
  weak->value = 3;
  EXPECT_EQ(3, (*weak).value);
}

TEST(WeakPtrTest, InvalidateKillsEarlierPointersOnly) {
  Target target;
  WeakPtrFactory<Target> factory(&target);
  WeakPtr<Target> before = factory.GetWeakPtr();
  // The copy shares the flag of |before|, so the single mark set by InvalidateWeakPtrs() must
  // silence both.
  WeakPtr<Target> copy_before = before;

  factory.InvalidateWeakPtrs();
  WeakPtr<Target> after = factory.GetWeakPtr();

  EXPECT_EQ(nullptr, before.get());
  EXPECT_FALSE(before.MaybeValid());
  EXPECT_EQ(nullptr, copy_before.get());
  EXPECT_EQ(&target, after.get());

  // Copies of a dead pointer stay dead.
  WeakPtr<Target> copy_after_death = before;
  EXPECT_EQ(nullptr, copy_after_death.get());
}

TEST(WeakPtrTest, HasWeakPtrsTracksPointersOnTheCurrentFlag) {
  Target target;
  WeakPtrFactory<Target> factory(&target);
  // HasWeakPtrs() asks whether the owner's reference is the only one. The count goes 1 here, 2
  // with |weak|, 3 with |copy|, 2 after reset() and 1 again at the end of the block.
  EXPECT_FALSE(factory.HasWeakPtrs());
  {
    WeakPtr<Target> weak = factory.GetWeakPtr();
    EXPECT_TRUE(factory.HasWeakPtrs());
    WeakPtr<Target> copy = weak;
    weak.reset();
    EXPECT_TRUE(factory.HasWeakPtrs());
  }
  EXPECT_FALSE(factory.HasWeakPtrs());

  WeakPtr<Target> old = factory.GetWeakPtr();
  factory.InvalidateWeakPtrs();
  EXPECT_FALSE(factory.HasWeakPtrs()) << "|old| holds the previous flag";
}

TEST(WeakPtrTest, FlagOutlivesTheFactoryWhileWeakPointersExist) {
  auto target = std::make_unique<Target>();
  auto factory = std::make_unique<WeakPtrFactory<Target>>(target.get());
  WeakPtr<Target> weak = factory->GetWeakPtr();
  // The factory dies before its target, as it does when it is the target's last member. From here
  // on |weak| alone keeps the flag allocated.
  factory.reset();
  target.reset();
  // The flag is still there (ASan reports a use after free otherwise) and
  // says the object is gone.
  EXPECT_EQ(nullptr, weak.get());
  EXPECT_FALSE(weak.MaybeValid());
  // Copying adds a reference to a flag that has no owner any more, which must work just as it does
  // on a live one.
  WeakPtr<Target> copy = weak;
  EXPECT_EQ(nullptr, copy.get());
}

TEST(WeakPtrTest, MoveLeavesTheSourceEmpty) {
  Target target;
  WeakPtrFactory<Target> factory(&target);
  WeakPtr<Target> source = factory.GetWeakPtr();
  WeakPtr<Target> moved = std::move(source);
  // Reading |source| after the move is deliberate. The defaulted move empties flag_ but leaves the
  // raw ptr_ as it was, so it is the missing flag that makes get() return null.
  EXPECT_FALSE(source.IsValid());
  EXPECT_EQ(nullptr, source.get());
  EXPECT_EQ(&target, moved.get());

  WeakPtr<Target> assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved.IsValid());
  EXPECT_EQ(&target, assigned.get());
}

TEST(WeakPtrTest, ConvertsToABaseClassPointer) {
  Derived derived;
  WeakPtrFactory<Derived> factory(&derived);
  // The temporary WeakPtr<Derived> goes through the converting move constructor, which hands over
  // its flag. Invalidating the Derived factory therefore reaches |base| too.
  WeakPtr<Base> base = factory.GetWeakPtr();
  EXPECT_EQ(static_cast<Base*>(&derived), base.get());
  factory.InvalidateWeakPtrs();
  EXPECT_EQ(nullptr, base.get());
}

TEST(WeakPtrDeathTest, DereferencingADeadPointerStopsTheProcess) {
  WeakPtr<Target> weak;
  {
    // Locals are destroyed in reverse order, so the factory invalidates the flag before |target|
    // goes away, and |weak| leaves the block dead but not empty.
    Target target;
    WeakPtrFactory<Target> factory(&target);
    weak = factory.GetWeakPtr();
  }
  EXPECT_DEATH((void)weak->value, "WeakPtr whose object is gone");
}

// Runs |body| on |threads| threads released together.
template <typename Body>
void RunConcurrently(int threads, Body body) {
  std::atomic<bool> start{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // |start| and |body| are captured by reference, which holds because the workers are joined
    // before this function returns. |i| is captured by value, since the loop changes it while
    // earlier workers may not have read it yet.
    workers.emplace_back([&start, &body, i]() {
      // Spinning holds each worker until all are created; otherwise the first could finish before
      // the last one starts and nothing would overlap.
      while (!start.load(std::memory_order_acquire)) {
      }
      body(i);
    });
  }
  start.store(true, std::memory_order_release);
  for (std::thread& worker : workers)
    worker.join();
}

TEST(WeakPtrTest, FlagCountSettlesAfterCopiesOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  Target target;
  WeakPtrFactory<Target> factory(&target);
  std::vector<WeakPtr<Target>> seeds;
  for (int i = 0; i < kThreads; ++i)
    seeds.push_back(factory.GetWeakPtr());

  RunConcurrently(kThreads, [&seeds](int i) {
    for (int j = 0; j < kRounds; ++j) {
      // Each round adds one reference with the copy, passes it on with the move and drops it at
      // the end of the scope, so the four threads make 20000 balanced pairs on one shared flag.
      // Thread i touches only seeds[i], which leaves the flag's count as the contended state.
      WeakPtr<Target> copy = seeds[i];
      WeakPtr<Target> moved = std::move(copy);
      EXPECT_TRUE(moved.MaybeValid());
    }
    seeds[i].reset();
  });
  // With all seeds reset, the count must be back to the owner's single reference. A lost decrement
  // would show up here as true.
  EXPECT_FALSE(factory.HasWeakPtrs());
}

// Every flag that an invalidation replaces while other threads still copy
// pointers to it must be freed exactly once (ASan checks both ways).
TEST(WeakPtrTest, InvalidationWhileOtherThreadsCopyPointers) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  Target target;
  WeakPtrFactory<Target> factory(&target);
  std::vector<WeakPtr<Target>> seeds;
  for (int i = 0; i < kThreads; ++i)
    seeds.push_back(factory.GetWeakPtr());

  RunConcurrently(kThreads + 1, [&](int i) {
    if (i == kThreads) {
      // Only the first round marks the flag that the seeds hold. The other 1999 replace flags that
      // the owner alone references, and each is freed as it is swapped out.
      for (int j = 0; j < kRounds; ++j)
        factory.InvalidateWeakPtrs();
      return;
    }
    // MaybeValid() may give either answer while the invalidating thread runs, so the result is
    // dropped and only the reference counting is exercised.
    for (int j = 0; j < kRounds; ++j) {
      WeakPtr<Target> copy = seeds[i];
      (void)copy.MaybeValid();
    }
  });
  for (const WeakPtr<Target>& seed : seeds)
    EXPECT_FALSE(seed.MaybeValid());
  EXPECT_EQ(&target, factory.GetWeakPtr().get());
}

}  // namespace
}  // namespace base
