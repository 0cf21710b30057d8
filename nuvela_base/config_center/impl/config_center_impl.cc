/*
 * Keeps configuration values in per-level tables in front of a key-value storage and answers
 * reads, writes and change notices. Number and string calls share the templates Lookup and Store,
 * which differ by type only in the tables passed in and the storage overload picked. Store runs
 * Lookup first to learn the old value, then writes and reports through its result whether the
 * visible value may have changed. Setters do not call observers; that takes a separate
 * NotifyConfigChanged. Tables are guarded by lock_, while observers and the flush timer are
 * confined to one queue each, so work on them is posted there.
 */
#include "nuvela_base/config_center/impl/config_center_impl.h"

#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "nuvela_base/core/dispatch_queue.h"
#include "nuvela_base/core/thread_manager.h"

namespace nuvela {

namespace {

constexpr char kPersistDomainPrefix[] = "com.nuvela.config.";
constexpr char kPersistAppIdKey[] = "nuvela.config.center.appid";

// Holds the lock shared for one scope, so the early returns in Lookup release it too. Do not open
// a ScopedWrite inside its scope: the writer would wait for this reader to leave.
class ScopedRead {
 public:
  explicit ScopedRead(base::ReadWriteLock& lock) : lock_(lock) {
    lock_.ReadAcquire();
  }
  ~ScopedRead() { lock_.ReadRelease(); }

 private:
  base::ReadWriteLock& lock_;
};

class ScopedWrite {
 public:
  explicit ScopedWrite(base::ReadWriteLock& lock) : lock_(lock) {
    lock_.WriteAcquire();
  }
  ~ScopedWrite() { lock_.WriteRelease(); }

