#include "platform/foundation/file_manager.h"

#include <sys/stat.h>

#include <mutex>

const char* const NSFileProtectionKey = "NSFileProtectionKey";
const char* const NSFileProtectionNone = "NSFileProtectionNone";
const char* const NSFileProtectionComplete = "NSFileProtectionComplete";
const char* const NSFileProtectionCompleteUnlessOpen =
    "NSFileProtectionCompleteUnlessOpen";
const char* const NSFileProtectionCompleteUntilFirstUserAuthentication =
    "NSFileProtectionCompleteUntilFirstUserAuthentication";

namespace {

// The class set on an item, tied to the object that was at the path then.
struct ProtectionRecord {
  dev_t device;
  ino_t inode;
  std::string protection;
};

struct ProtectionState {
  std::mutex lock;
  std::map<std::string, ProtectionRecord> records;
  int change_count = 0;
};

ProtectionState& State() {
  static ProtectionState* state = new ProtectionState;
  return *state;
}

}  // namespace

// static
NSFileManager* NSFileManager::defaultManager() {
  static NSFileManager* manager = new NSFileManager;
  return manager;
}

std::optional<NSFileAttributes> NSFileManager::attributesOfItemAtPath(
    const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0)
    return std::nullopt;
  NSFileAttributes attributes;
  ProtectionState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  auto it = state.records.find(path);
  if (it != state.records.end() && it->second.device == info.st_dev &&
      it->second.inode == info.st_ino) {
    attributes[NSFileProtectionKey] = it->second.protection;
  }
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
  ProtectionState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.records[path] = {info.st_dev, info.st_ino, protection->second};
  ++state.change_count;
  return true;
}

int NSFileManager::protection_change_count() {
  ProtectionState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.change_count;
}
