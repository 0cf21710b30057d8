// StateMachine: serialises the start, restart and stop requests of a
// component whose transitions take time and complete asynchronously (the
// audio device layer's player and recorder). The machine asks its delegate to
// begin a transition and, until the delegate reports completion, merges or
// queues the requests that arrive, so a second transition never begins
// before the first has completed.
//
//   nuvela::StateMachine machine(/*thread_type=*/3);
//   machine.SetDelegate(recorder_weak);
//   machine.Start(base::BindOnce(&OnStarted));  // 1: DoStart called
//   machine.Stop(base::BindOnce(&OnStopped));   // 3: queued behind the start
//   machine.OnStartCompleted(true, 0);          // OnStarted(0) posted; the
//                                               // queued stop begins: DoStop
//
// Requests return kTransitionBegan (a transition began now), kNothingBegan
// (answered or nothing to do) or kDeferred (queued or merged).
//
// Callbacks: every start callback receives the result of the last completed
// start; callbacks are always posted to "nuvela_main", never run inside the
// call that passed them, and null callbacks are not posted. Destroying the
// machine drops every held callback undelivered.
//
// Threading: no lock. Every call, including the completions, must be made
// on "nuvela_main" (owners post their completions there).
#ifndef NUVELA_BASE_STATE_MACHINE_STATE_MACHINE_H_
#define NUVELA_BASE_STATE_MACHINE_STATE_MACHINE_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace nuvela {

class DispatchQueue;

// The component driven by a StateMachine. Each call begins a transition; the
// component reports its end through the machine's On...Completed.
class StateMachineDelegate {
 public:
  virtual ~StateMachineDelegate() = default;
  virtual void DoStart() = 0;
  virtual void DoRestart() = 0;
  virtual void DoStop() = 0;
};

class StateMachine {
 public:
  enum State : int32_t {
    kIdle = 0,
    kStarting = 1,
    kStarted = 2,
    kRestarting = 3,
    kStopping = 4,
  };
  enum Result : int32_t {
    kTransitionBegan = 1,
    kNothingBegan = 2,
    kDeferred = 3,
  };
  using StartCallback = base::OnceCallback<void(int32_t result)>;
  using StopCallback = base::OnceClosure;

  // |thread_type|: the thread-manager type whose dispatch queue the machine
  // holds from a start until the next stop.
  explicit StateMachine(int32_t thread_type);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;
  ~StateMachine();

  void SetDelegate(base::WeakPtr<StateMachineDelegate> delegate);
  State GetState() const { return state_; }

  int32_t Start(StartCallback callback);
  int32_t Restart();
  int32_t Stop(StopCallback callback);

  // The delegate's reports. A failed start returns to kIdle and still
  // delivers the start callbacks; a failed stop stays in kStopping.
  void OnStartCompleted(bool started, int32_t result);
  void OnStopCompleted(bool stopped);
  void OnRestartCompleted();

  // The queue held while started (null otherwise).
  const std::shared_ptr<DispatchQueue>& dispatch_queue() const {
    return dispatch_queue_;
  }
  size_t pending_request_count() const { return pending_.size(); }

 private:
  enum RequestType : int32_t {
    kStartRequest = 0,
    kStopRequest = 1,
    kRestartRequest = 2
  };
  struct Request {
    RequestType type;
    StartCallback start_callback;
    StopCallback stop_callback;
  };

  void DeliverStart(StartCallback callback);
  void DeliverStop(StopCallback callback);
  void DeliverStartWaiters();
  void DeliverStopWaiters();
  void SettleStart(StartCallback callback);
  void SettleStop(StopCallback callback);
  void Merge(Request request);
  void RunNextPending();

  const int32_t thread_type_;
  std::shared_ptr<DispatchQueue> dispatch_queue_;
  base::WeakPtr<StateMachineDelegate> delegate_;
  State state_ = kIdle;
  int32_t last_result_ = 0;
  StartCallback pending_start_;
  std::vector<StartCallback> start_waiters_;
  std::vector<StopCallback> stop_waiters_;
  StopCallback pending_stop_;
  std::deque<Request> pending_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_STATE_MACHINE_STATE_MACHINE_H_
