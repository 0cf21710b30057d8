// ConfigCenterImpl: the store behind ConfigCenter (config_center.h). Values
// live at three levels — memory, persisted, fallback — looked up in that
// order; persisted values are written through to a KeyValueStorage and
// cached, and keys the storage lacks are remembered so that it is read at
// most once per key until a persisted write gives the key a value.
//
//   ConfigCenterImpl center(options);   // tests; else ConfigCenter::GetInstance
//   center.SetValue("k", 5, kPersistent, std::nullopt);  // true: 5 is new
//   center.GetValue("k", 0);            // {5, kPersistent}
//   center.SetValue("k", std::nullopt, kMemory, 0);      // true: hidden now
//   center.GetValue("k", 9);            // {nullopt, kMemory}: an empty
//                                       // entry ends the lookup
//
// Numbers (booleans and 32-bit integers widened) and strings are kept in
// separate tables; one key may have both. A burst of persisted writes makes
// one storage Flush, one second after the last of them, on the common runner
// (thread type 701). Observers hear of changes on "nuvela_main".
//
// Threading: lookups and writes may come from any thread. One reader-writer
// lock guards the tables, the known-missing set and the storage; storage
// calls are made under the read lock, so the storage must be thread-safe.
// The observers are touched only on the main queue, the flush timer only on
// the flush queue.
#ifndef NUVELA_BASE_CONFIG_CENTER_IMPL_CONFIG_CENTER_IMPL_H_
#define NUVELA_BASE_CONFIG_CENTER_IMPL_CONFIG_CENTER_IMPL_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "base/synchronization/read_write_lock.h"
#include "base/timer/timer.h"
#include "nuvela_base/config_center/key_value_storage.h"

namespace nuvela {

class DispatchQueue;

// The level a value is written at, and the source a lookup reports.
enum ConfigLevel : int32_t {
  kMemory = 0,      // memory only; highest priority
  kPersistent = 1,  // written through to the storage, cached in memory
  kFallback = 2,    // memory only; below the persisted values
  kDefault = 3,     // source: nothing found, the caller's default; level:
                    // writes nothing
};

struct ConfigLookup {
  std::optional<uint64_t> value;
  ConfigLevel source = kDefault;
};

struct ConfigStringLookup {
  std::optional<std::string> value;
  ConfigLevel source = kDefault;
};

// Told of changes to the keys it observes. OnConfigChanged runs on
// "nuvela_main", after the change, once per change and registration key.
class ConfigObserver {
 public:
  virtual void OnConfigChanged(const std::string& key) = 0;
  virtual ~ConfigObserver() = default;
};

// Where the persisted values live: "com.nuvela.config.<app id>", where an
// app id of 0 takes the one recorded under "nuvela.config.center.appid" in
// the global storage, when there is one.
std::shared_ptr<KeyValueStorage> CreatePersistStorage(uint32_t app_id);

class ConfigCenterImpl {
 public:
  // What a centre of its own (tests) changes; ConfigCenter::GetInstance
  // takes the defaults.
  struct Options {
    // Null: CreatePersistStorage(0).
    std::shared_ptr<KeyValueStorage> storage;
    // Null: "nuvela_main" (thread type 0). Observers run here.
    std::shared_ptr<DispatchQueue> main_queue;
    // Null: the common runner (thread type 701). The flush timer runs here;
    // the queue's thread must have a sequenced task runner handle.
    std::shared_ptr<DispatchQueue> flush_queue;
  };

  // The delay from the last persisted write to the storage Flush.
  static constexpr int64_t kFlushDelayUs = 1000000;

  ConfigCenterImpl();
  explicit ConfigCenterImpl(Options options);
  ConfigCenterImpl(const ConfigCenterImpl&) = delete;
  ConfigCenterImpl& operator=(const ConfigCenterImpl&) = delete;
  // A centre of its own must outlive what it posted: destroy it on its
  // flush queue's thread once both queues ran idle.
  ~ConfigCenterImpl();

  // The value of |key|: the memory entry, else the persisted one (cached or
  // read from the storage), else the fallback entry, else |default_value|
  // with source kDefault. An entry holding no value still ends the lookup.
  ConfigLookup GetValue(const std::string& key,
                        std::optional<uint64_t> default_value);
  ConfigStringLookup GetStringValue(const std::string& key,
                                    std::optional<std::string> default_value);

  // Stores |value| (an empty optional makes an empty entry) at |level|;
  // kDefault stores nothing. True when the effective value may have changed:
  // no higher level decides it and the old and new values differ.
  // |default_value| only serves the lookup of the old value.
  bool SetValue(const std::string& key,
                std::optional<uint64_t> value,
                ConfigLevel level,
                std::optional<uint64_t> default_value);
  bool SetStringValue(const std::string& key,
                      std::optional<std::string> value,
                      ConfigLevel level,
                      std::optional<std::string> default_value);

  // Erases the key's entry at |level|: the number's, else the string's. At
  // kPersistent the storage forgets the key too. True when an entry went.
  bool RemoveValue(const std::string& key, ConfigLevel level);

  // Posts to the main queue the calls of OnConfigChanged(|key|) on every
  // live observer of |key|.
  void NotifyConfigChanged(const std::string& key);

  // Register or drop |observer| for |key|, on the main queue (at once when
  // called there). One observer object is held at most once per key.
  void AddObserver(const std::string& key,
                   std::weak_ptr<ConfigObserver> observer);
  void RemoveObserver(const std::string& key,
                      std::weak_ptr<ConfigObserver> observer);

  uint32_t app_id() const { return app_id_; }

 private:
  template <typename T>
  struct Tables {
    std::map<std::string, std::optional<T>> memory;
    std::map<std::string, std::optional<T>> persisted;
    std::map<std::string, std::optional<T>> fallback;
  };

  template <typename T>
  std::pair<std::optional<T>, ConfigLevel> Lookup(Tables<T>& tables,
                                                  const std::string& key,
                                                  std::optional<T> fallback);
  template <typename T>
  bool Store(Tables<T>& tables,
             const std::string& key,
             std::optional<T> value,
             ConfigLevel level,
             std::optional<T> default_value);
  std::shared_ptr<DispatchQueue> MainQueue();
  std::shared_ptr<DispatchQueue> FlushQueue();
  void ScheduleFlush();
  void ArmFlushTimer();
  void FlushStorage();
  void RunObservers(const std::string& key);

  base::ReadWriteLock lock_;
  std::shared_ptr<KeyValueStorage> storage_;
  Tables<uint64_t> numbers_;
  std::unordered_set<std::string> known_missing_;
  Tables<std::string> strings_;
  uint32_t app_id_ = 0;
  // Main queue only.
  std::map<std::string,
           std::set<std::weak_ptr<ConfigObserver>,
                    std::owner_less<std::weak_ptr<ConfigObserver>>>>
      observers_;
  // Flush queue only.
  std::unique_ptr<base::OneShotTimer> flush_timer_;
  const std::shared_ptr<DispatchQueue> main_queue_;
  const std::shared_ptr<DispatchQueue> flush_queue_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CONFIG_CENTER_IMPL_CONFIG_CENTER_IMPL_H_
