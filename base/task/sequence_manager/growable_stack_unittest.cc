#include "base/task/sequence_manager/growable_stack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

using Stack = GrowableStack<std::unique_ptr<int>>;

TEST(GrowableStackTest, GrowthTable) {
  // Full: max(size + 1, capacity + capacity / 4, 3).
  const size_t kCapacityAfterPush[] = {3, 3, 3, 4, 5, 6, 7, 8, 10, 10, 12};
  Stack stack;
  EXPECT_EQ(stack.capacity(), 0u);
  for (size_t i = 0; i < std::size(kCapacityAfterPush); ++i) {
    SCOPED_TRACE(i);
    stack.push_back(std::make_unique<int>(static_cast<int>(i)));
    EXPECT_EQ(stack.capacity(), kCapacityAfterPush[i]);
    EXPECT_EQ(stack.size(), i + 1);
  }
}

TEST(GrowableStackTest, ShrinkTable) {
  // After a removal: capacity > 3 and at least half empty shrinks to
  // max(3, size + size / 4).
  struct Case {
    size_t pushes;
    size_t pops;
    size_t capacity_after;
  };
  const Case kCases[] = {
      {11, 1, 12},  // size 10 of 12
      {11, 4, 12},  // size 7 of 12: less than half empty
      {11, 5, 7},   // size 6 of 12: exactly half empty, shrinks to 6 + 1
      {11, 6, 7},   // size 5 of 7
      {4, 1, 4},    // size 3 of 4: a quarter empty
      {4, 2, 3},    // size 2 of 4: half empty
      {3, 3, 3},    // never below 3
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.pushes << " pushes, " << c.pops << " pops");
    Stack stack;
    for (size_t i = 0; i < c.pushes; ++i)
      stack.push_back(std::make_unique<int>(static_cast<int>(i)));
    for (size_t i = 0; i < c.pops; ++i) {
      EXPECT_EQ(*stack.back(), static_cast<int>(c.pushes - 1 - i));
      stack.pop_back();
    }
    EXPECT_EQ(stack.capacity(), c.capacity_after);
    // The survivors are intact and in order.
    for (size_t i = c.pushes - c.pops; i > 0; --i) {
      EXPECT_EQ(*stack.back(), static_cast<int>(i - 1));
      stack.pop_back();
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
