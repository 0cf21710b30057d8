// The config centre as the core services see it: typed key lookups with
// defaults, the record of the base configuration key strings, and the
// registry of persistent key/value stores.
//
//   nuvela::ConfigCenterImpl* config = nuvela::ConfigCenter::GetInstance();
//   std::optional<nuvela::ConfigValue> v = config->GetValue(
//       "Nuvela.engine.enable.online.log.report", nuvela::kConfigInt32,
//       nuvela::ConfigValue(int32_t{0}));   // nullopt: nothing is set
//   config->SetValue("Nuvela.engine.enable.online.log.report",
//                    nuvela::ConfigValue(int32_t{1}));
//
// This is the smallest config centre that answers the lookups of the core
// services: values live in memory only and nothing is persisted. The full
// config centre (per-application persistence, the persisted cache, the
// missing-key record) keeps these names and signatures, so callers do not
// change when it arrives.
//
// Threading: every function may be called from any thread; lookups take the
// centre's read lock, changes its write lock.
#ifndef NUVELA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_
#define NUVELA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/synchronization/read_write_lock.h"

namespace nuvela {

// The value types of a lookup; a value's index in ConfigValue is its type.
enum ConfigValueType : int32_t {
  kConfigBool = 0,
  kConfigInt32 = 1,
  kConfigInt64 = 2,
  kConfigDouble = 3,
  kConfigString = 4,
};

using ConfigValue = std::variant<bool, int32_t, int64_t, double, std::string>;

class ConfigCenterImpl {
 public:
  ConfigCenterImpl() = default;
  ConfigCenterImpl(const ConfigCenterImpl&) = delete;
  ConfigCenterImpl& operator=(const ConfigCenterImpl&) = delete;

  // The value stored under |key| when it has the type |type|; nullopt when
  // there is none or it has another type. |default_value| is the caller's
  // default, which the persisted lookups of the full centre record; it is
  // never returned here.
  std::optional<ConfigValue> GetValue(const std::string& key,
                                      ConfigValueType type,
                                      const ConfigValue& default_value);

  // Stores |value| under |key|, replacing any earlier value.
  void SetValue(const std::string& key, ConfigValue value);

  // Forgets the value of |key|.
  void RemoveValue(const std::string& key);

 private:
  base::ReadWriteLock lock_;
  std::map<std::string, ConfigValue> values_;
};

class ConfigCenter {
 public:
  // The process-wide config centre, made on first use, never destroyed.
  static ConfigCenterImpl* GetInstance();
};

// The base configuration key strings, made on first use.
struct BaseConfigKeys {
  static const BaseConfigKeys& GetInstance();

  // Crash records on or off (default 1).
  std::string crash_report_enabled = "com.nuvela.base.crash.report.enabled";
  // Log lines forwarded to the online log operator (default 0).
  std::string enable_online_log_report =
      "Nuvela.engine.enable.online.log.report";
};

// Persistent key/value storage of one domain.
class KeyValueStorage {
 public:
  struct Uint32Result {
    bool found = false;
    uint32_t value = 0;
  };
  struct Uint64Result {
    bool found = false;
    uint64_t value = 0;
  };

  virtual ~KeyValueStorage() = default;
  virtual void SetUint32(const std::string& key, uint32_t value) = 0;
  virtual void SetUint64(const std::string& key, uint64_t value) = 0;
  virtual void SetString(const std::string& key, const std::string& value) = 0;
  virtual void Remove(const std::string& key) = 0;
  // Makes earlier writes durable.
  virtual void Flush() = 0;
  virtual Uint32Result GetUint32(const std::string& key) = 0;
  virtual Uint64Result GetUint64(const std::string& key) = 0;
  virtual std::optional<std::string> GetString(const std::string& key) = 0;
};

// The storage domain of values shared by the whole process.
inline constexpr char kGlobalStorageDomain[] = "com.nuvela.storage.global";

// Makes, once, the process-wide registry of stores.
void EnsureStorageRegistry();

// The store of |domain|, made on first request and kept per domain: every
// call for one domain shares one object. The stores here keep their values
// in memory for the life of the process.
std::shared_ptr<KeyValueStorage> GetKeyValueStorage(const std::string& domain);

}  // namespace nuvela

#endif  // NUVELA_BASE_CONFIG_CENTER_CONFIG_CENTER_H_
