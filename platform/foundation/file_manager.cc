/*
 * Keeps protection classes in a map from path to class, with the device and inode found there when
 * the class was set. Setting a class records the item's identity; reading compares it with what
 * the path names now and drops a record that no longer matches. A sweep, run from the setter,
 * clears out the other stale records. The map and the counter share one lock.
 */
#include "platform/foundation/file_manager.h"

#include <sys/stat.h>


const char* const NSFileProtectionKey = "NSFileProtectionKey";
const char* const NSFileProtectionNone = "NSFileProtectionNone";
const char* const NSFileProtectionComplete = "NSFileProtectionComplete";
const char* const NSFileProtectionCompleteUnlessOpen =
    "NSFileProtectionCompleteUnlessOpen";
const char* const NSFileProtectionCompleteUntilFirstUserAuthentication =
    "NSFileProtectionCompleteUntilFirstUserAuthentication";

namespace {

// Fewer records than this are not worth a sweep.
constexpr size_t kMinRecordsToSweep = 64;

bool SameItem(const struct stat& info, dev_t device, ino_t inode) {
  return info.st_dev == device && info.st_ino == inode;
}

}  // namespace

// static
NSFileManager* NSFileManager::defaultManager() {
  static NSFileManager* manager = new NSFileManager;
  return manager;
}

std::optional<NSFileAttributes> NSFileManager::attributesOfItemAtPath(
    const std::string& path) {
  // A missing item returns before the map is consulted, so its record stays until a sweep.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return std::nullopt;
  NSFileAttributes attributes;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = records_.find(path);
  if (it == records_.end())
    return attributes;
  if (SameItem(info, it->second.device, it->second.inode))
    attributes[NSFileProtectionKey] = it->second.protection;
  else
    records_.erase(it);
  return attributes;
}

bool NSFileManager::setAttributes(const NSFileAttributes& attributes,
                                  const std::string& path,
                                  std::string* error) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (error)
      *error = "The file \"" + path + "\" doesn't exist.";
    return false;
  }
  auto protection = attributes.find(NSFileProtectionKey);
  if (protection == attributes.end())
    return true;
  std::lock_guard<std::mutex> hold(lock_);
  records_[path] = {info.st_dev, info.st_ino, protection->second};
  // Counts every set, even one that repeats the class already recorded.
  ++change_count_;
  // The first sweep comes at 64 records. If it leaves 50, the next comes at 100; if it leaves 10,
  // at 64 again.
  if (records_.size() >= kMinRecordsToSweep &&
      records_.size() >= 2 * records_after_sweep_) {
    SweepLocked();
  }
  return true;
}

// Expects lock_ to be held by the caller, and calls lstat() once per record.
void NSFileManager::SweepLocked() {
  for (auto it = records_.begin(); it != records_.end();) {
    struct stat info;
    if (lstat(it->first.c_str(), &info) == 0 &&
        SameItem(info, it->second.device, it->second.inode)) {
      ++it;
    } else {
      it = records_.erase(it);
    }
  }
  records_after_sweep_ = records_.size();
}

int NSFileManager::protection_change_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return change_count_;
}

size_t NSFileManager::recorded_item_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return records_.size();
}
