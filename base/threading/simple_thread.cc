/*
 * Runs a subclass's Run on a new platform thread. StartAsync creates the thread, and ThreadMain on
 * it signals an event that Start waits for. Join waits for the thread's end and sets the flag the
 * destructor checks.
 */
#include "base/threading/simple_thread.h"

#include "base/logging.h"

namespace base {

SimpleThread::SimpleThread(const std::string& name)
    : SimpleThread(name, Options()) {}

SimpleThread::SimpleThread(const std::string& name, const Options& options)
    : name_(name),
      options_(options),
      event_(WaitableEvent::ResetPolicy::MANUAL,
             WaitableEvent::InitialState::NOT_SIGNALED) {}

SimpleThread::~SimpleThread() {
  DCHECK(!start_called_ || !options_.joinable || joined_)
      << "SimpleThread \"" << name_ << "\" destroyed without Join";
}

bool SimpleThread::Start() {
  // On failure no thread exists to signal the event, so waiting would block forever.
  if (!StartAsync())
    return false;
  event_.Wait();
  return true;
}

bool SimpleThread::StartAsync() {
  DCHECK(!start_called_) << "SimpleThread started twice";
  BeforeStart();
  const bool success =
      options_.joinable
          ? PlatformThread::CreateWithPriority(options_.stack_size, this,
                                               &thread_, options_.priority)
          : PlatformThread::CreateNonJoinable(options_.stack_size, this,
                                              options_.priority);
  start_called_ = success;
  return success;
}

void SimpleThread::Join() {
  DCHECK(options_.joinable) << "joining a non-joinable SimpleThread";
  DCHECK(start_called_ && !joined_);
  BeforeJoin();
  PlatformThread::Join(thread_);
  thread_ = PlatformThreadHandle();
  joined_ = true;
}

void SimpleThread::ThreadMain() {
  tid_ = PlatformThread::CurrentId();
  PlatformThread::SetName(name_);
  // Releases Start, so tid_ has to be written above; BeforeRun and Run may still be pending when
  // Start returns.
  event_.Signal();
  BeforeRun();
  Run();
}

}  // namespace base