 private:
  base::ReadWriteLock& lock_;
};

// The storage calls of each value kind.
std::optional<uint64_t> ReadStorage(KeyValueStorage& storage,
                                    const std::string& key,
                                    const uint64_t* /*kind*/) {
  // The found flag tells a stored 0 from an absent key; only the latter becomes an empty optional.
  KeyValueStorage::Uint64Result result = storage.GetUint64(key);
  if (!result.found)
    return std::nullopt;
  return result.value;
}

// The unnamed pointer only selects the overload by type; Lookup passes a null one, so it must not
// be dereferenced.
std::optional<std::string> ReadStorage(KeyValueStorage& storage,
                                       const std::string& key,
                                       const std::string* /*kind*/) {
  return storage.GetString(key);
}

void WriteStorage(KeyValueStorage& storage,
                  const std::string& key,
                  uint64_t value) {
  storage.SetUint64(key, value);
}

void WriteStorage(KeyValueStorage& storage,
                  const std::string& key,
                  const std::string& value) {
  storage.SetString(key, value);
}

// Has three outcomes: null for no entry, a pointer to an empty optional for an entry without a
// value, or a pointer to a value. The pointer leads into the map, so use it only while lock_ is
// held.
template <typename T>
const std::optional<T>* Find(const std::map<std::string, std::optional<T>>& table,
                             const std::string& key) {
  auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

}  // namespace

std::shared_ptr<KeyValueStorage> CreatePersistStorage(uint32_t app_id) {
  std::string domain = kPersistDomainPrefix + std::to_string(app_id);
  // With app id 0 and a recorded id of 42 the domain becomes "com.nuvela.config.42"; with none
  // recorded it stays "com.nuvela.config.0". A nonzero app_id never consults the global storage.
  if (app_id == 0) {
    KeyValueStorage::Uint32Result persisted =
        GetKeyValueStorage(kGlobalStorageDomain)->GetUint32(kPersistAppIdKey);
    if (persisted.found) {
      LOG(INFO) << base::StringPrintf(
          " GetPersistDomain with persist_appid: %u", persisted.value);
      domain = kPersistDomainPrefix + std::to_string(persisted.value);
    }
  }
  return GetKeyValueStorage(domain);
}

ConfigCenterImpl::ConfigCenterImpl() : ConfigCenterImpl(Options()) {}

ConfigCenterImpl::ConfigCenterImpl(Options options)
    : main_queue_(std::move(options.main_queue)),
      flush_queue_(std::move(options.flush_queue)) {
  known_missing_.max_load_factor(1.0f);
  std::shared_ptr<KeyValueStorage> storage =
      options.storage ? std::move(options.storage)
                      : CreatePersistStorage(app_id_);
  ScopedWrite hold(lock_);
  storage_ = std::move(storage);
}

// Destroying flush_timer_ cancels a flush still waiting on it, and a base timer has to be
// destroyed on the sequence it runs on.
ConfigCenterImpl::~ConfigCenterImpl() = default;

template <typename T>
std::pair<std::optional<T>, ConfigLevel> ConfigCenterImpl::Lookup(
    Tables<T>& tables,
    const std::string& key,
    std::optional<T> default_value) {
  bool read_storage = false;
  std::optional<T> stored;
  {
    // The returned pair is copied from the table before this guard releases the lock, so callers
    // never hold references into the maps.
    ScopedRead hold(lock_);
    if (const std::optional<T>* entry = Find(tables.memory, key))
      return {*entry, kMemory};
    if (const std::optional<T>* entry = Find(tables.persisted, key))
      return {*entry, kPersistent};
    // A key in this set skips the storage read and goes on to the fallback table.
    if (!known_missing_.count(key)) {
      read_storage = true;
      stored = ReadStorage(*storage_, key, static_cast<const T*>(nullptr));
    }
  }
  if (read_storage) {
    // The read lock was released at the end of the block above, because it cannot be upgraded to a
    // write lock while held.
    ScopedWrite hold(lock_);
    if (stored) {
      tables.persisted[key] = stored;
      return {std::move(stored), kPersistent};
    }
    // A persisted write may have come in since the read.
    if (!Find(tables.persisted, key))
      known_missing_.insert(key);
  }
  ScopedRead hold(lock_);
  if (const std::optional<T>* entry = Find(tables.fallback, key))
    return {*entry, kFallback};
  return {std::move(default_value), kDefault};
}

template <typename T>
bool ConfigCenterImpl::Store(Tables<T>& tables,
                             const std::string& key,
                             std::optional<T> value,
                             ConfigLevel level,
                             std::optional<T> default_value) {
  // Rejected before Lookup, so this call reads no storage and caches nothing.
  if (level == kDefault)
    return false;
  // Must come before the write, or the old value would be lost, and before any guard here, since
  // Lookup takes lock_ itself.
  const std::pair<std::optional<T>, ConfigLevel> old =
      Lookup(tables, key, std::move(default_value));
  if (level == kPersistent) {
    {
      // The cache changes before the storage does, so a lookup between the two blocks finds the
      // new entry instead of reading the storage. An empty value is cached as an empty entry,
      // which still ends lookups at this level.
      ScopedWrite hold(lock_);
      tables.persisted[key] = value;
      if (value)
        known_missing_.erase(key);
      else
        known_missing_.insert(key);
    }
    {
      ScopedRead hold(lock_);
      if (value)
        WriteStorage(*storage_, key, *value);
      else
        storage_->Remove(key);
    }
    // Comes after the storage write, so the flush delay is counted from a write already handed
    // over.
    ScheduleFlush();
  } else if (level == kMemory || level == kFallback) {
    ScopedWrite hold(lock_);
    (level == kMemory ? tables.memory : tables.fallback)[key] = value;
  } else {
    // Reached only by a number cast to ConfigLevel that is none of its enumerators.
    return false;
  }
  // Smaller numbers have priority: if the old value came from kMemory (0), a write at kPersistent
  // (1) stays hidden, so nothing visible changed.
  if (old.second < level)
    return false;
  if (old.first.has_value() != value.has_value())
    return true;
  // The caller's default counts as the old value: storing 5 for an unset key with default 5 gives
  // false, with default 0 true. Two empty values also compare as unchanged.
  return value.has_value() && *old.first != *value;
}

ConfigLookup ConfigCenterImpl::GetValue(const std::string& key,
                                        std::optional<uint64_t> default_value) {
  auto [value, source] = Lookup(numbers_, key, default_value);
  return {value, source};
}

ConfigStringLookup ConfigCenterImpl::GetStringValue(
    const std::string& key,
    std::optional<std::string> default_value) {
  auto [value, source] = Lookup(strings_, key, std::move(default_value));
  return {std::move(value), source};
}

bool ConfigCenterImpl::SetValue(const std::string& key,
                                std::optional<uint64_t> value,
                                ConfigLevel level,
                                std::optional<uint64_t> default_value) {
  return Store(numbers_, key, value, level, default_value);
}

bool ConfigCenterImpl::SetStringValue(
    const std::string& key,
    std::optional<std::string> value,
    ConfigLevel level,
    std::optional<std::string> default_value) {
  return Store(strings_, key, std::move(value), level,
               std::move(default_value));
}

bool ConfigCenterImpl::RemoveValue(const std::string& key, ConfigLevel level) {
  if (level != kMemory && level != kPersistent && level != kFallback)
    return false;
  bool erased = false;
  {
    ScopedWrite hold(lock_);
    if (level == kMemory) {
      // The || stops at the first success, so if both tables hold the key, the string entry
      // survives this call.
      erased = numbers_.memory.erase(key) || strings_.memory.erase(key);
    } else if (level == kFallback) {
      erased = numbers_.fallback.erase(key) || strings_.fallback.erase(key);
    } else {
      erased = numbers_.persisted.erase(key) || strings_.persisted.erase(key);
    }
  }
  if (level == kPersistent) {
    ScopedRead hold(lock_);
    // Runs even when no cached entry was erased; the result speaks of the tables only, so a key
    // present just in the storage gives false.
    storage_->Remove(key);
  }
  return erased;
}

std::shared_ptr<DispatchQueue> ConfigCenterImpl::MainQueue() {
  return main_queue_ ? main_queue_ : GetMainDispatchQueue();
}

std::shared_ptr<DispatchQueue> ConfigCenterImpl::FlushQueue() {
  return flush_queue_ ? flush_queue_
                      : GetDispatchQueue(kCommonThreadType, -1, {});
}

void ConfigCenterImpl::ScheduleFlush() {
  // Lets any thread request a flush while flush_timer_ is touched on its own queue alone.
  FlushQueue()->RunOrPostTask(
      FROM_HERE,
      base::BindOnce(&ConfigCenterImpl::ArmFlushTimer, base::Unretained(this)));
}

void ConfigCenterImpl::ArmFlushTimer() {
  // Created on first use so that the timer is built on the flush queue, not on the constructing
  // thread.
  if (!flush_timer_)
    flush_timer_ = std::make_unique<base::OneShotTimer>();
  if (flush_timer_->IsRunning()) {
    // Restarts the full delay: writes at 0 s and 0.4 s lead to one flush at about 1.4 s. Once the
    // timer has fired, the next write goes through Start again.
    flush_timer_->Reset();
    return;
  }
  flush_timer_->Start(
      FROM_HERE, base::TimeDelta::FromMicroseconds(kFlushDelayUs),
      base::BindOnce(&ConfigCenterImpl::FlushStorage, base::Unretained(this)));
}

void ConfigCenterImpl::FlushStorage() {
  ScopedRead hold(lock_);
  storage_->Flush();
}

void ConfigCenterImpl::NotifyConfigChanged(const std::string& key) {
  // Always posted, even from the main queue, so observers do not run inside the caller's own
  // stack. The key is copied into the task.
  MainQueue()->PostTask(FROM_HERE,
                        base::BindOnce(&ConfigCenterImpl::RunObservers,
                                       base::Unretained(this), key));
}

void ConfigCenterImpl::RunObservers(const std::string& key) {
  auto found = observers_.find(key);
  if (found == observers_.end())
    return;
  // A copy: an observer may add or remove observers while it is called.
  const auto observers = found->second;
  // Iterating the copy means an observer removed during this round may still be called in it. The
  // locked pointer keeps each observer alive through its call, and expired ones are skipped.
  for (const std::weak_ptr<ConfigObserver>& weak : observers) {
    if (std::shared_ptr<ConfigObserver> observer = weak.lock())
      observer->OnConfigChanged(key);
  }
}

void ConfigCenterImpl::AddObserver(const std::string& key,
                                   std::weak_ptr<ConfigObserver> observer) {
  MainQueue()->RunOrPostTask(
      FROM_HERE, base::BindOnce(
                     [](ConfigCenterImpl* center, const std::string& key,
                        const std::weak_ptr<ConfigObserver>& observer) {
                       center->observers_[key].insert(observer);
                     },
                     base::Unretained(this), key, std::move(observer)));
}

void ConfigCenterImpl::RemoveObserver(const std::string& key,
                                      std::weak_ptr<ConfigObserver> observer) {
  MainQueue()->RunOrPostTask(
      FROM_HERE, base::BindOnce(
                     [](ConfigCenterImpl* center, const std::string& key,
                        const std::weak_ptr<ConfigObserver>& observer) {
                       auto found = center->observers_.find(key);
                       if (found == center->observers_.end())
                         return;
                       // The set orders by ownership, not by address, so an observer that has
                       // already expired can still be found and erased.
                       found->second.erase(observer);
                       if (found->second.empty())
                         center->observers_.erase(found);
                     },
                     base::Unretained(this), key, std::move(observer)));
}

}  // namespace nuvela
