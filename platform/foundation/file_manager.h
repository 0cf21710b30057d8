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
// Linux has no per-file data protection. The stand-in keeps the class that
// was last set on each item (an item being the file system object found at
// the path: a new file under an old name starts without a class) and counts
// the changes, so that tests can see what was asked. Attribute keys other
// than NSFileProtectionKey are accepted and ignored. Thread-safe.
#ifndef PLATFORM_FOUNDATION_FILE_MANAGER_H_
#define PLATFORM_FOUNDATION_FILE_MANAGER_H_

#include <map>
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

 private:
  NSFileManager() = default;
};

#endif  // PLATFORM_FOUNDATION_FILE_MANAGER_H_
