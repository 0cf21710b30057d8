/*
 * Keeps one map from a 32-bit key to a position behind a shared mutex. An entry lives from AddBgm
 * to RemoveBgm, and the setter and getter work only on entries that exist. Each method reduces its
 * id with Key first, so all of them reach the same entry for an id. The log calls come after the
 * locked block has closed, which keeps formatting and output out of the time other threads wait.
 */
#include "audio/engine2/bgm_service/audio_bgm_position_watcher_impl.h"

#include <mutex>

#include "audio/common/audio_log_tags.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr int32_t kLogInfo = 0;
// Unknown ids arrive once per frame from the audio thread.
constexpr int32_t kUnknownIdLogInterval = 20000;

// The cast reads the low half as signed: 0x1FFFFFFFE becomes 0xFFFFFFFE, which is -2.
int32_t Key(int64_t id) {
  return static_cast<int32_t>(static_cast<uint32_t>(id & 0xffffffff));
}

}  // namespace

AudioBgmPositionWatcherImpl* AudioBgmPositionWatcherImpl::GetInstance() {
  // Never deleted, so no destructor runs at exit under a thread that still uses the table.
  static AudioBgmPositionWatcherImpl* instance =
      new AudioBgmPositionWatcherImpl();
  return instance;
}

void AudioBgmPositionWatcherImpl::SetCurrentPosition(int64_t id,
                                                     int64_t position_ms) {
  {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    auto it = positions_.find(Key(id));
    // A missing id is not inserted, so a late update cannot bring back an entry that RemoveBgm
    // took out.
    if (it != positions_.end()) {
      it->second = position_ms;
      return;
    }
  }
  LogPrintTaggedLimited(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                        kUnknownIdLogInterval,
                        "Failed set current position, bgm_id:%d not find in map",
                        Key(id));
}

int64_t AudioBgmPositionWatcherImpl::GetCurrentPosition(int64_t id) {
  {
    std::shared_lock<std::shared_mutex> hold(mutex_);
    auto it = positions_.find(Key(id));
    if (it != positions_.end())
      return it->second;
  }
  LogPrintTaggedLimited(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                        kUnknownIdLogInterval,
                        "Failed get current position, bgm_id:%d not find in map",
                        Key(id));
  // A freshly added id gives 0 as well, so the result alone does not tell the two cases apart.
  return 0;
}

void AudioBgmPositionWatcherImpl::AddBgm(int64_t id) {
  bool existed = false;
  int64_t old_position = 0;
  {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    // emplace leaves an existing entry untouched and returns an iterator to it, so one lookup both
    // adds a new id and reaches the old position, which is copied for the log before the reset.
    auto inserted = positions_.emplace(Key(id), 0);
    if (!inserted.second) {
      existed = true;
      old_position = inserted.first->second;
      inserted.first->second = 0;
    }
  }
  if (existed) {
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "Already exits bgm bgm_id:%d pos_ms:%lld", Key(id),
                   static_cast<long long>(old_position));
  }
}

void AudioBgmPositionWatcherImpl::RemoveBgm(int64_t id) {
  size_t removed = 0;
  {
    std::unique_lock<std::shared_mutex> hold(mutex_);
    removed = positions_.erase(Key(id));
  }
  if (!removed) {
    LogPrintTagged(kLogInfo, __FILE__, __LINE__, &kAudioBgmLogTag,
                   "Failed remove bgm bgm_id, bgm_id:%d not find in map",
                   Key(id));
  }
}

}  // namespace nuvela
