#include "base/task/sequence_manager/atomic_flag_set.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "gtest/gtest.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

class AtomicFlagSetTest : public testing::Test {
 protected:
  AtomicFlagSetTest() : thread_(MakeRefCounted<AssociatedThreadId>()) {
    thread_->BindToCurrentThread();
  }

  // A flag whose callback appends |id| to |ran_|.
  AtomicFlagSet::AtomicFlag AddRecordingFlag(int id) {
    return flags_.AddFlag(BindRepeating(
        [](std::vector<int>* ran, int id) { ran->push_back(id); }, &ran_, id));
  }

  // Flags (and |ran_|) must outlive nothing but the set: declared after it.
  RefPtr<AssociatedThreadId> thread_;
  AtomicFlagSet flags_{thread_};
  std::vector<int> ran_;
};

TEST_F(AtomicFlagSetTest, SweepRunsRaisedFlagsOnceAndLowersThem) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 4; ++i)
    handles.push_back(AddRecordingFlag(i));
  handles[2].SetActive(true);
  handles[2].SetActive(true);  // twice before a sweep: runs once
  handles[0].SetActive(true);
  handles[3].SetActive(true);
  handles[3].SetActive(false);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(std::vector<int>({0, 2}), ran_);
  ran_.clear();
  flags_.RunActiveCallbacks();
  EXPECT_TRUE(ran_.empty());
}

TEST_F(AtomicFlagSetTest, GroupsRunNewestFirstFlagsInBitOrder) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 130; ++i)  // groups: 0-63, 64-127, 128-129
    handles.push_back(AddRecordingFlag(i));
  for (int i : {1, 127, 5, 129, 64, 0, 128})
    handles[i].SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(std::vector<int>({128, 129, 64, 127, 0, 1, 5}), ran_);
}

TEST_F(AtomicFlagSetTest, FlagRaisedByItsCallbackRunsInNextSweep) {
  int runs = 0;
  AtomicFlagSet::AtomicFlag flag;
  flag = flags_.AddFlag(BindRepeating(
      [](int* runs, AtomicFlagSet::AtomicFlag* flag) {
        ++*runs;
        flag->SetActive(true);
      },
      &runs, &flag));
  flag.SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(1, runs);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(2, runs);
}

TEST_F(AtomicFlagSetTest, SixtyFifthFlagAllocatesGroupAndEmptyGroupIsFreed) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 65; ++i)
    handles.push_back(AddRecordingFlag(i));
  // Free the whole first group; its slots must not be reused by stale
  // handles, and new flags come from the surviving group's free bits.
  for (int i = 0; i < 64; ++i)
    handles[i].ReleaseAtomicFlag();
  handles[64].SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(std::vector<int>({64}), ran_);

  // 63 more fill the second group (bit 0 is flag 64); the next one needs a
  // new group, which then runs first.
  ran_.clear();
  std::vector<AtomicFlagSet::AtomicFlag> more;
  for (int i = 0; i < 64; ++i)
    more.push_back(AddRecordingFlag(100 + i));
  more[62].SetActive(true);  // last bit of the second group
  more[63].SetActive(true);  // first bit of the third group
  handles[64].SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(std::vector<int>({163, 64, 162}), ran_);
}

TEST_F(AtomicFlagSetTest, ReleasedSlotIsReusedLowestFirst) {
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < 64; ++i)
    handles.push_back(AddRecordingFlag(i));
  handles[40].ReleaseAtomicFlag();
  handles[7].ReleaseAtomicFlag();
  // The full group went back to the partially free list: no new group.
  AtomicFlagSet::AtomicFlag a = AddRecordingFlag(1007);
  AtomicFlagSet::AtomicFlag b = AddRecordingFlag(1040);
  handles[8].SetActive(true);
  a.SetActive(true);
  b.SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(std::vector<int>({1007, 8, 1040}), ran_);
}

TEST_F(AtomicFlagSetTest, ReleasingLowersAndEmptiesTheHandle) {
  AtomicFlagSet::AtomicFlag keep = AddRecordingFlag(0);
  AtomicFlagSet::AtomicFlag flag = AddRecordingFlag(1);
  flag.SetActive(true);
  flag.ReleaseAtomicFlag();
  flag.ReleaseAtomicFlag();  // empty handle: nothing
  AtomicFlagSet::AtomicFlag reused = AddRecordingFlag(2);  // same bit
  flags_.RunActiveCallbacks();
  EXPECT_TRUE(ran_.empty());

  AtomicFlagSet::AtomicFlag moved(std::move(reused));
  moved.SetActive(true);
  flags_.RunActiveCallbacks();
  EXPECT_EQ(std::vector<int>({2}), ran_);
}

TEST_F(AtomicFlagSetTest, RaisedFromOtherThreadsAreAllCollected) {
  constexpr int kThreads = 4;
  constexpr int kFlagsPerThread = 40;
  std::atomic<int> runs{0};
  std::vector<AtomicFlagSet::AtomicFlag> handles;
  for (int i = 0; i < kThreads * kFlagsPerThread; ++i) {
    handles.push_back(flags_.AddFlag(
        BindRepeating([](std::atomic<int>* runs) { ++*runs; }, &runs)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&handles, t] {
      for (int i = 0; i < kFlagsPerThread; ++i)
        handles[t * kFlagsPerThread + i].SetActive(true);
    });
  }
  int total = 0;
  while (total < kThreads * kFlagsPerThread) {
    flags_.RunActiveCallbacks();
    total = runs.load();
  }
  for (auto& thread : threads)
    thread.join();
  flags_.RunActiveCallbacks();
  EXPECT_EQ(kThreads * kFlagsPerThread, runs.load());
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
