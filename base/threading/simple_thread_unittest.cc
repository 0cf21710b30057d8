#include "base/threading/simple_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread_type_tag.h"
#include "platform/pthread/pthread_np.h"

namespace base {
namespace {

// Records the hooks in the order they ran, with the thread each ran on.
class RecordingThread : public SimpleThread {
 public:
  explicit RecordingThread(const std::string& name,
                           const Options& options = Options())
      : SimpleThread(name, options),
        release_(WaitableEvent::ResetPolicy::MANUAL,
                 WaitableEvent::InitialState::NOT_SIGNALED),
        ran_(WaitableEvent::ResetPolicy::MANUAL,
             WaitableEvent::InitialState::NOT_SIGNALED) {}

  void BeforeStart() override { Record("BeforeStart"); }
  void BeforeRun() override { Record("BeforeRun"); }
  void BeforeJoin() override { Record("BeforeJoin"); }
  void Run() override {
    Record("Run");
    run_thread_id_ = PlatformThread::CurrentId();
    os_name_ = pthread_testing::CurrentThreadName();
    type_tag_ = GetCurrentThreadTypeTag();
    ran_.Signal();
    release_.Wait();
  }

  std::vector<std::string> events() {
    AutoLock hold(lock_);
    return events_;
  }

  WaitableEvent release_;
  WaitableEvent ran_;
  PlatformThreadId run_thread_id_ = 0;
  std::string os_name_;
  uint32_t type_tag_ = 0;

 private:
  void Record(const char* event) {
    AutoLock hold(lock_);
    events_.push_back(event);
  }

  Lock lock_;
  std::vector<std::string> events_;
};

TEST(SimpleThreadTest, StartRunJoin) {
  RecordingThread thread("simple_thread_with_a_long_name");
  EXPECT_FALSE(thread.HasBeenStarted());
  ASSERT_TRUE(thread.Start());
  EXPECT_TRUE(thread.HasBeenStarted());
  // Start returns once the thread reported its id.
  EXPECT_NE(thread.tid(), 0u);
  EXPECT_NE(thread.tid(), PlatformThread::CurrentId());
  thread.ran_.Wait();
  thread.release_.Signal();
  thread.Join();
  EXPECT_TRUE(thread.HasBeenJoined());

  EXPECT_EQ(thread.events(),
            (std::vector<std::string>{"BeforeStart", "BeforeRun", "Run",
                                      "BeforeJoin"}));
  EXPECT_EQ(thread.run_thread_id_, thread.tid());
  EXPECT_EQ(thread.name(), "simple_thread_with_a_long_name");
  EXPECT_EQ(thread.os_name_, "simple_thread_with_a_long_name");
  EXPECT_EQ(thread.type_tag_, 0xFFFFu);
}

TEST(SimpleThreadTest, StartAsyncThenJoin) {
  RecordingThread thread("async");
  ASSERT_TRUE(thread.StartAsync());
  thread.ran_.Wait();
  thread.release_.Signal();
  thread.Join();
  EXPECT_EQ(thread.os_name_, "async");
}

// Signals |done| as the last thing it does; a detached thread cannot be
// joined, so the event must outlive the thread object (it is never
// destroyed).
class DetachedThread : public SimpleThread {
 public:
  DetachedThread(const Options& options, WaitableEvent* done)
      : SimpleThread("detached", options), done_(done) {}

  void Run() override {
    run_thread_id_ = PlatformThread::CurrentId();
    done_->Signal();
  }

  PlatformThreadId run_thread_id_ = 0;

 private:
  WaitableEvent* const done_;
};

TEST(SimpleThreadTest, NonJoinableThreadRuns) {
  static WaitableEvent* const done =
      new WaitableEvent(WaitableEvent::ResetPolicy::MANUAL,
                        WaitableEvent::InitialState::NOT_SIGNALED);
  // The event outlives each run: an earlier run left it signalled, and a
  // wait that returns at once would let the thread object go while its
  // thread still runs.
  done->Reset();
  SimpleThread::Options options;
  options.joinable = false;
  DetachedThread thread(options, done);
  ASSERT_TRUE(thread.Start());
  done->Wait();
  EXPECT_EQ(thread.run_thread_id_, thread.tid());
  EXPECT_NE(thread.tid(), PlatformThread::CurrentId());
}

TEST(SimpleThreadTest, FailedStartReportsFalse) {
  SimpleThread::Options options;
  options.stack_size = size_t{1} << 62;
  RecordingThread thread("too_big", options);
  EXPECT_FALSE(thread.Start());
  EXPECT_FALSE(thread.HasBeenStarted());
}

}  // namespace
}  // namespace base
