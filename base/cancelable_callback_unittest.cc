/*
 * Checks that closures handed out by CancelableClosure run the stored closure at most once and go
 * dead after a cancel, a reset or the holder's destruction. The simple cases bind the address of
 * an int and count calls through it. The release cases bind move-only probes whose destructors
 * record when the stored closure lets go of its bound values. The last two cases let the stored
 * closure delete or refill its own holder while it runs.
 */
#include "base/cancelable_callback.h"

#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/callback.h"

namespace base {
namespace {

void Increment(int* count) {
  ++*count;
}

// Counts the destructions of the live (not moved-from) instance.
class CancelableDestructionCounter {
 public:
  explicit CancelableDestructionCounter(int* destroyed)
      : destroyed_(destroyed) {}
  // Binding moves the value into the closure's storage, perhaps more than once. Nulling the source
  // leaves one instance that still counts, so the total does not depend on the number of moves.
  CancelableDestructionCounter(CancelableDestructionCounter&& other) noexcept
      : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  ~CancelableDestructionCounter() {
    if (destroyed_)
      ++*destroyed_;
  }

 private:
  int* destroyed_;
};

TEST(CancelableClosureTest, EmptyHandsOutEmptyCallbacks) {
  CancelableClosure cancelable;
  EXPECT_TRUE(cancelable.callback().is_null());

  // A stored empty closure must look the same as nothing stored.
  cancelable.Reset(OnceClosure());
  EXPECT_TRUE(cancelable.callback().is_null());
}

TEST(CancelableClosureTest, HandedOutCallbackRunsTheStoredOneOnce) {
  int count = 0;
  CancelableClosure cancelable;
  cancelable.Reset(BindOnce(&Increment, &count));

  OnceClosure callback = cancelable.callback();
  EXPECT_FALSE(callback.IsCancelled());
  EXPECT_TRUE(callback.MaybeValid());
  callback.RunOnce();
  EXPECT_EQ(1, count);
  // The stored closure was consumed.
  EXPECT_TRUE(cancelable.callback().is_null());
}

TEST(CancelableClosureTest, FirstHandedOutCallbackToRunDisablesTheOthers) {
  int count = 0;
  CancelableClosure cancelable;
  cancelable.Reset(BindOnce(&Increment, &count));
  OnceClosure first = cancelable.callback();
  OnceClosure second = cancelable.callback();

  first.RunOnce();
  EXPECT_TRUE(second.IsCancelled());
  EXPECT_FALSE(second.MaybeValid());
  // Running a cancelled closure is allowed; the count must stay at 1.
  second.RunOnce();
  EXPECT_EQ(1, count);
}

// Cancel(), Reset() and destruction all turn earlier callbacks into no-ops
// that report themselves cancelled.
TEST(CancelableClosureTest, EarlierCallbacksDieOnCancelResetAndDestruction) {
  enum class Action { kCancel, kReset, kDestroy };
  const struct {
    const char* name;
    Action action;
  } kCases[] = {
      {"Cancel", Action::kCancel},
      {"Reset", Action::kReset},
      {"destruction", Action::kDestroy},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int count = 0;
    int destroyed = 0;
    auto cancelable = std::make_unique<CancelableClosure>();
    // The counter lives inside the stored closure, so |destroyed| reaches 1 when that closure's
    // bound state is released. The temporary has been moved from and adds nothing.
    cancelable->Reset(BindOnce(
        [](int* count, const CancelableDestructionCounter&) { ++*count; },
        &count, CancelableDestructionCounter(&destroyed)));
    OnceClosure earlier = cancelable->callback();

    switch (c.action) {
      case Action::kCancel:
        cancelable->Cancel();
        EXPECT_TRUE(cancelable->callback().is_null());
        break;
      case Action::kReset:
        // The replacement uses the same |count|, so an |earlier| that still reached the holder
        // would run it and show up as 1 below.
        cancelable->Reset(BindOnce(&Increment, &count));
        break;
      case Action::kDestroy:
        cancelable.reset();
        break;
    }
    // Checked before |earlier| runs, so the release is known to come from the action itself.
    EXPECT_EQ(1, destroyed) << "the stored closure is released";
    EXPECT_TRUE(earlier.IsCancelled());
    EXPECT_FALSE(earlier.MaybeValid());
    earlier.RunOnce();  // ASan reports a touch of a destroyed holder
    EXPECT_EQ(0, count);
  }
}

TEST(CancelableClosureTest, CallbackHandedOutAfterResetRunsTheNewClosure) {
  int old_count = 0;
  int new_count = 0;
  CancelableClosure cancelable;
  cancelable.Reset(BindOnce(&Increment, &old_count));
  OnceClosure before = cancelable.callback();
  cancelable.Reset(BindOnce(&Increment, &new_count));
  OnceClosure after = cancelable.callback();

  // |before| points at the holder, not at the old closure. Without the invalidation in Reset() it
  // would run the new closure, which is why new_count is checked before |after| runs.
  before.RunOnce();
  EXPECT_EQ(0, new_count);
  after.RunOnce();
  EXPECT_EQ(0, old_count);
  EXPECT_EQ(1, new_count);
}

// The handed-out callbacks must already be dead when the stored closure's
// bound values are destroyed during the holder's destruction.
class CancelledProbe {
 public:
  CancelledProbe(const OnceClosure* observed, bool* was_cancelled)
      : observed_(observed), was_cancelled_(was_cancelled) {}
  CancelledProbe(CancelledProbe&& other) noexcept
      : observed_(other.observed_),
        was_cancelled_(std::exchange(other.was_cancelled_, nullptr)) {}
  // Runs while the holder is being torn down, so it records whether the weak pointers were already
  // invalid at that moment.
  ~CancelledProbe() {
    if (was_cancelled_)
      *was_cancelled_ = observed_->IsCancelled();
  }

