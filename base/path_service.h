// PathRegistry: where the system keeps each kind of file, by integer key
// (the keys are in base/base_paths.h).
//
//   base::FilePath crashes;
//   if (base::PathRegistry::Get(base::kExceptionsCacheDirectory, &crashes))
//     WriteRecord(crashes.Append("Exception_1_2.info"));
//
// Every answer but kCurrentDirectory's is cached for the life of the process
// after the first successful lookup; a failed lookup caches nothing, so a
// later one tries again. There is no way to override or forget a key.
//
// Threading: any thread may call Get(). The providers run outside the cache
// lock (they make directories and may look other keys up), so two threads
// asking for the same uncached key may both compute it; the later store wins.
#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

#include <unordered_map>
#include <vector>

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/synchronization/lock.h"

namespace base {

class PathRegistry {
 public:
  PathRegistry(const PathRegistry&) = delete;
  PathRegistry& operator=(const PathRegistry&) = delete;

  // Sets |path| to the path of |key| and returns true; false, with |path|
  // untouched, when no provider knows the key or its value is unusable.
  static bool Get(int key, FilePath* path);

  // Forgets every cached path, so that tests can start from a new sandbox.
  static void ClearCacheForTesting();

 private:
  PathRegistry();
  ~PathRegistry() = delete;

  // The process-wide registry, made on first use and never destroyed.
  static PathRegistry* GetInstance();

  bool GetPath(int key, FilePath* path);

  Lock lock_;
  // Every key answered before; guarded by |lock_|.
  std::unordered_map<int, FilePath> cache_;
  // Asked in order; fixed at construction.
  const std::vector<internal::PathProviderFunction> providers_;
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
