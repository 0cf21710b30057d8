#include "platform/foundation/ns_bundle.h"

#include <limits.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace {

struct BundleInfo {
  std::mutex lock;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> removed;
};

BundleInfo& Info() {
  static BundleInfo* const info = new BundleInfo();
  return *info;
}

std::string ExecutableName() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0)
    return std::string();
  std::string text(path, static_cast<size_t>(n));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace

std::string NSBundleMainInfoString(const char* key) {
  if (!key)
    return std::string();
  BundleInfo& info = Info();
  {
    std::lock_guard<std::mutex> hold(info.lock);
    auto it = info.values.find(key);
    if (it != info.values.end())
      return it->second;
    if (info.removed.count(key))
      return std::string();
  }
  if (std::string(key) == "CFBundleName")
    return ExecutableName();
  return std::string();
}

void NuvelaSetMainBundleInfo(const char* key, const char* value) {
  if (!key)
    return;
  BundleInfo& info = Info();
  std::lock_guard<std::mutex> hold(info.lock);
  if (value) {
    info.values[key] = value;
    info.removed.erase(key);
  } else {
    info.values.erase(key);
    info.removed[key] = true;
  }
}
