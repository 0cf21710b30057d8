/*
 * Answers a path lookup from a locked cache or, on a miss, from the first provider that knows the
 * key, then resolves parent references and stores the result.
 */
#include "base/path_service.h"

#include "base/files/file_util.h"

namespace base {

PathRegistry::PathRegistry()
    : providers_{internal::PlatformPathProvider, internal::BasePathProvider} {}

// static
PathRegistry* PathRegistry::GetInstance() {
  static PathRegistry* const instance = new PathRegistry();
  return instance;
}

// static
bool PathRegistry::Get(int key, FilePath* path) {
  return GetInstance()->GetPath(key, path);
}

// static
void PathRegistry::ClearCacheForTesting() {
  PathRegistry* registry = GetInstance();
  AutoLock hold(registry->lock_);
  registry->cache_.clear();
}

bool PathRegistry::GetPath(int key, FilePath* path) {
  // Can change while the process runs, so it is neither cached nor asked of the providers.
  if (key == kCurrentDirectory)
    return GetCurrentDirectory(path);

  {
    AutoLock hold(lock_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      *path = it->second;
      return true;
    }
  }

  // No lock here: providers look other keys up through Get().
  FilePath value;
  for (internal::PathProviderFunction provider : providers_) {
    FilePath answer;
    if (provider(key, &answer)) {
      value = std::move(answer);
      break;
    }
  }
  // Also reached when a provider accepts the key but gives an empty path; later providers are not
  // tried then.
  if (value.empty())
    return false;

  if (value.ReferencesParent()) {
    value = ResolveRealPath(value);
    if (value.empty())
      return false;
  }

  *path = value;
  AutoLock hold(lock_);
  cache_[key] = std::move(value);
  return true;
}

}  // namespace base
