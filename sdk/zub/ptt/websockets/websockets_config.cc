/*
 * Keeps string overrides in one process-wide map behind one mutex. A lookup returns the stored
 * entry or else the caller's default, and booleans are parsed from the same strings.
 */
#include "sdk/zub/ptt/websockets/websockets_config.h"

#include <map>
#include <mutex>

namespace nuvela {
namespace websockets_internal {
namespace {

// Never deleted, so a lookup running during process exit cannot meet a destroyed mutex; the map
// below is kept the same way.
std::mutex& ConfigLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

std::map<std::string, std::string>& ConfigValues() {
  static auto* values = new std::map<std::string, std::string>;
  return *values;
}

}  // namespace

std::string GetConfigString(const std::string& key,
                            const std::string& default_value) {
  std::lock_guard<std::mutex> lock(ConfigLock());
  auto it = ConfigValues().find(key);
  return it == ConfigValues().end() ? default_value : it->second;
}

bool GetConfigBool(const std::string& key, bool default_value) {
  // An absent key gives an empty string, which matches no spelling and so yields default_value, as
  // "TRUE" or "yes" would.
  std::string value = GetConfigString(key, std::string());
  if (value == "true" || value == "1")
    return true;
  if (value == "false" || value == "0")
    return false;
  return default_value;
}

void SetConfigForTesting(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(ConfigLock());
  if (value.empty())
    ConfigValues().erase(key);
  else
    ConfigValues()[key] = value;
}

}  // namespace websockets_internal
}  // namespace nuvela
