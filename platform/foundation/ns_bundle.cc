/*
 * Answers questions about the main bundle from a table shared by the whole process, falling back
 * to the executable's location and file name. A separate lookup reads the identifier of another
 * bundle from its Info.plist text. One lock guards the values, the removed keys and the path, and
 * it is not held while files or links are read.
 */
#include "platform/foundation/ns_bundle.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

struct BundleInfo {
  std::mutex lock;
  std::map<std::string, std::string> values;
  // Remembers keys that were set to null. Without it, removing "CFBundleName" would bring back the
  // executable's name instead of an empty string.
  std::map<std::string, bool> removed;
  std::string path;  // empty: the executable's directory
};

BundleInfo& Info() {
  static BundleInfo* const info = new BundleInfo();
  return *info;
}

std::string ExecutablePath() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n <= 0 ? std::string() : std::string(path, static_cast<size_t>(n));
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

std::string NSBundleMainBundlePath() {
  {
    BundleInfo& info = Info();
    std::lock_guard<std::mutex> hold(info.lock);
    if (!info.path.empty())
      return info.path;
  }
  std::string executable = ExecutablePath();
  size_t slash = executable.rfind('/');
  // "/opt/app/run" gives "/opt/app".
  return slash == std::string::npos ? std::string(".")
                                    : executable.substr(0, slash);
}

void NuvelaSetMainBundlePath(const char* path) {
  BundleInfo& info = Info();
  std::lock_guard<std::mutex> hold(info.lock);
  info.path = path ? path : "";
}

std::string NSBundleIdentifierAtPath(const std::string& path) {
  // The paths are compared as text, so a trailing slash is enough to miss the table and read the
  // file instead. Both calls take the lock themselves, so it must not be held here.
  if (path == NSBundleMainBundlePath())
    return NSBundleMainInfoString("CFBundleIdentifier");
  std::ifstream file(path + "/Info.plist");
  if (!file)
    return std::string();
  std::stringstream text;
  text << file.rdbuf();
  const std::string plist = text.str();
  const std::string key = "<key>CFBundleIdentifier</key>";
  size_t at = plist.find(key);
  if (at == std::string::npos)
    return std::string();
  // Only white space may stand between the key and its <string> element; anything else there gives
  // an empty result.
  at = plist.find_first_not_of(" \t\r\n", at + key.size());
  const std::string open = "<string>";
  if (at == std::string::npos || plist.compare(at, open.size(), open) != 0)
    return std::string();
  at += open.size();
  size_t end = plist.find("</string>", at);
  return end == std::string::npos ? std::string() : plist.substr(at, end - at);
}
