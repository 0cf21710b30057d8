// RealtimeASRListenerFanout: the session's listener behind the C interface.
// It keeps the application's registered listeners, in registration order
// and with duplicates, and passes every session event to each of them as
// the public records.
//
//   auto fanout = std::make_shared<RealtimeASRListenerFanout>();
//   fanout->Add(&app_listener);
//   fanout->Add(&app_listener);           // called twice from now on
//   session->SetListener(fanout);         // weak
//   fanout->OnStarted("voice-1");         // app_listener.OnStarted twice
//   fanout->Remove(&app_listener);        // both registrations go
//
// Threading: Add, Remove and Clear may be called on any thread, the events
// arrive on the main dispatch queue. Events are delivered under the list's
// lock (a recursive one), so Remove and Clear called elsewhere return only
// once no delivery to the removed listener runs; called from inside a
// delivery on the same thread, they take effect for the rest of it.
#ifndef SDK_VOXCORE_C_INTERFACE_REALTIME_ASR_LISTENER_FANOUT_H_
#define SDK_VOXCORE_C_INTERFACE_REALTIME_ASR_LISTENER_FANOUT_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/voxcore/asr/realtime_asr_listener.h"
#include "sdk/voxcore/include/zr_realtime_asr.h"

namespace nuvela {
namespace voxcore {

class RealtimeASRListenerFanout : public IRealtimeASRListener {
 public:
  RealtimeASRListenerFanout();
  ~RealtimeASRListenerFanout() override;

  RealtimeASRListenerFanout(const RealtimeASRListenerFanout&) = delete;
  RealtimeASRListenerFanout& operator=(const RealtimeASRListenerFanout&) =
      delete;

  // Null is ignored; duplicates are kept.
  void Add(IZRRealtimeASRListener* listener);
  // Removes every registration of |listener|.
  void Remove(IZRRealtimeASRListener* listener);
  // Removes every listener.
  void Clear();

  // IRealtimeASRListener:
  void OnStarted(const std::string& voice_id) override;
  void OnMessage(const ASRMessage& message) override;
  void OnStopped() override;
  void OnError(int32_t code, const std::string& message) override;
  void OnVolume(int32_t level) override;

 private:
  // Calls |call| on each listener registered when the delivery began that
  // is still registered when its turn comes.
  void Deliver(const std::function<void(IZRRealtimeASRListener*)>& call);

  std::recursive_mutex mutex_;
  std::vector<IZRRealtimeASRListener*> listeners_;
  // Bumped by every removal, so a delivery knows when to look again.
  uint64_t removals_ = 0;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_C_INTERFACE_REALTIME_ASR_LISTENER_FANOUT_H_
