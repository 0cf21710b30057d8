// ZRRealtimeASRImpl: one real-time speech-recognition session. It takes
// microphone audio from a capture track of the audio I/O service or PCM the
// application feeds, turns it into 16 kHz mono, streams it to the cloud
// recognition service over a secure WebSocket and hands the service's
// results, paced by a typing emitter, to its listener.
//
//   auto asr = std::make_shared<ZRRealtimeASRImpl>();
//   asr->SetListener(listener);              // weak
//   asr->Start(params);                      // posted to "nuvela_main"
//   asr->FeedPcmData(pcm, n, 48000, 2);      // any rate, 1 or 2 channels
//   asr->Stop();                             // OnStopped follows
//
// Threading: every public operation may be called on any thread; the work
// runs on "nuvela_main" and listener calls arrive on the main dispatch queue.
// Always owned by a shared pointer (closures hold it weakly).
#ifndef SDK_VOXCORE_ASR_ZR_REALTIME_ASR_IMPL_H_
#define SDK_VOXCORE_ASR_ZR_REALTIME_ASR_IMPL_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "sdk/voxcore/asr/realtime_asr_listener.h"

namespace nuvela {
namespace voxcore {

// The start record, kept whole for reconnects.
struct ASRStartParams {
  std::string sdk_app_id;  // the decimal application id
  std::string user_sig;
  std::string voice_id;
  std::string source_language;
  bool enable_custom_capture = false;
};

class ZRRealtimeASRImpl
    : public std::enable_shared_from_this<ZRRealtimeASRImpl> {
 public:
  ZRRealtimeASRImpl();
  ~ZRRealtimeASRImpl();

  ZRRealtimeASRImpl(const ZRRealtimeASRImpl&) = delete;
  ZRRealtimeASRImpl& operator=(const ZRRealtimeASRImpl&) = delete;

  void SetListener(std::weak_ptr<IRealtimeASRListener> listener);
  void Start(const ASRStartParams& params);
  void Stop();
  // `count` is the number of 16-bit samples over all channels.
  void FeedPcmData(const int16_t* samples, size_t count, uint32_t sample_rate,
                   uint32_t channels);
  // Always returns the empty string; see the experimental-API keys.
  std::string CallExperimentalAPI(const std::string& json);

  // The owner of this file adds the private state and faces below.
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_ASR_ZR_REALTIME_ASR_IMPL_H_
