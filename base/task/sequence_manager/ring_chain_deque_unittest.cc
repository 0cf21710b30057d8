/*
 * Checks a chained-ring deque through its public calls and the ring sizes it reports. Tests push
 * consecutive integers, so a value also tells its place in the queue. They compare the ring list,
 * the size and the high-water mark max_size, and then drain the deque to prove that order
 * survived. Draining comes last because popping frees emptied head rings and so changes what the
 * earlier checks look at. Later tests add resizing, time-limited shrinking, swapping and
 * destruction.
 */
#include "base/task/sequence_manager/ring_chain_deque.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

using ::testing::ElementsAre;

// Move-only, heap-owning elements: a leaked or doubly destroyed element shows
// up under the address sanitizer.
using Deque = RingChainDeque<std::unique_ptr<int>>;

// Pushes first, first + 1 and so on, so a later call that starts where the last one ended
// continues the sequence.
void PushBackRange(Deque* deque, int first, int count) {
  for (int i = first; i < first + count; ++i)
    deque->push_back(std::make_unique<int>(i));
}

// Empties the deque from the front and returns the values in that order. The integer is copied out
// before pop_front, since front() refers to an element that the pop removes.
std::vector<int> PopAll(Deque* deque) {
  std::vector<int> values;
  while (!deque->empty()) {
    values.push_back(*deque->front());
    deque->pop_front();
  }
  return values;
}

// The expected counterpart of PopAll after PushBackRange. A count of 0 gives an empty vector,
// which is what draining an empty deque returns.
std::vector<int> Range(int first, int count) {
  std::vector<int> values;
  for (int i = first; i < first + count; ++i)
    values.push_back(i);
  return values;
}

// The cases sit on both sides of each growth step. Rings of 4, 8, 14 and 23 hold 3, 7, 13 and 22
// elements, so the chain is full at 3, 10, 23 and 45 pushes and one more push links the next ring.
TEST(RingChainDequeTest, PushBackGrowsByLinkingLargerRings) {
  struct Case {
    int pushes;
    std::vector<size_t> rings;
  };
  // A ring of capacity c holds c - 1; the next is c + c/2 + 2.
  const Case kCases[] = {
      {0, {}},
      {1, {4}},
      {3, {4}},
      {4, {4, 8}},
      {10, {4, 8}},
      {11, {4, 8, 14}},
      {23, {4, 8, 14}},
      {24, {4, 8, 14, 23}},
      {45, {4, 8, 14, 23}},
      {46, {4, 8, 14, 23, 36}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pushes);
    Deque deque;
    PushBackRange(&deque, 0, c.pushes);
    EXPECT_EQ(deque.RingCapacitiesForTesting(), c.rings);
    EXPECT_EQ(deque.size(), static_cast<size_t>(c.pushes));
    // Nothing has been popped yet, so the high-water mark must equal the size.
    EXPECT_EQ(deque.max_size(), static_cast<size_t>(c.pushes));
    EXPECT_EQ(PopAll(&deque), Range(0, c.pushes));
  }
}

// The 11 elements lie as 3, 7 and 1 in the three rings. The steps pop 2, 1, 7 and 1 of them, so
// each step stops just before or just after a ring runs empty.
TEST(RingChainDequeTest, PopFrontFreesEmptiedHeadRingOnlyWhenOneFollows) {
  Deque deque;
  PushBackRange(&deque, 0, 11);  // rings 4, 8, 14
  struct Step {
    // Pops made in this step, on top of those of the steps before it.
    int pops;
    std::vector<size_t> rings;
  };
  const Step kSteps[] = {
      {2, {4, 8, 14}},  // head ring still holds one
      {1, {8, 14}},     // head emptied: freed
      {7, {14}},
      {1, {14}},  // the last ring stays, empty, for reuse
  };
  int popped = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(popped);
    for (int i = 0; i < step.pops; ++i) {
      // Stops the test before front() is called on an empty deque, should an element have been
      // lost.
      ASSERT_FALSE(deque.empty());
      EXPECT_EQ(*deque.front(), popped);
      deque.pop_front();
      ++popped;
    }
    EXPECT_EQ(deque.RingCapacitiesForTesting(), step.rings);
  }
  EXPECT_TRUE(deque.empty());
  // The kept ring is reused without growing.
  PushBackRange(&deque, 100, 13);
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(14));
}

