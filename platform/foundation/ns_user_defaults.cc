#include "platform/foundation/ns_user_defaults.h"

#include <stdio.h>
#include <sys/stat.h>

#include <map>

#include "platform/foundation/ns_path_utilities.h"

namespace {

std::optional<std::string> SuitePath(const std::string& name) {
  std::optional<std::string> home = NSHomeDirectory();
  if (!home || name.find('/') != std::string::npos)
    return std::nullopt;
  std::string library = *home + "/Library";
  std::string preferences = library + "/Preferences";
  mkdir(library.c_str(), 0700);
  mkdir(preferences.c_str(), 0700);
  return preferences + "/" + name + ".defaults";
}

std::map<std::string, std::string> ReadSuite(const std::string& path) {
  std::map<std::string, std::string> values;
  FILE* file = fopen(path.c_str(), "r");
  if (!file)
    return values;
  std::string line;
  int c;
  while ((c = fgetc(file)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    size_t tab = line.find('\t');
    if (tab != std::string::npos)
      values[line.substr(0, tab)] = line.substr(tab + 1);
    line.clear();
  }
  fclose(file);
  return values;
}

bool WriteSuite(const std::string& path,
                const std::map<std::string, std::string>& values) {
  std::string temp = path + ".tmp";
  FILE* file = fopen(temp.c_str(), "w");
  if (!file)
    return false;
  bool ok = true;
  for (const auto& [key, value] : values)
    ok = fprintf(file, "%s\t%s\n", key.c_str(), value.c_str()) > 0 && ok;
  ok = fclose(file) == 0 && ok;
  return ok && rename(temp.c_str(), path.c_str()) == 0;
}

bool Storable(const std::string& text) {
  return text.find_first_of("\t\n") == std::string::npos;
}

}  // namespace

NSUserDefaults::NSUserDefaults(const std::string& suite) : suite_(suite) {}

std::optional<std::string> NSUserDefaults::stringForKey(
    const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  auto memory = memory_.find(key);
  if (memory != memory_.end())
    return memory->second;
  std::optional<std::string> path = SuitePath(suite_);
  if (!path)
    return std::nullopt;
  std::map<std::string, std::string> values = ReadSuite(*path);
  auto it = values.find(key);
  if (it == values.end())
    return std::nullopt;
  return it->second;
}

bool NSUserDefaults::setString(const std::string& key,
                               const std::string& value) {
  if (!Storable(key) || !Storable(value))
    return false;
  std::lock_guard<std::mutex> hold(lock_);
  std::optional<std::string> path = SuitePath(suite_);
  if (path) {
    std::map<std::string, std::string> values = ReadSuite(*path);
    values[key] = value;
    if (WriteSuite(*path, values)) {
      memory_.erase(key);
      return true;
    }
  }
  memory_[key] = value;
  return false;
}
