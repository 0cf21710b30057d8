/*
 * Checks the callback handles through the public binding calls: argument passing, shared
 * ownership, weak receivers, use from several threads and the fatal exits. Ownership is observed
 * from outside the state: a bound DestructionCounter, Counted or ThreadRecorder writes through a
 * pointer to a test's local when it dies, so those locals must outlive the callbacks. Tests that
 * destroy or refill a handle during its own run pin down the order in which RunOnce and Run empty,
 * hold and release the state. The death tests at the end match part of the logged message.
 */
#include "base/callback.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/bind.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"

namespace base {
namespace {

// Breaks the build if a handle gains a data member or a virtual function.
static_assert(sizeof(OnceClosure) == sizeof(void*), "one pointer wide");
static_assert(sizeof(RepeatingCallback<int(int, int)>) == sizeof(void*),
              "one pointer wide");

// Counts its own destructions into a shared counter.
class DestructionCounter {
 public:
  explicit DestructionCounter(int* destroyed) : destroyed_(destroyed) {}
  // Nulls the source, so a temporary moved into a callback state is not counted when it dies; only
  // the instance that ends up holding the pointer is.
  DestructionCounter(DestructionCounter&& other) noexcept
      : destroyed_(std::exchange(other.destroyed_, nullptr)) {}
  // A copy reports to the same counter, so an original and its copy add two in total.
  DestructionCounter(const DestructionCounter& other)
      : destroyed_(other.destroyed_) {}
  ~DestructionCounter() {
    if (destroyed_)
      ++*destroyed_;
  }