// At most two elements are queued at once and a ring of 4 holds three, so 2000 pushes must fit by
// wrapping around the same four slots. A deque that did not reuse popped slots would link a second
// ring early on.
TEST(RingChainDequeTest, SteadyPushPopWrapsInsideOneRing) {
  Deque deque;
  for (int i = 0; i < 1000; ++i) {
    deque.push_back(std::make_unique<int>(i));
    deque.push_back(std::make_unique<int>(i + 10000));
    EXPECT_EQ(*deque.front(), i);
    deque.pop_front();
    EXPECT_EQ(*deque.front(), i + 10000);
    deque.pop_front();
  }
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4));
  EXPECT_EQ(deque.max_size(), 2u);
}

// Growth at the front starts again with a ring of 4 instead of using the formula for the back. The
// new ring takes 0, -1 and -2, and -3 then needs a third one. That leaves 1, 3 and 3 elements, the
// seven that are counted below.
TEST(RingChainDequeTest, PushFrontOnFullHeadLinksSmallRingInFront) {
  Deque deque;
  PushBackRange(&deque, 1, 3);  // ring of 4 is full
  deque.push_front(std::make_unique<int>(0));
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4, 4));
  deque.push_front(std::make_unique<int>(-1));
  deque.push_front(std::make_unique<int>(-2));
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4, 4));
  deque.push_front(std::make_unique<int>(-3));  // the new head is full too
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4, 4, 4));
  EXPECT_EQ(deque.size(), 7u);
  EXPECT_EQ(deque.max_size(), 7u);
  EXPECT_EQ(PopAll(&deque), Range(-3, 7));
}

// Both ends share the first ring: 2, 3 and 1 fill its three usable places in queue order 1, 2, 3.
// The push of 4 therefore has to grow at the back, although the last push before it was at the
// front.
TEST(RingChainDequeTest, PushFrontIntoEmptyDequeAndMixedOrder) {
  Deque deque;
  deque.push_front(std::make_unique<int>(2));
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4));
  deque.push_back(std::make_unique<int>(3));
  deque.push_front(std::make_unique<int>(1));
  deque.push_back(std::make_unique<int>(4));  // tail full: new ring of 8
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4, 8));
  EXPECT_EQ(PopAll(&deque), Range(1, 4));
}

// Pairs of cases differ by one slot around the limit. With 9 pushes max_size is 9 and the target
// 10, so 26 slots leave 16 spare and are kept, while 27 leave 17 and shrink. For chains the
// capacities add up: 4 + 8 + 14 + 23 is 49, which is 18 more than the target of 31.
TEST(RingChainDequeTest, MaybeShrinkQueueTable) {
  struct Case {
    const char* name;
    int pushes;
    // Pops come after the resize and before the check, so max_size still reflects the pushes while
    // the size is already lower.
    int pops;
    size_t set_capacity;  // 0: keep the rings the pushes made
    bool shrinks;
    size_t capacity_after;
    size_t max_size_after;
  };
  // The target is max(max_size + 1, 4); a shrink needs more than 16 spare
  // slots beyond it. max_size is reset to the size on every check.
  const Case kCases[] = {
      {"20 slots for target 4: kept", 3, 0, 20, false, 20, 3},
      {"21 slots for target 4: shrunk", 3, 0, 21, true, 4, 3},
      {"26 slots for target 10: kept", 9, 6, 26, false, 26, 3},
      {"27 slots for target 10: shrunk", 9, 6, 27, true, 10, 3},
      {"chain of 26 slots, max 11: kept", 11, 0, 0, false, 26, 11},
      {"chain of 49 slots, max 30: shrunk", 30, 0, 0, true, 31, 30},
      {"empty single ring of 4: kept", 1, 1, 0, false, 4, 0},
  };
  const TimeTicks now = TimeTicks::FromInternalValue(1000000000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new deque for each case keeps the time limit on shrinking from carrying over, as all cases
    // use the same time.
    Deque deque;
    PushBackRange(&deque, 0, c.pushes);
    if (c.set_capacity)
      deque.SetCapacity(c.set_capacity);
    for (int i = 0; i < c.pops; ++i)
      deque.pop_front();
    deque.MaybeShrinkQueue(now);
    EXPECT_EQ(deque.capacity(), c.capacity_after);
    // A shrink must also merge the chain into one ring. A kept chain may still have several, as
    // the one of 26 slots does.
    if (c.shrinks) {
      EXPECT_EQ(deque.RingCapacitiesForTesting().size(), 1u);
    }
    EXPECT_EQ(deque.max_size(), c.max_size_after);
    // The first c.pops values are gone, so what remains starts at c.pops. With 9 pushes and 6 pops
    // that is 6, 7, 8.
    EXPECT_EQ(PopAll(&deque), Range(c.pops, c.pushes - c.pops));
  }
}

