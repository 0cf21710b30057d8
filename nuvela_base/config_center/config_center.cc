/*
 * Puts typed, process-wide functions in front of one ConfigCenterImpl. Readers of numbers widen
 * the caller's default to 64 bits, pass it into the lookup and convert the answer back to their
 * own type. Writers store first and notify observers afterwards, and only when the store reports
 * that the effective value may have changed.
 */
#include "nuvela_base/config_center/config_center.h"

#include <utility>

namespace nuvela {

// The static is initialised once even when threads race to it, and the object is never deleted, so
// calls made during process exit still find it.
ConfigCenterImpl* ConfigCenter::GetInstance() {
  static ConfigCenterImpl* const center = new ConfigCenterImpl;
  return center;
}

void ConfigCenter::AddObserver(const std::string& key,
                               std::weak_ptr<ConfigObserver> observer) {
  GetInstance()->AddObserver(key, std::move(observer));
}

void ConfigCenter::RemoveObserver(const std::string& key,
                                  std::weak_ptr<ConfigObserver> observer) {
  GetInstance()->RemoveObserver(key, std::move(observer));
}

int32_t GetConfigInt(const std::string& key, int32_t default_value) {
  // The default is sign-extended, so -1 travels as 64 one bits and its low 32 bits read back as
  // -1. A stored 0x100000005 reads as 5.
  ConfigLookup lookup = ConfigCenter::GetInstance()->GetValue(
      key, static_cast<uint64_t>(static_cast<int64_t>(default_value)));
  if (!lookup.value)
    return default_value;
  return static_cast<int32_t>(static_cast<uint32_t>(*lookup.value));
}

bool GetConfigBool(const std::string& key, bool default_value) {
  ConfigLookup lookup =
      ConfigCenter::GetInstance()->GetValue(key, default_value ? 1 : 0);
  // All 64 bits count: 0x100000000 is true here, though GetConfigInt reads it as 0.
  return lookup.value ? *lookup.value != 0 : default_value;
}

int64_t GetConfigInt64(const std::string& key, int64_t default_value) {
  ConfigLookup lookup = ConfigCenter::GetInstance()->GetValue(
      key, static_cast<uint64_t>(default_value));
  return lookup.value ? static_cast<int64_t>(*lookup.value) : default_value;
}

std::optional<bool> GetConfigOptionalBool(const std::string& key,
                                          std::optional<bool> default_value) {
  std::optional<uint64_t> widened;
  if (default_value)
    widened = *default_value ? 1 : 0;
  ConfigLookup lookup = ConfigCenter::GetInstance()->GetValue(key, widened);
  // A lookup that comes back without a value answers std::nullopt, even when the caller gave a
  // default.
  if (!lookup.value)
    return std::nullopt;
  return *lookup.value != 0;
}

std::optional<int32_t> GetConfigOptionalInt(
    const std::string& key,
    std::optional<int32_t> default_value) {
  std::optional<uint64_t> widened;
  if (default_value)
    widened = static_cast<uint64_t>(static_cast<int64_t>(*default_value));
  ConfigLookup lookup = ConfigCenter::GetInstance()->GetValue(key, widened);
  if (!lookup.value)
    return std::nullopt;
  return static_cast<int32_t>(static_cast<uint32_t>(*lookup.value));
}

std::string GetConfigString(const std::string& key,
                            const std::string& default_value) {
  ConfigStringLookup lookup =
      ConfigCenter::GetInstance()->GetStringValue(key, default_value);
  return lookup.value ? std::move(*lookup.value) : default_value;
}

void SetConfigValue(const std::string& key,
                    std::optional<uint64_t> value,
                    ConfigLevel level,
                    std::optional<uint64_t> default_value) {
  ConfigCenterImpl* center = ConfigCenter::GetInstance();
  // default_value stands for what readers get without an entry: storing 9 in memory over a default
  // of 9, with no other entry, reports no change and notifies nobody.
  if (center->SetValue(key, value, level, default_value))
    center->NotifyConfigChanged(key);
}

void SetConfigString(const std::string& key,
                     std::optional<std::string> value,
                     ConfigLevel level,
                     std::optional<std::string> default_value) {
  ConfigCenterImpl* center = ConfigCenter::GetInstance();
  if (center->SetStringValue(key, std::move(value), level,
                             std::move(default_value)))
    center->NotifyConfigChanged(key);
}

void ResetConfig(const std::string& key, ConfigLevel level) {
  ConfigCenterImpl* center = ConfigCenter::GetInstance();
  // One call removes one entry, the number before the string, so a key with both at this level
  // needs two calls.
  if (center->RemoveValue(key, level))
    center->NotifyConfigChanged(key);
}

const BaseConfigKeys& BaseConfigKeys::GetInstance() {
  static const BaseConfigKeys* const keys = new BaseConfigKeys;
  return *keys;
}

}  // namespace nuvela