 private:
  int* destroyed_;
};

int Add(int a, int b) {
  return a + b;
}

void Append(std::string* out, const std::string& text) {
  out->append(text);
}

// Taking the counter by const reference means a run creates no further instance, so a count can
// come only from the state being destroyed.
void Nothing(const DestructionCounter&) {}

TEST(CallbackTest, BindOnceRunsWithBoundThenRunArguments) {
  OnceCallback<int(int)> add = BindOnce(&Add, 2);
  ASSERT_FALSE(add.is_null());
  EXPECT_EQ(5, add.RunOnce(3));
  EXPECT_TRUE(add.is_null());

  // Binding both parameters leaves none to pass, so the type becomes int(); binding none, as
  // below, keeps int(int, int).
  OnceCallback<int()> fully_bound = BindOnce(&Add, 40, 2);
  EXPECT_EQ(42, fully_bound.RunOnce());

  OnceCallback<int(int, int)> unbound = BindOnce(&Add);
  EXPECT_EQ(7, unbound.RunOnce(3, 4));
}

TEST(CallbackTest, DefaultCallbackIsEmpty) {
  OnceClosure once;
  RepeatingClosure repeating;
  EXPECT_TRUE(once.is_null());
  EXPECT_FALSE(once);
  EXPECT_TRUE(repeating.is_null());
}

// The handle must be empty before the bound function starts: the function may
// destroy whatever holds the handle, or store a new callback in it.
struct Holder {
  OnceClosure closure;
};

void DeleteHolder(Holder* holder) {
  delete holder;
}

void RefillHolder(Holder* holder, int* ran) {
  ++*ran;
  // The handle is already empty here, so this assignment releases nothing. The state now running
  // is held by RunOnce's own local guard and is released after this function returns.
  holder->closure = BindOnce(&RefillHolder, holder, ran);
}

TEST(CallbackTest, RunOnceEmptiesHandleBeforeTheCall) {
  Holder* doomed = new Holder;
  // The closure lives inside the object it deletes. The deletion destroys a handle that is already
  // empty, so the state is released once, by the guard in RunOnce.
  doomed->closure = BindOnce(&DeleteHolder, doomed);
  doomed->closure.RunOnce();  // ASan reports any touch of |doomed| after this.

  Holder holder;
  int ran = 0;
  holder.closure = BindOnce(&RefillHolder, &holder, &ran);
  holder.closure.RunOnce();
  EXPECT_EQ(1, ran);
  // The callback stored during the run survives the end of RunOnce.
  ASSERT_FALSE(holder.closure.is_null());
  // Runs the callback stored by the first run, which refills the handle again; the third state is
  // released by the destructor of |holder| without running.
  holder.closure.RunOnce();
  EXPECT_EQ(2, ran);
}

TEST(CallbackTest, RepeatingCopiesShareOneState) {
  int destroyed = 0;
  std::string out;
  RepeatingCallback<void(const std::string&)> first;
  {
    DestructionCounter counter(&destroyed);
    // |counter| is an lvalue, so the state receives a copy and two live counters exist until the
    // scope ends.
    first = BindRepeating([](const DestructionCounter&, std::string* out,
                             const std::string& text) { out->append(text); },
                          counter, &out);
  }
  ASSERT_EQ(1, destroyed);  // the local counter only
  RepeatingCallback<void(const std::string&)> copy = first;
  first.Run("a");
  copy.Run("b");
  EXPECT_EQ("ab", out);

  first.Reset();
  EXPECT_TRUE(first.is_null());
  EXPECT_EQ(1, destroyed) << "the copy still holds the state";
  copy.Run("c");
  EXPECT_EQ("abc", out);
  copy.Reset();
  // One for the local counter and one for the copy in the state, which died with the last handle.
  EXPECT_EQ(2, destroyed);
}

TEST(CallbackTest, MoveLeavesSourceEmptyAndMoveAssignReleasesOldState) {
  int old_destroyed = 0;
  int new_destroyed = 0;
  OnceClosure target = BindOnce(&Nothing, DestructionCounter(&old_destroyed));
  OnceClosure source = BindOnce(&Nothing, DestructionCounter(&new_destroyed));

  // The old state's only reference is dropped by the assignment itself, so its counter reads 1
  // before |target| is run or destroyed.
  target = std::move(source);
  EXPECT_TRUE(source.is_null());
  EXPECT_EQ(1, old_destroyed);
  EXPECT_EQ(0, new_destroyed);

  OnceClosure moved(std::move(target));
  EXPECT_TRUE(target.is_null());
  EXPECT_EQ(0, new_destroyed);
  // The state is released when the run ends, not when |moved| leaves scope.
  moved.RunOnce();
  EXPECT_EQ(1, new_destroyed);
}

TEST(CallbackTest, CopyAssignTakesNewStateAndReleasesOld) {
  int old_destroyed = 0;
  int new_destroyed = 0;
  RepeatingClosure target =
      BindRepeating(&Nothing, DestructionCounter(&old_destroyed));
  RepeatingClosure source =
      BindRepeating(&Nothing, DestructionCounter(&new_destroyed));

  // Both handles now hold the new state, giving it a count of two, while the old state loses its
  // only reference.
  target = source;
  EXPECT_EQ(1, old_destroyed);
  EXPECT_FALSE(source.is_null());

  const RepeatingClosure& alias = target;
  // The assignment adds a reference before dropping one, so the count goes from 2 to 3 and back to
  // 2. In the opposite order, a sole handle would destroy its state before taking it again.
  target = alias;  // self-assignment keeps the state
  target.Run();
  source.Reset();
  EXPECT_EQ(0, new_destroyed);
  target.Reset();
  EXPECT_EQ(1, new_destroyed);
}

TEST(CallbackTest, RepeatingConvertsToOnce) {
  std::string out;
  RepeatingClosure repeating = BindRepeating(&Append, &out, "x");

  // The conversion takes a repeating handle by value: the copy adds a reference, which then moves
  // into the once handle. The state keeps its repeating invoker, so even RunOnce passes the bound
  // text as a const lvalue.
  OnceClosure copied = repeating;  // shares the state
  copied.RunOnce();
  repeating.Run();  // the bound text was not consumed by the once run
  EXPECT_EQ("xx", out);

  // Moving hands over the existing reference, so |repeating| ends up empty and the count does not
  // change.
  OnceClosure moved = std::move(repeating);
  EXPECT_TRUE(repeating.is_null());
  moved.RunOnce();
  EXPECT_EQ("xxx", out);
}

// The by-value unique_ptr can only be initialised from an rvalue. BindOnce supplies one;
// BindRepeating would be rejected at compile time because it passes a const lvalue.
int TakeOwnership(std::unique_ptr<int> value, int add) {
  return *value + add;
}

TEST(CallbackTest, OnceMovesBoundMoveOnlyValueIntoTheCall) {
  OnceCallback<int(int)> callback =
      BindOnce(&TakeOwnership, std::make_unique<int>(40));
  EXPECT_EQ(42, callback.RunOnce(2));

  // Moved, not copied: a copy would leave a second live counter behind in the
  // state and count two destructions.
  int destroyed = 0;
  // The counter moves from the temporary into the state and from there into the parameter. Each
  // move nulls its source, so only the parameter's destructor counts.
  OnceClosure consume =
      BindOnce([](DestructionCounter counter) { (void)counter; },
               DestructionCounter(&destroyed));
  consume.RunOnce();
  EXPECT_EQ(1, destroyed);

  // A callback is a move-only bound value like any other.
  int inner_runs = 0;
  // The inner callback must arrive as an rvalue, since OnceClosure cannot be copied. The lambda
  // then owns it and may consume it.
  OnceClosure outer =
      BindOnce([](OnceClosure inner) { inner.RunOnce(); },
               BindOnce([](int* runs) { ++*runs; }, &inner_runs));
  outer.RunOnce();
  EXPECT_EQ(1, inner_runs);
}

std::string Echo(std::string text) {
  // Changes only the parameter, which is built anew for each run; otherwise a second run would
  // return "hi!!".
  text += "!";
  return text;
}

TEST(CallbackTest, RepeatingPassesBoundValuesWithoutConsumingThem) {
  RepeatingCallback<std::string()> echo = BindRepeating(&Echo, "hi");
  EXPECT_EQ("hi!", echo.Run());
  EXPECT_EQ("hi!", echo.Run());

  // A move-only value can be bound to a repeating callback as long as the function takes it by
  // const reference.
  RepeatingCallback<int()> read =
      BindRepeating([](const std::unique_ptr<int>& value) { return *value; },
                    std::make_unique<int>(7));
  EXPECT_EQ(7, read.Run());
  EXPECT_EQ(7, read.Run());
}

TEST(CallbackTest, RunArgumentsAreForwarded) {
  // With int& as the run parameter type, the reference passes through each layer unchanged, so
  // both runs increment the caller's own variable, from 1 to 3.
  RepeatingCallback<void(int&)> increment =
      BindRepeating([](int& value) { ++value; });
  int value = 1;
  increment.Run(value);
  increment.Run(value);
  EXPECT_EQ(3, value);

  // The run argument is taken by value and forwarded as an rvalue, which lets a move-only value
  // reach the function: 4 + 5 is 9.
  OnceCallback<int(std::unique_ptr<int>, int)> take = BindOnce(&TakeOwnership);
  EXPECT_EQ(9, take.RunOnce(std::make_unique<int>(4), 5));
}

class Animal {
 public:
  virtual ~Animal() = default;
  virtual std::string Speak(const std::string& suffix) const {
    return "..." + suffix;
  }
  // Adds the running count rather than 1, so the total shows that both the receiver and the bound
  // pointer carry over between runs.
  void Count(int* calls) { *calls += ++count_; }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

class Dog : public Animal {
 public:
  std::string Speak(const std::string& suffix) const override {
    return "woof" + suffix;
  }
};

TEST(CallbackTest, MethodOnUnretainedReceiverHonoursVirtualDispatch) {
  Dog dog;
  Animal* animal = &dog;
  // The bound method pointer names the base class, yet the call goes through the virtual table, so
  // the result is "woof!" and not "...!".
  RepeatingCallback<std::string(const std::string&)> speak =
      BindRepeating(&Animal::Speak, Unretained(animal));
  EXPECT_EQ("woof!", speak.Run("!"));

  int calls = 0;
  // The receiver is bound as a Dog pointer although the method belongs to Animal; std::invoke
  // accepts a pointer to a derived class.
  RepeatingClosure count =
      BindRepeating(&Animal::Count, Unretained(&dog), &calls);
  count.Run();
  count.Run();
  EXPECT_EQ(2, dog.count());
  EXPECT_EQ(3, calls);  // 1 + 2
}

class Receiver {
 public:
  void Record(int value) { values_.push_back(value); }
  const std::vector<int>& values() const { return values_; }
  WeakPtr<Receiver> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  // Cuts off the weak pointers while the object stays alive, so a test can still read values() and
  // see that a skipped run recorded nothing.
  void InvalidateWeakPtrs() { weak_factory_.InvalidateWeakPtrs(); }

