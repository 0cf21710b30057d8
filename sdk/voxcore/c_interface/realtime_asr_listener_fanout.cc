/*
 * Turns session events into calls on the application's listeners, with one routine, Deliver,
 * behind all the event methods. Add, Remove and Clear change the list under the same lock that
 * Deliver holds through its calls, and the two removing methods also raise a counter that tells a
 * running delivery its copy of the list may be stale.
 */
#include "sdk/voxcore/c_interface/realtime_asr_listener_fanout.h"

#include <algorithm>

namespace nuvela {
namespace voxcore {

RealtimeASRListenerFanout::RealtimeASRListenerFanout() = default;
RealtimeASRListenerFanout::~RealtimeASRListenerFanout() = default;

void RealtimeASRListenerFanout::Add(IZRRealtimeASRListener* listener) {
  if (!listener)
    return;
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  listeners_.push_back(listener);
}

void RealtimeASRListenerFanout::Remove(IZRRealtimeASRListener* listener) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener),
                   listeners_.end());
  ++removals_;
}

void RealtimeASRListenerFanout::Clear() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  listeners_.clear();
  ++removals_;
}

void RealtimeASRListenerFanout::Deliver(
    const std::function<void(IZRRealtimeASRListener*)>& call) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  // A listener may add or remove listeners from inside its call: walk a
  // copy, and skip entries removed meanwhile.
  const std::vector<IZRRealtimeASRListener*> snapshot = listeners_;
  // The lock is held through the loop, so only a listener's own call on this thread can change the
  // count meanwhile.
  const uint64_t removals = removals_;
  for (IZRRealtimeASRListener* listener : snapshot) {
    // While the counts agree no search is needed. With a, b, a registered, if a's first call
    // removes a, b is still found and called, and the second a is skipped.
    if (removals_ != removals &&
        std::find(listeners_.begin(), listeners_.end(), listener) ==
            listeners_.end())
      continue;
    call(listener);
  }
}

void RealtimeASRListenerFanout::OnStarted(const std::string& voice_id) {
  Deliver([&](IZRRealtimeASRListener* l) { l->OnStarted(voice_id.c_str()); });
}

void RealtimeASRListenerFanout::OnMessage(const ASRMessage& message) {
  ZRRealtimeASRMessageInfo info;
  // The record borrows the message's strings, so its pointers hold only during the delivery.
  info.segmentId = message.segment_id.c_str();
  info.sourceText = message.source_text.c_str();
  info.isCompleted = message.is_completed;
  info.speakerId = message.speaker_id;
  info.startTime = message.start_time;
  info.endTime = message.end_time;
  info.extraInfo = message.extra_info.c_str();
  Deliver([&](IZRRealtimeASRListener* l) { l->OnMessage(&info); });
}

void RealtimeASRListenerFanout::OnStopped() {
  Deliver([](IZRRealtimeASRListener* l) { l->OnStopped(); });
}

void RealtimeASRListenerFanout::OnError(int32_t code,
                                        const std::string& message) {
  Deliver([&](IZRRealtimeASRListener* l) { l->OnError(code, message.c_str()); });
}

void RealtimeASRListenerFanout::OnVolume(int32_t level) {
  Deliver([&](IZRRealtimeASRListener* l) { l->OnVolume(level); });
}

}  // namespace voxcore
}  // namespace nuvela
