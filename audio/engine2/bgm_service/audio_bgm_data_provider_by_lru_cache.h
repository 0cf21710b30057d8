// AudioBgmDataProviderByLruCache: the provider that plays a file decoded
// earlier, from the PCM cache's buffer, without a decoder or a thread.
//
//   auto provider = std::make_shared<AudioBgmDataProviderByLruCache>(id);
//   provider->SetPcmBuffer(entry->pcm);   // true; duration from the size
//   provider->Open(params, 0, 0, false, base::BindOnce(&OnOpened));
//   // OnOpened(path, 0, "") on "nuvela_main" (before Open returns there)
//   provider->ReadFrame(20);              // 3840 bytes from position 0
//
// The buffer stays shared with the cache and is never written. Seeks move
// only the read position (outside the play range too); reads and IsEnded
// are those of every provider (see audio_bgm_data_provider.h).
//
// Threading: reads and IsEnded on the audio thread, the rest on
// "nuvela_main"; the ring buffer's lock separates them.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_LRU_CACHE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_LRU_CACHE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "audio/engine2/bgm_service/audio_bgm_data_provider.h"
#include "audio/engine2/bgm_service/audio_bgm_pcm_ring_buffer.h"

namespace nuvela {

class AudioBgmDataProviderByLruCache : public AudioBgmDataProvider {
 public:
  // |id| names the music in the position watcher.
  explicit AudioBgmDataProviderByLruCache(int64_t id) : id_(id) {}
  AudioBgmDataProviderByLruCache(const AudioBgmDataProviderByLruCache&) =
      delete;
  AudioBgmDataProviderByLruCache& operator=(
      const AudioBgmDataProviderByLruCache&) = delete;
  ~AudioBgmDataProviderByLruCache() override = default;

  // Takes a non-empty buffer (false and a warning otherwise).
  bool SetPcmBuffer(const SharedByteBuffer& buffer) override;
  // Always empty: the buffer is cached already.
  SharedByteBuffer GetPcmBuffer() override;
  // Sets the range against the buffer's duration and seeks to its start;
  // an empty range completes with -1 and "The play range is invalid".
  void Open(const AudioBgmParams& params, int64_t start_ms, int64_t end_ms,
            bool precise, AudioBgmOpenCallback done) override;
  void SetListener(
      std::weak_ptr<AudioBgmDataProviderListener> /*listener*/) override {}
  void Start(int32_t /*decode_interval_ms*/) override {}
  void Stop() override {}
  void Seek(int64_t position_ms, int64_t request_time_ms) override;
  std::shared_ptr<AudioFrame> ReadFrame(int64_t duration_ms) override;
  std::shared_ptr<AudioFrame> ReadFrameBackward(int64_t duration_ms) override;
  int64_t GetPositionMs() override;
  bool IsEnded() override;
  std::string GetMusicInfo(int64_t /*what*/) override { return std::string(); }
  int64_t GetDurationMs() override { return duration_ms_.load(); }
  int64_t GetStartMs() override { return start_ms_.load(); }
  int64_t GetEndMs() override { return end_ms_.load(); }
  int32_t GetRetryCount() override { return 0; }
  // Never: the buffer is cached already.
  bool IsFullyDecoded() override { return false; }
  std::pair<int64_t, int64_t> GetTransferStats() override { return {0, 0}; }
  // Not supported (a warning).
  void SetTrackIndex(int32_t index) override;
  int32_t GetTrackCount() override { return -1; }
  void Destroy() override {}

  const std::string& path() const { return path_; }

 private:
  const int64_t id_;
  std::string path_;
  AudioBgmPcmRingBuffer ring_;
  std::atomic<int64_t> duration_ms_{0};
  std::atomic<int64_t> start_ms_{0};
  std::atomic<int64_t> end_ms_{0};
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_DATA_PROVIDER_BY_LRU_CACHE_H_
