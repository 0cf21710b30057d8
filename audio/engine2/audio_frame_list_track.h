// AudioFrameListTrack: the track behind CreateAudioTrack (audio_track.h): a
// list of 20 ms frames fed through a frame splitter, read whole or sliced,
// with cache limits, loading, volume, level and a health monitor.
//
// Threading: one lock per track guards everything but the conversion of
// reads in another format, which has its own lock; listeners and providers
// are called without either.
#ifndef AUDIO_ENGINE2_AUDIO_FRAME_LIST_TRACK_H_
#define AUDIO_ENGINE2_AUDIO_FRAME_LIST_TRACK_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "audio/common/audio_util.h"
#include "audio/engine2/audio_slicing_buffer.h"
#include "audio/engine2/audio_track.h"
#include "audio/engine2/audio_track_health_monitor.h"
#include "base/synchronization/lock.h"

namespace nuvela {

class FrameSplitter;
class PcmFormatConverter;
class VolumeProcessor;

class AudioFrameListTrack
    : public AudioTrackReader,
      public AudioTrackWriter,
      public std::enable_shared_from_this<AudioFrameListTrack> {
 public:
  static constexpr int32_t kFrameMs = 20;
  static constexpr int32_t kMaxCacheMs = 2000;
  // Reads longer than the slicing buffer holds are refused.
  static constexpr int32_t kMaxReadMs = 40;

  AudioFrameListTrack(int32_t type,
                      const std::string& id,
                      PresentationTimestamp* timestamps,
                      const base::TickClock* clock);
  AudioFrameListTrack(const AudioFrameListTrack&) = delete;
  AudioFrameListTrack& operator=(const AudioFrameListTrack&) = delete;
  ~AudioFrameListTrack() override;

  // AudioTrack:
  int32_t GetType() const override { return type_; }
  std::string GetId() const override { return id_; }
  int32_t GetCachedDurationMs() override;
  std::shared_ptr<AudioTrackReader> GetReader() override;
  std::shared_ptr<AudioTrackWriter> GetWriter() override;

  // AudioTrackReader:
  void SetDataListener(std::weak_ptr<AudioTrackDataListener> l) override;
  void SetVolume(int32_t volume) override;
  int32_t GetVolume() override;
  void SetMaxCacheMs(int32_t ms) override;
  void SetMinCacheMs(int32_t ms) override;
  void SetForceLoadingMs(int32_t ms) override;
  bool HasReceivedFirstFrame() override { return first_frame_.load(); }
  int32_t GetLevel() override;
  std::shared_ptr<AudioFrame> ReadFrame(int32_t duration_ms) override;
  std::shared_ptr<AudioFrame> ReadFrame(const AudioStreamFormat& format,
                                        int32_t duration_ms) override;

  // AudioTrackWriter:
  void SetDataProvider(std::weak_ptr<AudioTrackDataProvider> p) override;
  void Clear() override;
  int32_t WriteFrame(std::shared_ptr<AudioFrame> frame) override;
  int32_t GetPendingEncodedFrames() override { return 0; }

 private:
  void ResetLocked();
  std::shared_ptr<AudioFrame> PopLocked();
  int32_t ListMsLocked() const {
    return kFrameMs * static_cast<int32_t>(frames_.size());
  }

  AudioStreamFormat format_;
  std::unique_ptr<VolumeProcessor> volume_;
  AudioLevelMeter meter_;
  const int32_t type_;
  AudioTrackHealthMonitor monitor_;
  base::Lock lock_;
  const std::string id_;
  std::atomic<int32_t> max_cache_ms_{kMaxCacheMs};
  int32_t min_cache_ms_ = 0;
  int32_t force_loading_ms_ = 0;
  bool loading_ = false;
  std::atomic<bool> first_frame_{false};
  std::weak_ptr<AudioTrackDataListener> listener_;
  std::weak_ptr<AudioTrackDataProvider> provider_;
  base::Lock converter_lock_;
  std::unique_ptr<PcmFormatConverter> converter_;
  std::shared_ptr<FrameSplitter> splitter_;
  std::deque<std::shared_ptr<AudioFrame>> frames_;
  AudioSlicingBuffer slicer_;
  PresentationTimestamp* const timestamps_;
  const base::TickClock* const clock_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_AUDIO_FRAME_LIST_TRACK_H_
