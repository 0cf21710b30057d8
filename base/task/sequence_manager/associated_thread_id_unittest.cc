/*
 * Checks that a record starts unbound, matches just the thread that bound it last, and shows its
 * binding to other threads.
 */
#include "base/task/sequence_manager/associated_thread_id.h"

#include <thread>

#include "gtest/gtest.h"

namespace base {
namespace sequence_manager {
namespace internal {
namespace {

TEST(AssociatedThreadIdTest, UnboundUntilBoundThenOnlyItsThread) {
  auto id = MakeRefCounted<AssociatedThreadId>();
  EXPECT_EQ(0u, id->thread_id());
  EXPECT_FALSE(id->IsBoundToCurrentThread());

  PlatformThreadId owner = 0;
  std::thread([&] {
    id->BindToCurrentThread();
    owner = PlatformThread::CurrentId();
    EXPECT_TRUE(id->IsBoundToCurrentThread());
  }).join();
  // The join orders the write to owner before this read; the record still names the finished
  // thread.
  EXPECT_EQ(owner, id->thread_id());
  EXPECT_FALSE(id->IsBoundToCurrentThread());

  id->BindToCurrentThread();
  EXPECT_TRUE(id->IsBoundToCurrentThread());
}

TEST(AssociatedThreadIdTest, BindingIsSeenByOtherThreads) {
  auto id = MakeRefCounted<AssociatedThreadId>();
  std::thread reader([id] {
    // Spins because the reader may start before the bind below; a non-zero id ends the wait.
    while (id->thread_id() == 0) {
    }
    EXPECT_FALSE(id->IsBoundToCurrentThread());
  });
  id->BindToCurrentThread();
  reader.join();
  EXPECT_EQ(PlatformThread::CurrentId(), id->thread_id());
}

}  // namespace
}  // namespace internal
}  // namespace sequence_manager
}  // namespace base
