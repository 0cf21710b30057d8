/*
 * Keeps the latest playout and capture figures, either as written or folded into windows. A write
 * takes the store's lock and then, for a summarised value, the collector's mutex; the timer later
 * closes the window through ProcessData, and reads return only the closed result. Stores are made
 * on demand by a keyed registry and shared by reference count, so a released store lives on with
 * its remaining owners.
 */
#include "audio/common/audio_state.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

namespace nuvela {

AudioStateCollector::AudioStateCollector(AudioStateSummary summary,
                                         StatusCenterDataProcessingTimer* timer)
    : summary_(summary),
      timer_(timer ? timer : StatusCenterDataProcessingTimer::GetInstance()) {}

AudioStateCollector::~AudioStateCollector() {
  // Called even when no value ever came and the collector was never registered.
  timer_->RemoveListener(this);
}

void AudioStateCollector::Add(int32_t value) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (summary_ == AudioStateSummary::kAverage) {
    sum_ += value;
  } else {
    // A window starts from 0, not from its first value, so a maximum cannot be negative: -4 then
    // -2 gives max(0, -4) = 0, then max(0, -2) = 0.
    sum_ = std::max(count_ ? sum_ : 0, value);
  }
  ++count_;
  // weak_from_this() is still empty inside the constructor, so registration cannot happen there.
  // The flag is never cleared, not even by Reset, so a collector registers once in its life.
  if (!registered_) {
    registered_ = true;
    timer_->AddListener(weak_from_this(), kAudioStateWindowMs);
  }
}

std::optional<int32_t> AudioStateCollector::last_result() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_result_;
}

void AudioStateCollector::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  last_result_.reset();
  sum_ = 0;
  count_ = 0;
}

void AudioStateCollector::Flush() {
  std::lock_guard<std::mutex> guard(mutex_);
  // An empty window clears the old result, so a value that is no longer written falls back to the
  // caller's default. The early return also keeps a zero count out of the division below.
  if (count_ == 0) {
    last_result_.reset();
    return;
  }
  last_result_ = summary_ == AudioStateSummary::kAverage ? sum_ / count_ : sum_;
  sum_ = 0;
  count_ = 0;
}

void AudioStateCollector::ProcessData(int32_t) {
  Flush();
}

void AudioStateCollector::PostProcessData(int32_t) {}

AudioStateValue::AudioStateValue(std::shared_mutex* lock,
                                 std::shared_ptr<AudioStateCollector> collector)
    : lock_(lock), collector_(std::move(collector)) {}

// The lock order is store lock first, collector mutex second. Code that runs under a collector's
// mutex must therefore not touch a value of the same store.
void AudioStateValue::Set(int32_t value) {
  std::unique_lock<std::shared_mutex> guard(*lock_);
  if (collector_)
    collector_->Add(value);
  else
    value_ = value;
}

int32_t AudioStateValue::Get(int32_t default_value) const {
  return GetOptional().value_or(default_value);
}

std::optional<int32_t> AudioStateValue::GetOptional() const {
  std::shared_lock<std::shared_mutex> guard(*lock_);
  return collector_ ? collector_->last_result() : value_;
}

void AudioStateValue::Reset() {
  std::unique_lock<std::shared_mutex> guard(*lock_);
  if (collector_)
    collector_->Reset();
  value_.reset();
}

