// RealtimeASRWrapper: the object ZRRealtimeASRCreate hands out. It owns one
// recognition session, copies the public records into the session's types
// (a null string becomes the empty string) and forwards; the application's
// listeners are reached through a RealtimeASRListenerFanout, made on the
// first AddListener and given to the session as its (weak) listener.
//
//   IZRRealtimeASR* asr = new RealtimeASRWrapper();   // ZRRealtimeASRCreate
//   asr->AddListener(&listener);
//   asr->Start(&params);
//   delete asr;                                        // ZRRealtimeASRDestroy
//
// Threading: every operation may be called on any thread; listener calls
// come from the session on the main dispatch queue. Once the destructor has
// returned no listener call runs, except one that is itself destroying the
// object.
#ifndef SDK_VOXCORE_C_INTERFACE_REALTIME_ASR_WRAPPER_H_
#define SDK_VOXCORE_C_INTERFACE_REALTIME_ASR_WRAPPER_H_

#include <memory>
#include <mutex>
#include <string>

#include "sdk/voxcore/include/zr_realtime_asr.h"

namespace nuvela {
namespace voxcore {

class RealtimeASRListenerFanout;
class ZRRealtimeASRImpl;

class RealtimeASRWrapper : public IZRRealtimeASR {
 public:
  RealtimeASRWrapper();
  ~RealtimeASRWrapper() override;

  RealtimeASRWrapper(const RealtimeASRWrapper&) = delete;
  RealtimeASRWrapper& operator=(const RealtimeASRWrapper&) = delete;

  void AddListener(IZRRealtimeASRListener* listener) override;
  void RemoveListener(IZRRealtimeASRListener* listener) override;
  void Start(const ZRRealtimeASRStartParams* params) override;
  void Stop() override;
  void FeedPcmData(const int16_t* samples, size_t count, uint32_t sampleRate,
                   uint32_t channels) override;
  const char* CallExperimentalAPI(const char* json) override;

 private:
  std::shared_ptr<RealtimeASRListenerFanout> fanout();

  std::shared_ptr<ZRRealtimeASRImpl> session_;
  std::mutex mutex_;  // guards fanout_ and experimental_result_
  std::shared_ptr<RealtimeASRListenerFanout> fanout_;
  std::string experimental_result_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_C_INTERFACE_REALTIME_ASR_WRAPPER_H_
