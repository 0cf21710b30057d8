// AudioBgmEventSink: where background-music sources report what happened to
// an id, and the notifications the background-music service turns those
// reports into.
//
//   // a source, on "nuvela_main":
//   sink->OnPlayProgress(7, 1200, 5000);
//   // every observer of domain 1, event kBgmPlayProgress, name "7":
//   //   OnProgress(const AudioBgmProgressArgs& {7, 1200, 5000})
//
//   AddBgmNotificationObserver<AudioBgmProgressArgs>(
//       kBgmPlayProgress, "7", player, &Player::OnProgress);
//
// Per-id events (0 to 5) go to domain 1 under the id in decimal; the
// service's requests (6 to 10) under the empty name. A notification's value
// is the address of its argument record, valid only during the call:
// observers copy what they keep. The warnings go to domain 0, event 2, with
// the empty name and an AudioBgmWarningArgs.
//
// Threading: the sink is called, and the observers run, on "nuvela_main",
// one event at a time in posting order.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_EVENT_SINK_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_EVENT_SINK_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "audio/common/audio_notifications.h"
#include "audio/engine2/bgm_service/audio_bgm_params.h"
#include "nuvela_base/core/notification_center.h"

namespace nuvela {

// Background-music error codes of start, preload and play-end events.
enum AudioBgmErrorCode : int32_t {
  kBgmOk = 0,
  kBgmOpenFailed = -4001,
  kBgmDecodeFailed = -4002,
  kBgmNumberOverLimit = -4003,
  kBgmPreloadUnderWrongState = -4004,
  kBgmFileMissing = -4005,        // or the decoder's code 2
  kBgmStreamUnavailable = -4006,  // the decoder's code 5 or 60
  kBgmDecoderRefused = -4007,     // the decoder's code 1381258232
  kBgmUnknownExtension = -4008,   // an open failure of an unknown format
  kBgmCountOverMax = -4009,
  kBgmSetTrackFailed = -4010,
};
// "OK", "OpenFailed", "DecodeFailed", "NumberOverLimit",
// "PreloadUnderWrongState"; "" for the rest.
const char* AudioBgmErrorCodeName(int32_t code);

// Events of domain 1.
enum AudioBgmNotification : int32_t {
  // Under the id in decimal.
  kBgmPlayStart = 0,        // AudioBgmStartInfo
  kBgmPlayProgress = 1,     // AudioBgmProgressArgs
  kBgmLoopRemain = 2,       // AudioBgmLoopRemainArgs
  kBgmPlayEnd = 3,          // AudioBgmPlayEndArgs
  kBgmPreloadProgress = 4,  // AudioBgmPreloadProgressArgs
  kBgmPreloadError = 5,     // AudioBgmErrorArgs
  // Under the empty name.
  kBgmStartRequest = 6,   // AudioBgmStartRequestArgs
  kBgmStopRequest = 7,    // AudioBgmIdArgs
  kBgmSeekRequest = 8,    // AudioBgmSeekArgs
  kBgmPauseRequest = 9,   // AudioBgmIdArgs
  kBgmResumeRequest = 10, // AudioBgmIdArgs
};

// The warning event of domain 0 and its codes.
inline constexpr int32_t kBgmWarningEvent = 2;
enum AudioBgmWarningCode : int32_t {
  kBgmWarningPreloadOpenFailed = 10015,
  kBgmWarningDecodeFailed = 10016,
  kBgmWarningResumedFromError = 10017,
};

struct AudioBgmProgressArgs {
  int64_t bgm_id = 0;
  int64_t progress_ms = 0;
  int64_t duration_ms = 0;
};

struct AudioBgmLoopRemainArgs {
  int64_t bgm_id = 0;
  int64_t remaining = 0;
};

struct AudioBgmPlayEndArgs {
  int64_t bgm_id = 0;
  int32_t code = 0;  // 0 for the end of the range
  std::string message;
  AudioBgmPlayStats stats;
};

struct AudioBgmPreloadProgressArgs {
  int64_t bgm_id = 0;
  int32_t percent = 0;
};

struct AudioBgmErrorArgs {
  int64_t bgm_id = 0;
  int32_t code = 0;
  std::string message;
};

struct AudioBgmStartRequestArgs {
  int64_t bgm_id = 0;
  AudioBgmParams params;
};

struct AudioBgmIdArgs {
  int64_t bgm_id = 0;
};

struct AudioBgmSeekArgs {
  int64_t bgm_id = 0;
  int64_t position_ms = 0;  // as the caller gave it
};

struct AudioBgmWarningArgs {
  int32_t code = 0;
  std::string message;
};

// Called by the sources, on "nuvela_main".
class AudioBgmEventSink {
 public:
  virtual ~AudioBgmEventSink() = default;
  virtual void OnPlayStart(const AudioBgmStartInfo& info) = 0;
  // |duration_ms| is kBgmDurationUnknown for a stream without a length.
  virtual void OnPlayProgress(int64_t id, int64_t progress_ms,
                              int64_t duration_ms) = 0;
  virtual void OnPlayEnd(int64_t id, int32_t code, const std::string& message,
                         AudioBgmPlayStats stats) = 0;
  virtual void OnLoopRemain(int64_t id, int64_t remaining) = 0;
  virtual void OnPreloadProgress(int64_t id, int32_t percent) = 0;
  virtual void OnPreloadError(int64_t id, int32_t code,
                              const std::string& message) = 0;
};

// Calls the observers of (domain, event, name) with |args|.
template <class Args>
void PostBgmNotification(int32_t domain, int32_t event,
                         const std::string& name, const Args& args) {
  NotificationCenter::NotifyObservers(
      domain, event, name,
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&args)));
}

// Registers |method| of |observer| for |event| of domain 1 under |name|.
template <class Args, class T>
void AddBgmNotificationObserver(int32_t event, const std::string& name,
                                const std::shared_ptr<T>& observer,
                                void (T::*method)(const Args& args)) {
  NotificationCenter::AddObserver(
      NotificationCenter::GetInstance(kAudioNotificationDomain), event, name,
      std::weak_ptr<void>(observer),
      MakeAudioNotificationCallback<Args>(std::weak_ptr<T>(observer), method));
}

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_EVENT_SINK_H_