// A burst that has drained is recognized only by the second check, because the first still
// measures against the old peak. Both checks pass the same time, so a check that keeps its rings
// must not start the five-second wait.
TEST(RingChainDequeTest, MaxSizeResetByAKeptCheckLetsTheNextCheckShrink) {
  const TimeTicks now = TimeTicks::FromInternalValue(1000000000);
  Deque deque;
  PushBackRange(&deque, 0, 30);  // rings 4, 8, 14, 23
  // The first three rings hold 3 + 7 + 13 = 23 elements. Popping 28 frees them all and leaves two
  // elements in the ring of 23.
  for (int i = 0; i < 28; ++i)
    deque.pop_front();
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(23));
  EXPECT_EQ(deque.max_size(), 30u);

  deque.MaybeShrinkQueue(now);  // target 31: nothing to free
  EXPECT_EQ(deque.capacity(), 23u);
  EXPECT_EQ(deque.max_size(), 2u);

  deque.MaybeShrinkQueue(now);  // target 4: 19 spare slots
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(4));
  EXPECT_EQ(PopAll(&deque), Range(28, 2));
}

// The wait is measured from the last shrink. The first one happens at start and the second at 5
// seconds, so the check at 9 seconds is too early and the one at 10 is allowed.
TEST(RingChainDequeTest, ShrinksAtMostEveryFiveSeconds) {
  const TimeTicks start = TimeTicks::FromInternalValue(1000000000);
  Deque deque;
  PushBackRange(&deque, 0, 2);
  deque.SetCapacity(40);
  // Two elements give the target 4, so 36 of the 40 slots are spare and this shrink starts the
  // wait.
  deque.MaybeShrinkQueue(start);
  ASSERT_EQ(deque.capacity(), 4u);

  // Oversized again right away.
  PushBackRange(&deque, 2, 1);
  deque.SetCapacity(40);
  ASSERT_EQ(deque.max_size(), 3u);

  struct Step {
    TimeDelta after_start;
    size_t capacity_after;
  };
  // The steps run in order on one deque. The first is one microsecond short of the interval; the
  // last finds the ring already at 4.
  const Step kSteps[] = {
      {TimeDelta::FromMicroseconds(4999999), 40},
      {TimeDelta::FromSeconds(5), 4},
      {TimeDelta::FromSeconds(6), 4},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.after_start.InMicroseconds());
    deque.MaybeShrinkQueue(start + step.after_start);
    EXPECT_EQ(deque.capacity(), step.capacity_after);
  }

  // Inside the interval even the max_size reset is skipped.
  PushBackRange(&deque, 3, 30);
  // Leaves 30, 31 and 32 while max_size stays at 33, so the two checks that follow can tell a
  // skipped reset from one that was made.
  while (deque.size() > 3)
    deque.pop_front();
  size_t max_before = deque.max_size();
  ASSERT_EQ(max_before, 33u);
  deque.MaybeShrinkQueue(start + TimeDelta::FromSeconds(9));
  EXPECT_EQ(deque.max_size(), max_before);
  deque.MaybeShrinkQueue(start + TimeDelta::FromSeconds(10));
  EXPECT_EQ(deque.max_size(), 3u);
  EXPECT_EQ(PopAll(&deque), Range(30, 3));
}