namespace {

std::shared_ptr<AudioStateCollector> Collector(
    AudioStateSummary summary,
    StatusCenterDataProcessingTimer* timer) {
  return std::make_shared<AudioStateCollector>(summary, timer);
}

template <class State>
class StateRegistry {
 public:
  std::shared_ptr<State> Get(const std::string& key) {
    {
      std::shared_lock<std::shared_mutex> guard(lock_);
      auto it = states_.find(key);
      if (it != states_.end())
        return it->second;
    }
    std::unique_lock<std::shared_mutex> guard(lock_);
    // Another thread may have made the store between the two locks. The lookup is repeated under
    // the exclusive lock and only an empty slot is filled, so both callers get the same store.
    std::shared_ptr<State>& state = states_[key];
    if (!state)
      state = std::make_shared<State>(timer_);
    return state;
  }
  void Release(const std::string& key) {
    std::shared_ptr<State> released;  // ends outside the lock
    std::unique_lock<std::shared_mutex> guard(lock_);
    auto it = states_.find(key);
    if (it == states_.end())
      return;
    released = std::move(it->second);
    states_.erase(it);
  }
  void SetTimer(StatusCenterDataProcessingTimer* timer) {
    // Declared before the guard and so destroyed after it: stores without another owner end once
    // the lock is free. Stores still held elsewhere keep the timer they were built with.
    std::map<std::string, std::shared_ptr<State>> released;
    std::unique_lock<std::shared_mutex> guard(lock_);
    timer_ = timer;
    released.swap(states_);
  }

 private:
  std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<State>> states_;
  StatusCenterDataProcessingTimer* timer_ = nullptr;
};

StateRegistry<AudioPlayoutState>& PlayoutRegistry() {
  // Never deleted, so the registry stays usable while other static objects are destroyed at exit.
  static auto* registry = new StateRegistry<AudioPlayoutState>();
  return *registry;
}

StateRegistry<AudioCaptureState>& CaptureRegistry() {
  static auto* registry = new StateRegistry<AudioCaptureState>();
  return *registry;
}

}  // namespace

AudioPlayoutState::AudioPlayoutState(StatusCenterDataProcessingTimer* timer)
    : playout_process_count(&lock_),
      player_health(&lock_, Collector(AudioStateSummary::kAverage, timer)),
      playout_track_count(&lock_,
                          Collector(AudioStateSummary::kMaximum, timer)),
      bgm_track_count(&lock_),
      playout_level(&lock_, Collector(AudioStateSummary::kMaximum, timer)),
      player_interrupted(&lock_) {}

// No capture value has a collector, so the timer goes unused and each value reads as last written.
AudioCaptureState::AudioCaptureState(StatusCenterDataProcessingTimer*)
    : capture_health(&lock_),
      dsp_in_use(&lock_),
      recorder_health(&lock_),
      capture_level(&lock_),
      capture_level_right(&lock_),
      processed_capture_level{AudioStateValue(&lock_),
                              AudioStateValue(&lock_)},
      loopback_health(&lock_),
      capture_device(&lock_),
      recorder_interrupted(&lock_),
      aec_level(&lock_),
      ans_level(&lock_),
      agc_level(&lock_),
      echo_delay(&lock_),
      content_summary_high(&lock_),
      content_summary_low(&lock_),
      content_p95_non_voip(&lock_),
      content_p95_voip(&lock_),
      content_level(&lock_) {}

std::shared_ptr<AudioPlayoutState> GetAudioPlayoutState() {
  return PlayoutRegistry().Get("");
}

std::shared_ptr<AudioCaptureState> GetAudioCaptureState() {
  return CaptureRegistry().Get("");
}

void ReleaseAudioCaptureState() {
  CaptureRegistry().Release("");
}

void SetAudioStateTimerForTesting(StatusCenterDataProcessingTimer* timer) {
  PlayoutRegistry().SetTimer(timer);
  CaptureRegistry().SetTimer(timer);
}

std::shared_ptr<AudioPlayoutState> AudioPlayoutStateHolder::Get() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<AudioPlayoutState> state = state_.lock();
  // Reached on the first call and after the last owner has dropped the remembered store; otherwise
  // the registry and its lock are not touched.
  if (!state) {
    state = GetAudioPlayoutState();
    state_ = state;
  }
  return state;
}

std::shared_ptr<AudioCaptureState> AudioCaptureStateHolder::Get() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::shared_ptr<AudioCaptureState> state = state_.lock();
  if (!state) {
    state = GetAudioCaptureState();
    state_ = state;
  }
  return state;
}

}  // namespace nuvela