 private:
  std::vector<int> values_;
  // Declared last and therefore destroyed first, so weak pointers are dead before |values_| goes
  // away.
  WeakPtrFactory<Receiver> weak_factory_{this};
};

TEST(CallbackTest, MethodOnWeakReceiverRunsOnlyWhileReceiverIsAlive) {
  Receiver receiver;
  RepeatingCallback<void(int)> record =
      BindRepeating(&Receiver::Record, receiver.GetWeakPtr());
  OnceClosure record_once =
      BindOnce(&Receiver::Record, receiver.GetWeakPtr(), 7);

  EXPECT_FALSE(record.IsCancelled());
  EXPECT_TRUE(record.MaybeValid());
  record.Run(1);
  EXPECT_EQ(std::vector<int>({1}), receiver.values());

  receiver.InvalidateWeakPtrs();
  EXPECT_TRUE(record.IsCancelled());
  EXPECT_FALSE(record.MaybeValid());
  EXPECT_TRUE(record_once.IsCancelled());
  // The invoker finds a null receiver and returns before calling Record, so 2 is not stored, nor
  // is the 7 bound to |record_once|.
  record.Run(2);
  record_once.RunOnce();
  EXPECT_EQ(std::vector<int>({1}), receiver.values());

  // Weak pointers taken after the invalidation are live again.
  BindOnce(&Receiver::Record, receiver.GetWeakPtr(), 3).RunOnce();
  EXPECT_EQ(std::vector<int>({1, 3}), receiver.values());
}

TEST(CallbackTest, MethodOnWeakReceiverIsCancelledAfterOwnerIsDestroyed) {
  auto receiver = std::make_unique<Receiver>();
  OnceCallback<void(int)> record =
      BindOnce(&Receiver::Record, receiver->GetWeakPtr());
  // Both queries below read only the weak pointer held in the state, so asking them after the
  // receiver is freed is valid.
  receiver.reset();
  EXPECT_TRUE(record.IsCancelled());
  EXPECT_FALSE(record.MaybeValid());
  record.RunOnce(1);  // does nothing; ASan reports a touch of the receiver

  // An empty weak pointer is a receiver that is already gone.
  OnceCallback<void(int)> unbound =
      BindOnce(&Receiver::Record, WeakPtr<Receiver>());
  EXPECT_TRUE(unbound.IsCancelled());
  EXPECT_FALSE(unbound.MaybeValid());
}

void DoNothing() {}

TEST(CallbackTest, CallbacksWithoutWeakReceiverAreNeverCancelled) {
  Dog dog;
  Receiver receiver;
  // Each closure gets the default query. In the last case the weak pointer is already empty, but
  // it is bound to a lambda, not as a method's receiver, so it does not make the callback
  // cancellable.
  struct Case {
    const char* name;
    RepeatingClosure closure;
  } cases[] = {
      {"function", BindRepeating(&DoNothing)},
      {"unretained method",
       BindRepeating(&Receiver::Record, Unretained(&receiver), 1)},
      {"lambda", BindRepeating([] {})},
      {"weak pointer as a plain argument",
       BindRepeating([](WeakPtr<Receiver>) {}, WeakPtr<Receiver>())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.closure.IsCancelled());
    EXPECT_TRUE(c.closure.MaybeValid());
  }
}

class Counted : public RefCountedThreadSafe<Counted> {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  int Value() const { return 11; }

