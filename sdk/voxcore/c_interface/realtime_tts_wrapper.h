// RealtimeTTSWrapper: the object ZRRealtimeTTSCreate hands out. It owns one
// synthesis pipeline, copies the public records into the pipeline's types
// (a null string becomes the empty string; modes outside 0..2 become 0) and
// forwards. The application's listener is reached through a
// RealtimeTTSListenerAdapter, made on the first SetListener with a listener
// and given to the pipeline as its (weak) listener.
//
//   IZRRealtimeTTS* tts = new RealtimeTTSWrapper();   // ZRRealtimeTTSCreate
//   tts->SetListener(&listener);
//   tts->Start(&params);
//   tts->SetListener(nullptr);                         // ZRRealtimeTTSDestroy
//   delete tts;
//
// Threading: every operation may be called on any thread. The adapter
// calls the application's listener on the main dispatch queue while holding
// its own lock, so that once SetListener has returned the old listener is
// not called any more (a call from inside that listener excepted).
#ifndef SDK_VOXCORE_C_INTERFACE_REALTIME_TTS_WRAPPER_H_
#define SDK_VOXCORE_C_INTERFACE_REALTIME_TTS_WRAPPER_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

#include "sdk/voxcore/include/zr_realtime_tts.h"
#include "sdk/voxcore/tts/realtime_tts_listener.h"

namespace nuvela {
namespace voxcore {

class RealtimeTTSPipeline;
struct RealtimeTTSStartParams;

// Turns the pipeline's listener calls into calls of the application's
// listener, with the records as C views.
class RealtimeTTSListenerAdapter : public IRealtimeTTSListener {
 public:
  RealtimeTTSListenerAdapter() = default;
  RealtimeTTSListenerAdapter(const RealtimeTTSListenerAdapter&) = delete;
  RealtimeTTSListenerAdapter& operator=(const RealtimeTTSListenerAdapter&) =
      delete;

  // Waits for a call to the old listener running on another thread.
  void SetAppListener(IZRRealtimeTTSListener* listener);

  void OnStarted() override;
  void OnPlaybackProgress(const std::string& text_id,
                          const std::string& text_slice) override;
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) override;
  void OnCompleted(int32_t code, const std::string& message) override;

 private:
  // Held across each call to the application's listener; recursive, so
  // that the listener may replace itself from inside a call.
  std::recursive_mutex lock_;
  IZRRealtimeTTSListener* listener_ = nullptr;
};

// The start record the pipeline takes for |params| (null: all empty).
RealtimeTTSStartParams ConvertStartParams(
    const ZRRealtimeTTSStartParams* params);

class RealtimeTTSWrapper : public IZRRealtimeTTS {
 public:
  RealtimeTTSWrapper();
  ~RealtimeTTSWrapper() override;

  RealtimeTTSWrapper(const RealtimeTTSWrapper&) = delete;
  RealtimeTTSWrapper& operator=(const RealtimeTTSWrapper&) = delete;

  int32_t SetListener(IZRRealtimeTTSListener* listener) override;
  int32_t Start(const ZRRealtimeTTSStartParams* params) override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t Resume() override;
  int32_t Clear() override;
  int32_t AppendText(const char* textId, const char* text, bool isEnd) override;
  int32_t SetVolume(float volume) override;
  int32_t SetSpeed(float speed) override;
  const char* CallExperimentalAPI(const char* json) override;

 private:
  const std::shared_ptr<RealtimeTTSPipeline> pipeline_;
  std::mutex mutex_;  // guards adapter_ and experimental_result_
  std::shared_ptr<RealtimeTTSListenerAdapter> adapter_;
  std::string experimental_result_;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_C_INTERFACE_REALTIME_TTS_WRAPPER_H_
