// Foundation's file manager, reduced to the item attributes that carry the
// data-protection class of a file or directory.
//
//   NSFileManager* manager = NSFileManager::defaultManager();
//   std::optional<NSFileAttributes> attributes =
//       manager->attributesOfItemAtPath("/tmp/x");      // nullopt: missing
//   NSFileAttributes changed = *attributes;
//   changed[NSFileProtectionKey] =
//       NSFileProtectionCompleteUntilFirstUserAuthentication;
//   manager->setAttributes(changed, "/tmp/x", &error);  // true
//
// How the stand-in differs from Foundation. Linux has no per-file data
// protection: the manager keeps, in memory and for this process only, the
// class last set on each item (an item being the file system object found at
// the path: a new file under an old name starts without a class, and a
// renamed file loses its class where Apple's would keep it) and counts the
// changes, so that tests can see what was asked. Records of items that are
// gone are dropped once the records have doubled since the last sweep, so
// memory follows the live items, not every file ever protected. Attribute
// keys other than NSFileProtectionKey are accepted and ignored. Thread-safe:
// one lock in the manager object.
#ifndef PLATFORM_FOUNDATION_FILE_MANAGER_H_
#define PLATFORM_FOUNDATION_FILE_MANAGER_H_

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

// Key of the data-protection class in an attribute dictionary.
extern const char* const NSFileProtectionKey;
// Protection classes.
extern const char* const NSFileProtectionNone;
extern const char* const NSFileProtectionComplete;
extern const char* const NSFileProtectionCompleteUnlessOpen;
extern const char* const NSFileProtectionCompleteUntilFirstUserAuthentication;

// Attribute dictionary: key to value.
using NSFileAttributes = std::map<std::string, std::string>;

class NSFileManager {
 public:
  // The process-wide manager; never destroyed.
  static NSFileManager* defaultManager();

  NSFileManager(const NSFileManager&) = delete;
  NSFileManager& operator=(const NSFileManager&) = delete;

  // The attributes of the item at |path| (not following a final link), or
  // nullopt when there is none. NSFileProtectionKey is present only when a
  // class was set on the item.
  std::optional<NSFileAttributes> attributesOfItemAtPath(
      const std::string& path);

  // Applies |attributes| to the item at |path|. False, with a description in
  // |error| (may be null), when there is no such item.
  bool setAttributes(const NSFileAttributes& attributes,
                     const std::string& path,
                     std::string* error);

  // How many times a protection class was set, for tests.
  int protection_change_count();
  // How many items the stand-in holds a class for, for tests.
  size_t recorded_item_count();

 private:
  // The class set on an item, tied to the object that was at the path then.
  struct ProtectionRecord {
    dev_t device;
    ino_t inode;
    std::string protection;
  };

  NSFileManager() = default;

  // Drops the records whose path no longer names their item.
  void SweepLocked();

  std::mutex lock_;
  std::map<std::string, ProtectionRecord> records_;
  size_t records_after_sweep_ = 0;
  int change_count_ = 0;
};

#endif  // PLATFORM_FOUNDATION_FILE_MANAGER_H_