 private:
  friend class RefCountedThreadSafe<Counted>;
  // Private, with the ref-counting base as a friend, so a test cannot delete the object directly
  // and the count decides when it dies.
  ~Counted() { ++*destroyed_; }

  int* destroyed_;
};

TEST(CallbackTest, MethodOnRefPtrReceiverKeepsReceiverAlive) {
  int destroyed = 0;
  RepeatingCallback<int()> value;
  {
    RefPtr<Counted> counted = MakeRefCounted<Counted>(&destroyed);
    // |counted| is copied into the state, making two references. The end of the scope drops one,
    // and the state's copy keeps the object alive until Reset() below.
    value = BindRepeating(&Counted::Value, counted);
  }
  EXPECT_EQ(0, destroyed);
  EXPECT_EQ(11, value.Run());
  value.Reset();
  EXPECT_EQ(1, destroyed);
}

TEST(CallbackTest, LambdasBindLikeFunctions) {
  auto owned = std::make_unique<int>(5);
  // The lambda is itself the functor stored in the state, so its captured unique_ptr lives there
  // and is freed when the state is released.
  OnceCallback<int(int)> capture =
      BindOnce([owned = std::move(owned)](int add) { return *owned + add; });
  EXPECT_EQ(8, capture.RunOnce(3));

  RepeatingCallback<int(int)> plain =
      BindRepeating([](int a, int b) { return a * b; }, 6);
  EXPECT_EQ(42, plain.Run(7));
}

// A repeating callback may drop or replace the very handle that runs it (a
// timer swapping its own closure); its bound values must outlive the run.
struct SelfResetting {
  RepeatingClosure closure;
  std::string seen;
};

void ResetThenRead(SelfResetting* holder, const std::string& text) {
  // Run() raised the count from 1 to 2 before the call, so this lowers it to 1. The state dies
  // only after this function has returned.
  holder->closure.Reset();
  holder->seen = text;  // |text| lives in the state that Reset() released
}

TEST(CallbackTest, RepeatingRunSurvivesResetOfItsOwnHandle) {
  SelfResetting holder;
  // Bound as a std::string, so |text| refers straight into the state and not to a temporary made
  // for the call. A literal would be bound as a pointer and would not test this.
  holder.closure = BindRepeating(&ResetThenRead, &holder,
                                 std::string(64, 'x'));  // heap-allocated
  holder.closure.Run();
  EXPECT_TRUE(holder.closure.is_null());
  EXPECT_EQ(std::string(64, 'x'), holder.seen);
}

// Records the thread that destroys the live (not moved-from) instance.
class ThreadRecorder {
 public:
  explicit ThreadRecorder(std::thread::id* destroyed_on)
      : destroyed_on_(destroyed_on) {}
  // Declaring only a move constructor also makes the class non-copyable, so at most one instance
  // holds the pointer and the thread id is written once.
  ThreadRecorder(ThreadRecorder&& other) noexcept
      : destroyed_on_(std::exchange(other.destroyed_on_, nullptr)) {}
  ~ThreadRecorder() {
    if (destroyed_on_)
      *destroyed_on_ = std::this_thread::get_id();
  }