 private:
  const OnceClosure* observed_;
  bool* was_cancelled_;
};

TEST(CancelableClosureTest, DestructionKillsHandedOutCallbacksFirst) {
  // Declared outside the block so that it outlives the holder and the probe can still query it.
  OnceClosure handed_out;
  bool was_cancelled = false;
  {
    CancelableClosure cancelable;
    cancelable.Reset(BindOnce([](const CancelledProbe&) {},
                              CancelledProbe(&handed_out, &was_cancelled)));
    handed_out = cancelable.callback();
  }
  EXPECT_TRUE(was_cancelled);
}

// Holds the closure by value, so deleting an Owner destroys the CancelableClosure too.
struct Owner {
  CancelableClosure cancelable;
};

TEST(CancelableClosureTest, StoredClosureMayDestroyItsHolder) {
  int count = 0;
  auto* owner = new Owner;
  owner->cancelable.Reset(BindOnce(
      [](Owner* owner, int* count) {
        // Forward() is still on the stack here. It has moved the stored closure into a local, so
        // the bound |count| pointer is still valid after the delete.
        delete owner;
        ++*count;
      },
      owner, &count));
  OnceClosure callback = owner->cancelable.callback();
  callback.RunOnce();  // ASan reports a touch of |owner| after the delete
  EXPECT_EQ(1, count);
}

TEST(CancelableClosureTest, StoredClosureMayStoreAReplacement) {
  int count = 0;
  CancelableClosure cancelable;
  cancelable.Reset(BindOnce(
      [](CancelableClosure* cancelable, int* count) {
        ++*count;
        // The running closure has already been moved out of the holder, so this does not release
        // it, and Forward() does not clear the replacement afterwards.
        cancelable->Reset(BindOnce(&Increment, count));
      },
      &cancelable, &count));
  // The first run adds 1 and stores Increment; running |next| adds the second.
  cancelable.callback().RunOnce();
  OnceClosure next = cancelable.callback();
  ASSERT_FALSE(next.is_null());
  next.RunOnce();
  EXPECT_EQ(2, count);
}

}  // namespace
}  // namespace base
