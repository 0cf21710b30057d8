// The recognition session's listener face and its result record, shared by
// the session, its typing emitter and the public C and Objective-C
// interfaces.
#ifndef SDK_VOXCORE_ASR_REALTIME_ASR_LISTENER_H_
#define SDK_VOXCORE_ASR_REALTIME_ASR_LISTENER_H_

#include <stdint.h>

#include <string>

namespace nuvela {
namespace voxcore {

// One recognition result, copied by value.
struct ASRMessage {
  std::string segment_id;   // decimal text of the session's segment counter
  std::string source_text;  // a prefix of the text while it is being typed
  bool is_completed = false;
  int32_t speaker_id = -1;  // -1: unknown
  int32_t start_time = -1;  // ms on the session's timeline; -1: unknown
  int32_t end_time = -1;
  std::string extra_info;  // the whole JSON reply the result came from
};

// Held weakly by the session: a listener that is gone is not called. Calls
// arrive on the main dispatch queue.
class IRealtimeASRListener {
 public:
  virtual ~IRealtimeASRListener() = default;

  virtual void OnStarted(const std::string& voice_id) = 0;
  virtual void OnMessage(const ASRMessage& message) = 0;
  virtual void OnStopped() = 0;
  virtual void OnError(int32_t code, const std::string& message) = 0;
  virtual void OnVolume(int32_t level) = 0;  // 0 to 100
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_REALTIME_ASR_LISTENER_H_
