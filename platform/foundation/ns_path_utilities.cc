#include "platform/foundation/ns_path_utilities.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>

namespace {

std::mutex g_root_lock;

// Empty when no sandbox root is set. Never destroyed: threads build paths
// while the process exits.
std::string& Root() {
  static std::string* const root = new std::string();
  return *root;
}

std::string SandboxRoot() {
  std::lock_guard<std::mutex> hold(g_root_lock);
  return Root();
}

// The variable's value when it is an absolute path, else none.
std::optional<std::string> AbsoluteFromEnvironment(const char* name) {
  const char* value = getenv(name);
  if (!value || value[0] != '/')
    return std::nullopt;
  return std::string(value);
}

// |base| + "/" + |relative| with one separator between them, so that a
// trailing separator in an environment value does not double up.
std::string Join(std::string base, const char* relative) {
  while (base.size() > 1 && base.back() == '/')
    base.pop_back();
  if (base != "/")
    base += '/';
  return base + relative;
}

std::optional<std::string> DefaultDataHome() {
  if (std::optional<std::string> data =
          AbsoluteFromEnvironment("XDG_DATA_HOME"))
    return data;
  if (std::optional<std::string> home = AbsoluteFromEnvironment("HOME"))
    return Join(*home, ".local/share");
  return std::nullopt;
}

std::optional<std::string> DefaultCacheHome() {
  if (std::optional<std::string> cache =
          AbsoluteFromEnvironment("XDG_CACHE_HOME")) {
    return cache;
  }
  if (std::optional<std::string> home = AbsoluteFromEnvironment("HOME"))
    return Join(*home, ".cache");
  return std::nullopt;
}

std::optional<std::string> UserDirectory(NSSearchPathDirectory directory) {
  const std::string root = SandboxRoot();
  if (!root.empty()) {
    switch (directory) {
      case NSDocumentDirectory:
        return Join(root, "Documents");
      case NSCachesDirectory:
        return Join(root, "Library/Caches");
      case NSApplicationSupportDirectory:
        return Join(root, "Library/Application Support");
    }
    return std::nullopt;
  }
  switch (directory) {
    case NSDocumentDirectory:
      if (std::optional<std::string> data = DefaultDataHome())
        return Join(*data, "nuvela/Documents");
      return std::nullopt;
    case NSCachesDirectory:
      if (std::optional<std::string> cache = DefaultCacheHome())
        return Join(*cache, "nuvela");
      return std::nullopt;
    case NSApplicationSupportDirectory:
      if (std::optional<std::string> data = DefaultDataHome())
        return Join(*data, "nuvela/Application Support");
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool NuvelaSetSandboxRoot(const char* root) {
  if (root && root[0] != '/')
    return false;
  std::lock_guard<std::mutex> hold(g_root_lock);
  Root() = root ? root : "";
  return true;
}

std::vector<std::string> NSSearchPathForDirectoriesInDomains(
    NSSearchPathDirectory directory,
    NSSearchPathDomainMask domain_mask,
    bool /*expand_tilde*/) {
  std::vector<std::string> result;
  if (!(domain_mask & NSUserDomainMask))
    return result;
  if (std::optional<std::string> path = UserDirectory(directory))
    result.push_back(std::move(*path));
  return result;
}

std::optional<std::string> NSHomeDirectory() {
  const std::string root = SandboxRoot();
  if (!root.empty())
    return root;
  return AbsoluteFromEnvironment("HOME");
}

std::optional<std::string> NSTemporaryDirectory() {
  const std::string root = SandboxRoot();
  if (!root.empty()) {
    std::string temp = Join(root, "tmp");
    // Best effort: a caller that cannot use the directory finds out when it
    // writes there, as with any other unusable directory.
    mkdir(temp.c_str(), 0700);
    return temp;
  }
  if (std::optional<std::string> temp = AbsoluteFromEnvironment("TMPDIR"))
    return temp;
  return std::string("/tmp");
}