// Covers a deque that has not allocated yet, both with a given time and without one. Neither call
// may create a ring.
TEST(RingChainDequeTest, MaybeShrinkWithoutRingsDoesNothing) {
  Deque deque;
  deque.MaybeShrinkQueue(TimeTicks::FromInternalValue(1));
  deque.MaybeShrinkQueue();
  EXPECT_TRUE(deque.RingCapacitiesForTesting().empty());
  EXPECT_EQ(deque.capacity(), 0u);
}

// Moves elements from rings of 4, 8 and 14 into a single one. The pop and push_front swap the
// first element for an equal one, so the contents are still 0 to 19 when the resize comes.
TEST(RingChainDequeTest, SetCapacityKeepsOrderAcrossRings) {
  Deque deque;
  PushBackRange(&deque, 0, 20);
  deque.pop_front();
  deque.push_front(std::make_unique<int>(0));
  // The smallest capacity that fits: 20 elements plus the slot that stays unused.
  deque.SetCapacity(21);
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(21));
  PushBackRange(&deque, 20, 1);  // 21 slots hold 20: a ring of 33 follows
  EXPECT_THAT(deque.RingCapacitiesForTesting(), ElementsAre(21, 33));
  EXPECT_EQ(PopAll(&deque), Range(0, 21));
}

// The two deques differ in ring count, size and max_size, so a member left out of the swap would
// show in one of the checks.
TEST(RingChainDequeTest, SwapExchangesStorageAndBookkeeping) {
  Deque a;
  Deque b;
  PushBackRange(&a, 0, 5);  // rings 4, 8
  b.push_back(std::make_unique<int>(100));
  a.swap(b);
  EXPECT_THAT(a.RingCapacitiesForTesting(), ElementsAre(4));
  EXPECT_THAT(b.RingCapacitiesForTesting(), ElementsAre(4, 8));
  EXPECT_EQ(a.max_size(), 1u);
  EXPECT_EQ(b.max_size(), 5u);
  EXPECT_EQ(PopAll(&a), std::vector<int>{100});
  EXPECT_EQ(PopAll(&b), Range(0, 5));
}

// The 100 pushes at the back need six rings and the one at the front links another, so the
// destructor has to walk a chain with partly filled rings at its ends.
TEST(RingChainDequeTest, DestructionDestroysEveryElement) {
  // Counts destructions of the elements it is moved into, once each.
  struct Counted {
    explicit Counted(int* destroyed) : destroyed(destroyed) {}
    // Takes the counter pointer away from the source, so destroying a moved-from object, such as
    // the temporary passed to push_back, counts nothing.
    Counted(Counted&& other) noexcept
        : destroyed(std::exchange(other.destroyed, nullptr)) {}
    // Swapping hands the overwritten element's pointer to the source, whose destructor then counts
    // it. It is neither lost nor counted twice.
    Counted& operator=(Counted&& other) noexcept {
      std::swap(destroyed, other.destroyed);
      return *this;
    }
    ~Counted() {
      if (destroyed)
        ++*destroyed;
    }
    int* destroyed;
  };
  int destroyed = 0;
  {
    RingChainDeque<Counted> deque;
    // Enough to span several rings, with elements at both ends.
    for (int i = 0; i < 100; ++i)
      deque.push_back(Counted(&destroyed));
    deque.push_front(Counted(&destroyed));
    // Moving elements into the deque, or between rings, must not count as destruction.
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 101);
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