 private:
  std::thread::id* destroyed_on_;
};

TEST(CallbackTest, HandlesSharingAStateMayBeUsedOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kCopiesPerThread = 2000;
  int destroyed = 0;
  RepeatingClosure original =
      BindRepeating(&Nothing, DestructionCounter(&destroyed));

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Every thread owns its own captured handle, as one handle must not be used by two threads at
    // a time; only the state and its count are shared.
    threads.emplace_back([copy = original]() {
      for (int j = 0; j < kCopiesPerThread; ++j) {
        // Each pass adds a reference for the copy and another for the run, then drops both. A lost
        // update over these 8000 passes could destroy the state early or keep it from ever being
        // destroyed.
        RepeatingClosure again = copy;
        again.Run();
      }
    });
  }
  // Once the threads are joined their captured handles are gone, |original| holds the last
  // reference, and |destroyed| can be read without a race.
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(0, destroyed);
  original.Reset();
  EXPECT_EQ(1, destroyed);
}

TEST(CallbackTest, BoundValuesAreDestroyedOnTheThreadReleasingTheLastHandle) {
  std::thread::id destroyed_on;
  OnceClosure closure =
      BindOnce([](const ThreadRecorder&) {}, ThreadRecorder(&destroyed_on));
  std::thread::id releaser_id;
  // The lambda is mutable because Reset() changes the captured handle. That handle is the only
  // one, so the bound recorder is destroyed on this thread.
  std::thread releaser([closure = std::move(closure), &releaser_id]() mutable {
    releaser_id = std::this_thread::get_id();
    closure.Reset();
  });
  // Both thread ids are written on the other thread, so they may be compared only after the join.
  releaser.join();
  EXPECT_EQ(releaser_id, destroyed_on);
}

TEST(CallbackDeathTest, UsingAnEmptyCallbackStopsTheProcess) {
  OnceClosure once;
  RepeatingClosure repeating;
  // EXPECT_DEATH runs its statement in a child process, so this process carries on and the next
  // checks can use the same handles.
  EXPECT_DEATH(once.RunOnce(), "RunOnce on an empty callback");
  EXPECT_DEATH(repeating.Run(), "Run on an empty callback");
  EXPECT_DEATH((void)once.IsCancelled(), "IsCancelled on an empty callback");
  EXPECT_DEATH((void)repeating.MaybeValid(), "MaybeValid on an empty callback");
}

// A state whose destroy does not free it, so a reference added after the last
// release can be observed.
class InertState : public internal::CallbackState {
 public:
  // The invoke pointer may be null because the state is never run; the test only adds and releases
  // references.
  InertState() : CallbackState(nullptr, &MarkDestroyed) {}
  ~InertState() = default;
  bool destroyed = false;

 private:
  static void MarkDestroyed(CallbackState* state) {
    // Records the call and leaves the object intact; freeing it would be wrong for a state on the
    // stack and would make the later AddRef touch freed memory.
    static_cast<InertState*>(state)->destroyed = true;
  }
};

TEST(CallbackDeathTest, ReviveAfterLastReleaseStopsTheProcess) {
  InertState state;
  // The count goes 1, 2, 1, 0: the first Release must not call destroy, the second must, and the
  // final AddRef finds zero and stops the process.
  state.AddRef();
  state.Release();
  EXPECT_FALSE(state.destroyed);
  state.Release();
  EXPECT_TRUE(state.destroyed);
  EXPECT_DEATH(state.AddRef(), "destroyed callback state");
}

}  // namespace
}  // namespace base
