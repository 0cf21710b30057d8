/*
 * Turns start, restart and stop requests into delegate calls, one transition at a time. A request
 * made while pending_ is empty is decided by the current state; otherwise Merge combines it with
 * the one already queued, so pending_ never holds more than one. The callback of the running
 * transition sits in pending_start_ or pending_stop_, and those that joined it sit in the waiter
 * lists. Each completion sets the state and then replays the queued request through the same
 * public methods.
 */
#include "nuvela_base/state_machine/state_machine.h"

#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {

StateMachine::StateMachine(int32_t thread_type) : thread_type_(thread_type) {}

StateMachine::~StateMachine() = default;

void StateMachine::SetDelegate(base::WeakPtr<StateMachineDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void StateMachine::DeliverStart(StartCallback callback) {
  if (!callback)
    return;
  // The result is bound now, so a start that completes before the task runs does not change the
  // value delivered.
  PostTaskToMain(FROM_HERE, base::BindOnce(
                                [](StartCallback callback, int32_t result) {
                                  std::move(callback).RunOnce(result);
                                },
                                std::move(callback), last_result_));
}

void StateMachine::DeliverStop(StopCallback callback) {
  if (!callback)
    return;
  PostTaskToMain(FROM_HERE, std::move(callback));
}

void StateMachine::DeliverStartWaiters() {
  std::vector<StartCallback> waiters;
  // Emptied before delivery, so no waiter can be answered twice; waiters are posted in the order
  // they joined.
  waiters.swap(start_waiters_);
  for (StartCallback& waiter : waiters)
    DeliverStart(std::move(waiter));
}

void StateMachine::DeliverStopWaiters() {
  std::vector<StopCallback> waiters;
  waiters.swap(stop_waiters_);
  for (StopCallback& waiter : waiters)
    DeliverStop(std::move(waiter));
}

// Answers a start that will not get a transition of its own. While a start is running it waits for
// that result; otherwise it gets the last result, after any earlier waiters.
void StateMachine::SettleStart(StartCallback callback) {
  if (state_ == kStarting) {
    start_waiters_.push_back(std::move(callback));
    return;
  }
  DeliverStartWaiters();
  DeliverStart(std::move(callback));
}

// The counterpart for stops: joins a running stop, or is answered now, after any earlier waiters.
void StateMachine::SettleStop(StopCallback callback) {
  if (state_ == kStopping) {
    stop_waiters_.push_back(std::move(callback));
    return;
  }
  DeliverStopWaiters();
  DeliverStop(std::move(callback));
}

int32_t StateMachine::Start(StartCallback callback) {
  if (!pending_.empty()) {
    Merge({kStartRequest, std::move(callback), StopCallback()});
    return kDeferred;
  }
  switch (state_) {
    case kIdle:
      pending_start_ = std::move(callback);
      // State and queue are set before DoStart, so a delegate that looks at the machine from
      // inside the call finds both in place.
      state_ = kStarting;
      dispatch_queue_ = GetDispatchQueue(thread_type_, -1, {});
      if (StateMachineDelegate* delegate = delegate_.get())
        delegate->DoStart();
      return kTransitionBegan;
    case kStarting:
      // The callback shares the running start's result, and the component is restarted once that
      // start has completed.
      start_waiters_.push_back(std::move(callback));
      return Restart();
    case kStarted:
    case kRestarting:
      // Answered with the last start's result, without waiting for the restart that this request
      // begins or queues.
      DeliverStart(std::move(callback));
      return Restart();
    case kStopping:
      pending_.push_back({kStartRequest, std::move(callback), StopCallback()});
      return kDeferred;
  }
  return kNothingBegan;
}

int32_t StateMachine::Restart() {
  if (!pending_.empty()) {
    Merge({kRestartRequest, StartCallback(), StopCallback()});
    return kDeferred;
  }
  switch (state_) {
    case kStarted:
      state_ = kRestarting;
      if (StateMachineDelegate* delegate = delegate_.get())
        delegate->DoRestart();
      return kTransitionBegan;
    case kStarting:
    case kRestarting:
      pending_.push_back({kRestartRequest, StartCallback(), StopCallback()});
      return kDeferred;
    // Nothing is running that could be restarted, or it is already on its way down.
    default:
      return kNothingBegan;
  }
}

int32_t StateMachine::Stop(StopCallback callback) {
  if (!pending_.empty()) {
    Merge({kStopRequest, StartCallback(), std::move(callback)});
    return kDeferred;
  }
  switch (state_) {
    case kIdle:
      DeliverStop(std::move(callback));
      return kNothingBegan;
    case kStarted:
      pending_stop_ = std::move(callback);
      state_ = kStopping;
      if (StateMachineDelegate* delegate = delegate_.get())
        delegate->DoStop();
      // Released after DoStop has been called, so the delegate can still reach the queue from
      // inside it.
      dispatch_queue_.reset();
      return kTransitionBegan;
    case kStopping:
      stop_waiters_.push_back(std::move(callback));
      return kNothingBegan;
    case kStarting:
    case kRestarting:
      pending_.push_back({kStopRequest, StartCallback(), std::move(callback)});
      return kDeferred;
  }
  return kNothingBegan;
}

// Callers must have checked that pending_ is not empty. A restart is absorbed by whatever is
// queued: a start or restart already covers it, and a stop overrides it.
void StateMachine::Merge(Request request) {
  if (pending_.size() != 1)
    LOG(ERROR) << "Pending task size > 1";
  Request& front = pending_.front();
  switch (front.type) {
    case kStartRequest:
      if (request.type == kStartRequest) {
        start_waiters_.push_back(std::move(request.start_callback));
      } else if (request.type == kStopRequest) {
        // A stop cancels the queued start, whose callback is still answered. If a stop is already
        // running the new one joins it and nothing stays queued; otherwise it takes the start's
        // place.
        StartCallback cancelled = std::move(front.start_callback);
        pending_.pop_front();
        SettleStart(std::move(cancelled));
        if (state_ == kStopping)
          SettleStop(std::move(request.stop_callback));
        else
          pending_.push_back(std::move(request));
      }
      break;
    case kStopRequest:
      if (request.type == kStartRequest) {
        // A start cancels the queued stop, which is answered though no stop took place. During a
        // start the new request just shares its result; during a restart it is queued instead.
        StopCallback cancelled = std::move(front.stop_callback);
        pending_.pop_front();
        SettleStop(std::move(cancelled));
        if (state_ == kStarting)
          SettleStart(std::move(request.start_callback));
        else
          pending_.push_back(std::move(request));
      } else if (request.type == kStopRequest) {
        stop_waiters_.push_back(std::move(request.stop_callback));
      }
      break;
    case kRestartRequest:
      if (request.type == kStartRequest) {
        // The queued restart stays and serves this start too; just the callback needs an answer.
        SettleStart(std::move(request.start_callback));
      } else if (request.type == kStopRequest) {
        // A queued restart carries no callback, so it can be dropped without answering anyone.
        pending_.pop_front();
        pending_.push_back(std::move(request));
      }
      break;
  }
}

void StateMachine::OnStartCompleted(bool started, int32_t result) {
  // Set first, because DeliverStart binds last_result_ into each callback.
  last_result_ = result;
  DeliverStart(std::move(pending_start_));
  DeliverStartWaiters();
  state_ = started ? kStarted : kIdle;
  RunNextPending();
}

void StateMachine::OnStopCompleted(bool stopped) {
  DeliverStop(std::move(pending_stop_));
  DeliverStopWaiters();
  // A failed stop answers its callbacks too but keeps kStopping, so a queued start is replayed
  // below and goes straight back into the queue.
  if (stopped)
    state_ = kIdle;
  RunNextPending();
}

void StateMachine::OnRestartCompleted() {
  state_ = kStarted;
  RunNextPending();
}

void StateMachine::RunNextPending() {
  if (pending_.empty())
    return;
  Request next = std::move(pending_.front());
  // Removed before the replay; otherwise the call below would find pending_ filled and merge the
  // request with itself. The new state decides the outcome: after a failed start, a queued stop is
  // answered at once and a queued restart does nothing.
  pending_.pop_front();
  switch (next.type) {
    case kRestartRequest:
      Restart();
      break;
    case kStopRequest:
      Stop(std::move(next.stop_callback));
      break;
    case kStartRequest:
      Start(std::move(next.start_callback));
      break;
  }
}

}  // namespace nuvela
