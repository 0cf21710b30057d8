// AudioBgmPcmCache: a small least-recently-used cache of fully decoded
// background music (48 kHz stereo 16-bit PCM) keyed by path, so that a file
// played again needs no decoding.
//
//   auto cache = std::make_shared<AudioBgmPcmCache>(10);
//   cache->Put("/a.mp3", pcm);         // the entry, now most recent
//   cache->Find("/a.mp3");             // the entry (and most recent again)
//   cache->Find("/b.mp3");             // null
//
// Putting a new path into a full cache drops the least recently used
// entry; putting a cached path replaces its PCM. Buffers are shared with
// the caller, not copied.
//
// Threading: no lock; the service uses it on "nuvela_main" only.
#ifndef AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_
#define AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "nuvela_base/core/shared_byte_buffer.h"

namespace nuvela {

class AudioBgmPcmCache {
 public:
  struct Entry {
    std::string path;
    SharedByteBuffer pcm;
  };

  // |capacity| entries at most; 0 for no limit.
  explicit AudioBgmPcmCache(int32_t capacity) : capacity_(capacity) {}
  AudioBgmPcmCache(const AudioBgmPcmCache&) = delete;
  AudioBgmPcmCache& operator=(const AudioBgmPcmCache&) = delete;

  // The entry of |path|, moved to the front; null when absent.
  std::shared_ptr<Entry> Find(const std::string& path);
  // Stores |pcm| under |path| as the most recent entry, replacing an entry
  // of the same path or else making room by dropping the least recent ones.
  std::shared_ptr<Entry> Put(const std::string& path,
                             const SharedByteBuffer& pcm);
  // Takes |entry| out; one not held changes nothing.
  void Remove(const std::shared_ptr<Entry>& entry);
  void Clear();

  int32_t capacity() const { return capacity_; }
  int32_t size() const { return static_cast<int32_t>(entries_.size()); }

 private:
  using List = std::list<std::shared_ptr<Entry>>;

  const int32_t capacity_;
  // Most recently used first.
  List entries_;
  std::map<std::string, List::iterator> index_;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_BGM_SERVICE_AUDIO_BGM_PCM_CACHE_H_
