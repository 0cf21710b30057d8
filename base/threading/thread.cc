#include "base/threading/thread.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/run_loop.h"
#include "base/task/sequence_manager/sequence_manager.h"
#include "base/task/sequence_manager/simple_task_executor.h"
#include "base/task/sequence_manager/task_queue.h"
#include "base/threading/thread_type_tag.h"

namespace base {

namespace {

// The delegate of every Thread whose options carry none: a sequence manager
// with the queue "default_tq", bound to a pump made on the new thread.
class SequenceManagerThreadDelegate : public Thread::Delegate {
 public:
  SequenceManagerThreadDelegate(MessagePumpType message_pump_type,
                                Thread::MessagePumpFactory message_pump_factory)
      : sequence_manager_(sequence_manager::CreateUnboundSequenceManager(
            sequence_manager::SequenceManagerSettings::Builder()
                .SetMessagePumpType(message_pump_type)
                .Build())),
        default_task_queue_(sequence_manager_->CreateTaskQueue(
            sequence_manager::TaskQueue::Spec("default_tq"))),
        message_pump_factory_(std::move(message_pump_factory)) {
    sequence_manager_->SetDefaultTaskRunner(default_task_queue_->task_runner());
  }
  SequenceManagerThreadDelegate(const SequenceManagerThreadDelegate&) = delete;
  SequenceManagerThreadDelegate& operator=(
      const SequenceManagerThreadDelegate&) = delete;
  ~SequenceManagerThreadDelegate() override = default;

  RefPtr<SingleThreadTaskRunner> GetDefaultTaskRunner() override {
    return default_task_queue_->task_runner();
  }

  void StopAcceptingTasks() override {
    default_task_queue_->StopAcceptingTasks();
  }

  void BindToCurrentThread(TimerSlack timer_slack) override {
    std::unique_ptr<MessagePump> pump =
        std::move(message_pump_factory_).RunOnce();
    CHECK(pump) << "no message pump for this thread's pump type";
    sequence_manager_->BindToMessagePump(std::move(pump));
    sequence_manager_->SetTimerSlack(timer_slack);
    simple_task_executor_.reset();
    simple_task_executor_ = std::make_unique<SimpleTaskExecutor>(
        sequence_manager_.get(), GetDefaultTaskRunner());
  }

