// Interceptors: listeners that see, and may change, the audio stream at a
// fixed position of the audio I/O service. A listener registers with the
// format it wants (0 fields: the stream's own) and whether it only reads.
// The position's AudioInterceptorFilter converts each frame to every
// requested format, calls the listeners, and converts a writing listener's
// result back into the stream (delayed by the re-framing, silence until the
// first round trip completes).
//
//   auto filter = std::make_shared<AudioInterceptorFilter>(kInterceptor_After3A);
//   filter->AddInterceptor(FROM_HERE, {{16000, 1, 160}, kInterceptor_After3A,
//                                      true}, listener);
//   filter->InterceptFrame(&frame, "");   // audio thread: the listener gets
//                                         // 10 ms frames of 16 kHz mono
//
// Listeners are called on the audio thread with the filter's lock held:
// they must be quick and must not register or remove interceptors on the
// same filter. Calls over 10 ms, and from the fifth consecutive call over
// 5 ms on, are reported; calls over 500 ms are ignored by that watch.
//
// Threading: AddInterceptor, RemoveInterceptor and GetWritableFormats may
// come from any thread; InterceptFrame from the position's audio thread.
#ifndef AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_FILTER_H_
#define AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_FILTER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/common/audio_frame.h"
#include "audio/engine2/audio_callback_format.h"
#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {
class TickClock;
}  // namespace base

namespace nuvela {

enum InterceptorId : int32_t {
  kInterceptor_RawCapture = 0,
  kInterceptor_After3A = 1,
  kInterceptor_AfterEffect = 2,
  kInterceptor_BeforeEncoded = 3,
  kInterceptor_RemoteSingleStreamBeforeVolumeAdjust = 4,
  kInterceptor_RemoteSingleStreamAfterVolumeAdjust = 5,
  kInterceptor_SingleBgmPlayout = 6,
  kInterceptor_PlayoutMixAll = 7,
  kInterceptor_EarMonitoring = 8,
};

// "kInterceptor_RawCapture" ...; "InterceptorId::UN_DEF(<n>)" otherwise.
std::string InterceptorIdToString(int32_t id);

struct AudioInterceptorConfig {
  AudioCallbackFormat format;  // 0 fields: the stream's own
  int32_t id = kInterceptor_RawCapture;
  bool read_only = true;
};

class AudioInterceptorListener {
 public:
  virtual ~AudioInterceptorListener() = default;
  // Called on the audio thread for every frame in the wanted format.
  // |stream_id|: the single stream's id at per-stream positions, else
  // empty. A writing listener may change |frame| and then sets |*modified|
  // (false on entry); a read-only listener's changes reach nobody. |frame|
  // lives only during the call.
  virtual void OnInterceptedAudioFrame(int32_t id,
                                       const std::string& stream_id,
                                       bool read_only,
                                       AudioFrame* frame,
                                       bool* modified) = 0;
};

// One registration.
struct AudioInterceptorEntry {
  int32_t slow_calls = 0;  // consecutive calls over 5 ms
  std::weak_ptr<AudioInterceptorListener> listener;
  int32_t id = 0;
  base::Location location;
  bool modified = false;  // of its last call
};

class AudioInterceptorFilter;

// The conversion serving every registration of one format and flag.
class AudioCallbackDataProcessing {
 public:
  explicit AudioCallbackDataProcessing(AudioInterceptorFilter* filter);
  AudioCallbackDataProcessing(const AudioCallbackDataProcessing&) = delete;
  AudioCallbackDataProcessing& operator=(const AudioCallbackDataProcessing&) =
      delete;
  ~AudioCallbackDataProcessing();

  // True when equal to the stored format, or valid (each field 0 or
  // allowed) and then stored.
  bool SetCallbackFormat(const AudioCallbackFormat& format);
  const AudioCallbackFormat& format() const { return format_; }
  void set_read_only(bool read_only) { read_only_ = read_only; }
  bool read_only() const { return read_only_; }

  // Hands |frame| in the wanted format to the filter's DeliverFrame; a
  // writable processing brings the listeners' frames back into |frame|.
  void Process(AudioFrame* frame);

 private:
  AudioInterceptorFilter* const filter_;
  AudioCallbackFormat format_;
  bool read_only_ = true;
  AudioFrame scratch_;
  AudioCallbackFormat last_wanted_;
  std::unique_ptr<AudioCallbackReframer> forward_;
  AudioCallbackFormat last_stream_;
  std::unique_ptr<AudioCallbackReframer> backward_;
};

class AudioInterceptorFilter {
 public:
  // The samples-per-call factor of the format check: 40 to 8192 samples.
  static constexpr int32_t kNumSamplesFactor = 5;
  static constexpr int64_t kIgnoredCallMs = 500;
  static constexpr int64_t kSlowCallMs = 10;
  static constexpr int64_t kQuickCallMs = 5;
  static constexpr int32_t kSlowCallsBeforeWarning = 4;
  static constexpr int32_t kWarningRepeatLimit = 20000;

  // What a call's duration triggers (bits).
  enum TimingWarning : int32_t {
    kNoWarning = 0,
    kOverTenMs = 1,
    kFiveSlowCalls = 2,
  };

  // |clock| (null: the default clock) must outlive the filter.
  explicit AudioInterceptorFilter(int32_t id,
                                  const base::TickClock* clock = nullptr);
  AudioInterceptorFilter(const AudioInterceptorFilter&) = delete;
  AudioInterceptorFilter& operator=(const AudioInterceptorFilter&) = delete;
  virtual ~AudioInterceptorFilter();

  // Gives |frame| to every listener of the list being served.
  virtual void DeliverFrame(AudioFrame* frame);

  // Registers |listener| (replacing an earlier registration of it). An
  // invalid format registers nothing and logs a warning.
  void AddInterceptor(const base::Location& from_here,
                      const AudioInterceptorConfig& config,
                      std::weak_ptr<AudioInterceptorListener> listener);
  void RemoveInterceptor(std::weak_ptr<AudioInterceptorListener> listener);
  // Serves the writing listeners, then the reading ones. True when a
  // writing listener changed the frame.
  bool InterceptFrame(AudioFrame* frame, const std::string& stream_id);

  struct WritableFormat {
    int32_t sample_rate;
    int32_t channels;
    bool read_only;
  };
  std::vector<WritableFormat> GetWritableFormats();

  int32_t id() const { return id_; }

  // Updates |entry|'s slow-call count for a call of |elapsed_ms| and says
  // which warnings it deserves.
  static int32_t ApplyTimingRules(AudioInterceptorEntry* entry,
                                  int64_t elapsed_ms);

 private:
  using Entries = std::vector<std::shared_ptr<AudioInterceptorEntry>>;
  // Processings in registration order, each with its entries.
  using Map =
      std::vector<std::pair<std::shared_ptr<AudioCallbackDataProcessing>,
                            Entries>>;

  void RemoveLocked(const std::shared_ptr<AudioInterceptorListener>& listener);
  bool ServeMapLocked(Map* map, AudioFrame* frame);
  bool CallDirectLocked(Map* map, AudioFrame* frame);
  void CallEntryLocked(AudioInterceptorEntry* entry, AudioFrame* frame,
                       bool read_only);
  base::TimeTicks Now() const;

  base::Lock lock_;
  Map read_only_map_;
  Map writable_map_;
  Entries current_;
  bool current_read_only_ = true;
  const int32_t id_;
  std::string stream_id_;
  const base::TickClock* const clock_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_INTERCEPTOR_AUDIO_INTERCEPTOR_FILTER_H_
