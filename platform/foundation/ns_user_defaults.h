// Linux stand-in for the string values of a user-defaults suite.
//
//   NSUserDefaults defaults("zr.tableName.DeviceInfo");  // initWithSuiteName
//   defaults.setString("KEY", "value");
//   defaults.stringForKey("KEY");                          // "value"
//
// The real suite is a property list that the system writes back lazily and
// shares between the processes of an application. The stand-in keeps each
// suite in a text file "<home>/Library/Preferences/<suite>.defaults" (one
// "key<TAB>value" line each; keys and values without tabs or line feeds),
// read at each lookup and rewritten at each change, so a value survives a
// restart. Without a home directory (or when the file cannot be written)
// values are kept in the object's memory only. Other value types and change
// notifications are not provided. Each object has its own lock; two objects
// of one suite, or two processes, meet only in the file (last writer wins).
#ifndef PLATFORM_FOUNDATION_NS_USER_DEFAULTS_H_
#define PLATFORM_FOUNDATION_NS_USER_DEFAULTS_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>

class NSUserDefaults {
 public:
  explicit NSUserDefaults(const std::string& suite);
  NSUserDefaults(const NSUserDefaults&) = delete;
  NSUserDefaults& operator=(const NSUserDefaults&) = delete;

  // The string under |key|; nullopt when there is none.
  std::optional<std::string> stringForKey(const std::string& key);
  // Stores |value| under |key|; false when the suite cannot be written (the
  // value is then kept by this object) or a text holds a tab or line feed.
  bool setString(const std::string& key, const std::string& value);

 private:
  const std::string suite_;
  std::mutex lock_;
  std::map<std::string, std::string> memory_;
};

#endif  // PLATFORM_FOUNDATION_NS_USER_DEFAULTS_H_
