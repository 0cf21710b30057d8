#include "nuvela_base/config_center/config_center.h"

#include <mutex>
#include <utility>

namespace nuvela {

namespace {

// Holds |lock| for reading, or writing, for a scope.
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

}  // namespace

std::optional<ConfigValue> ConfigCenterImpl::GetValue(
    const std::string& key,
    ConfigValueType type,
    const ConfigValue& /*default_value*/) {
  ScopedRead hold(lock_);
  auto found = values_.find(key);
  if (found == values_.end() ||
      found->second.index() != static_cast<size_t>(type)) {
    return std::nullopt;
  }
  return found->second;
}

void ConfigCenterImpl::SetValue(const std::string& key, ConfigValue value) {
  ScopedWrite hold(lock_);
  values_[key] = std::move(value);
}

void ConfigCenterImpl::RemoveValue(const std::string& key) {
  ScopedWrite hold(lock_);
  values_.erase(key);
}

ConfigCenterImpl* ConfigCenter::GetInstance() {
  static ConfigCenterImpl* const center = new ConfigCenterImpl;
  return center;
}

const BaseConfigKeys& BaseConfigKeys::GetInstance() {
  static const BaseConfigKeys* const keys = new BaseConfigKeys;
  return *keys;
}

namespace {

class MemoryKeyValueStorage : public KeyValueStorage {
 public:
  void SetUint32(const std::string& key, uint32_t value) override {
    std::lock_guard<std::mutex> hold(lock_);
    values_[key] = uint64_t{value};
  }
  void SetUint64(const std::string& key, uint64_t value) override {
    std::lock_guard<std::mutex> hold(lock_);
    values_[key] = value;
  }
  void SetString(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> hold(lock_);
    values_[key] = value;
  }
  void Remove(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    values_.erase(key);
  }
  void Flush() override {}
  Uint32Result GetUint32(const std::string& key) override {
    Uint64Result wide = GetUint64(key);
    return {wide.found, static_cast<uint32_t>(wide.value)};
  }
  Uint64Result GetUint64(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = values_.find(key);
    if (found == values_.end())
      return {};
    if (const uint64_t* number = std::get_if<uint64_t>(&found->second))
      return {true, *number};
    return {};
  }
  std::optional<std::string> GetString(const std::string& key) override {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = values_.find(key);
    if (found == values_.end())
      return std::nullopt;
    if (const std::string* text = std::get_if<std::string>(&found->second))
      return *text;
    return std::nullopt;
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::variant<uint64_t, std::string>> values_;
};

struct StorageRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<KeyValueStorage>> stores;
};

StorageRegistry& Registry() {
  static StorageRegistry* const registry = new StorageRegistry;
  return *registry;
}

}  // namespace

void EnsureStorageRegistry() {
  Registry();
}

std::shared_ptr<KeyValueStorage> GetKeyValueStorage(const std::string& domain) {
  StorageRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  std::shared_ptr<KeyValueStorage>& global =
      registry.stores[kGlobalStorageDomain];
  if (!global)
    global = std::make_shared<MemoryKeyValueStorage>();
  std::shared_ptr<KeyValueStorage>& store = registry.stores[domain];
  if (!store)
    store = std::make_shared<MemoryKeyValueStorage>();
  return store;
}

}  // namespace nuvela
