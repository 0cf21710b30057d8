/*
 * Keeps entries in a list ordered by use and indexes them by path with iterators into that list.
 * The two change together: an index value points at the node whose entry carries that path.
 */
#include "audio/engine2/bgm_service/audio_bgm_pcm_cache.h"

namespace nuvela {

std::shared_ptr<AudioBgmPcmCache::Entry> AudioBgmPcmCache::Find(
    const std::string& path) {
  auto it = index_.find(path);
  if (it == index_.end())
    return nullptr;
  // Relinks the node without copying it, so the iterator in the index stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return *it->second;
}

std::shared_ptr<AudioBgmPcmCache::Entry> AudioBgmPcmCache::Put(
    const std::string& path,
    const SharedByteBuffer& pcm) {
  auto it = index_.find(path);
  if (it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  } else if (capacity_ != 0) {
    // The emptiness test keeps a negative capacity from looping forever.
    while (!entries_.empty() &&
           static_cast<int64_t>(entries_.size()) >= capacity_) {
      // The index goes first because its key is read from the entry about to be popped.
      index_.erase(entries_.back()->path);
      entries_.pop_back();
    }
  }
  auto entry = std::make_shared<Entry>(Entry{path, pcm});
  entries_.push_front(entry);
  index_[path] = entries_.begin();
  return entry;
}

void AudioBgmPcmCache::Remove(const std::shared_ptr<Entry>& entry) {
  if (!entry)
    return;
  auto it = index_.find(entry->path);
  // A path put again has a newer entry, which an old handle must not remove.
  if (it == index_.end() || *it->second != entry)
    return;
  entries_.erase(it->second);
  index_.erase(it);
}

void AudioBgmPcmCache::Clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace nuvela