 private:
  const std::unique_ptr<sequence_manager::SequenceManager> sequence_manager_;
  const RefPtr<sequence_manager::TaskQueue> default_task_queue_;
  Thread::MessagePumpFactory message_pump_factory_;
  // Installed on the thread once bound; destroyed first, on the thread.
  std::unique_ptr<SimpleTaskExecutor> simple_task_executor_;
};

}  // namespace

Thread::Options::Options() = default;
Thread::Options::Options(Options&& other) = default;
Thread::Options& Thread::Options::operator=(Options&& other) = default;
Thread::Options::~Options() = default;

Thread::Thread(const std::string& name)
    : Thread(name, kUnspecifiedThreadType) {}

Thread::Thread(const std::string& name, uint16_t type_tag)
    : id_event_(WaitableEvent::ResetPolicy::MANUAL,
                WaitableEvent::InitialState::NOT_SIGNALED),
      name_(name),
      type_tag_(type_tag),
      start_event_(WaitableEvent::ResetPolicy::MANUAL,
                   WaitableEvent::InitialState::NOT_SIGNALED) {}

Thread::~Thread() {
  Stop();
}

bool Thread::Start() {
  return StartWithOptions(Options());
}

bool Thread::StartWithOptions(Options options) {
  AutoLock hold_thread(thread_lock_);
  {
    AutoLock hold(running_lock_);
    CHECK(!delegate_) << "Thread \"" << name_ << "\" started twice";
  }
  id_event_.Reset();
  id_ = 0;
  timer_slack_ = options.timer_slack;

  std::unique_ptr<Delegate> delegate;
  if (options.delegate) {
    delegate = std::move(options.delegate);
  } else if (options.message_pump_factory) {
    delegate = std::make_unique<SequenceManagerThreadDelegate>(
        MessagePumpType::CUSTOM, std::move(options.message_pump_factory));
  } else {
    const MessagePumpType type = options.message_pump_type;
    delegate = std::make_unique<SequenceManagerThreadDelegate>(
        type, BindOnce(&MessagePump::Create, type));
  }
  {
    AutoLock hold(running_lock_);
    delegate_ = std::move(delegate);
  }
  start_event_.Reset();
  stopping_.store(false, std::memory_order_relaxed);

  const bool success =
      options.joinable
          ? PlatformThread::CreateWithPriority(options.stack_size, this,
                                               &thread_, options.priority)
          : PlatformThread::CreateNonJoinable(options.stack_size, this,
                                              options.priority);
  if (!success) {
    // Nothing runs the machinery; drop it so the Thread stays unstarted.
    AutoLock hold(running_lock_);
    delegate = std::move(delegate_);
  } else {
    joinable_ = options.joinable;
  }
  return success;
}

void Thread::WaitUntilThreadStarted() {
  start_event_.Wait();
}

void Thread::StopSoon() {
  RefPtr<SingleThreadTaskRunner> task_runner;
  {
    AutoLock hold(running_lock_);
    if (!delegate_ || stopping_.load(std::memory_order_relaxed))
      return;
    stopping_.store(true, std::memory_order_relaxed);
    task_runner = delegate_->GetDefaultTaskRunner();
  }
  // The thread ends only after this task ran, so |this| is still there. A
  // refusal means the thread's queue is gone: its loop has ended already.
  const bool posted = task_runner->PostTask(
      FROM_HERE, BindOnce(&Thread::QuitWhenIdleTask, Unretained(this)));
  (void)posted;
}

void Thread::Stop() {
  AutoLock hold_thread(thread_lock_);
  StopSoon();
  if (thread_.is_null())
    return;
  PlatformThread::Join(thread_);
  thread_ = PlatformThreadHandle();
  stopping_.store(false, std::memory_order_relaxed);
}

RefPtr<SingleThreadTaskRunner> Thread::GetTaskRunner() {
  AutoLock hold(running_lock_);
  return delegate_ ? delegate_->GetDefaultTaskRunner() : nullptr;
}

PlatformThreadId Thread::GetThreadId() {
  id_event_.Wait();
  return id_;
}

bool Thread::IsRunning() {
  AutoLock hold(running_lock_);
  return running_;
}

void Thread::Run(RunLoop* run_loop) {
  run_loop->Run();
}

void Thread::ThreadMain() {
  SetCurrentThreadTypeTag(type_tag_);
  id_ = PlatformThread::CurrentId();
  id_event_.Signal();
  PlatformThread::SetName(name_);

  Delegate* delegate;
  {
    AutoLock hold(running_lock_);
    delegate = delegate_.get();
  }
  delegate->BindToCurrentThread(timer_slack_);
  Init();
  {
    AutoLock hold(running_lock_);
    running_ = true;
    start_event_.Signal();
  }

  {
    RunLoop run_loop;
    run_loop_ = &run_loop;
    Run(&run_loop);
    run_loop_ = nullptr;
  }
  // A poster whose task was accepted counts on it to run (and may wait for
  // it): close the queue, then run what it took before the close. Posts
  // from here on are refused, so their posters know to fall back.
  delegate->StopAcceptingTasks();
  RunLoop().RunUntilIdle();

  {
    AutoLock hold(running_lock_);
    running_ = false;
  }
  CleanUp();

  // The sequence manager, its queue and its pump end here, on their thread.
  std::unique_ptr<Delegate> owned_delegate;
  {
    AutoLock hold(running_lock_);
    owned_delegate = std::move(delegate_);
  }
  owned_delegate.reset();
}

void Thread::QuitWhenIdleTask() {
  // Null when the loop ended by itself and this runs among the last tasks.
  if (run_loop_)
    run_loop_->QuitWhenIdle();
}

}  // namespace base
