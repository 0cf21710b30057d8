// AudioBgmPositionWatcher: the process-wide table of the current playback
// position (ms) of each background-music id. Sources register an id when
// they preload or start and remove it when destroyed; sources and data
// providers record the read position after every read and seek.
//
//   AudioBgmPositionWatcher* watcher = AudioBgmPositionWatcherImpl::GetInstance();
//   watcher->AddBgm(7);
//   watcher->SetCurrentPosition(7, 1500);
//   watcher->GetCurrentPosition(7);   // 1500
//
// Ids are keyed by their low 32 bits (as a signed 32-bit value): ids that
// differ only above them share an entry. Unknown ids are logged (tag
// "audio_log][audio-bgm") and change nothing.
//
// Threading: any thread; SetCurrentPosition runs on the real-time audio
// thread after every frame, so writers hold the lock only for a map update
// and readers share it.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_POSITION_WATCHER_IMPL_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_POSITION_WATCHER_IMPL_H_

#include <stdint.h>

#include <map>
#include <shared_mutex>

namespace nuvela {

class AudioBgmPositionWatcher {
 public:
  virtual ~AudioBgmPositionWatcher() = default;
  // Stores the position of a registered id.
  virtual void SetCurrentPosition(int64_t id, int64_t position_ms) = 0;
  // The position of a registered id, else 0.
  virtual int64_t GetCurrentPosition(int64_t id) = 0;
  // Registers |id| at position 0 (an id present is reset to 0).
  virtual void AddBgm(int64_t id) = 0;
  virtual void RemoveBgm(int64_t id) = 0;
};

class AudioBgmPositionWatcherImpl : public AudioBgmPositionWatcher {
 public:
  // The process's table, made on first use and kept until exit.
  static AudioBgmPositionWatcherImpl* GetInstance();

  AudioBgmPositionWatcherImpl() = default;
  AudioBgmPositionWatcherImpl(const AudioBgmPositionWatcherImpl&) = delete;
  AudioBgmPositionWatcherImpl& operator=(const AudioBgmPositionWatcherImpl&) =
      delete;

  void SetCurrentPosition(int64_t id, int64_t position_ms) override;
  int64_t GetCurrentPosition(int64_t id) override;
  void AddBgm(int64_t id) override;
  void RemoveBgm(int64_t id) override;

 private:
  std::shared_mutex mutex_;
  std::map<int32_t, int64_t> positions_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_POSITION_WATCHER_IMPL_H_
