/*
 * Turns a declared group name into a directory beside Documents, making the directory on request.
 * The declared names are shared by the whole process and start empty, so they must be set before a
 * lookup can succeed. The lock covers only the name check and is released before the file system
 * is touched.
 */
#include "platform/foundation/ns_app_group.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "platform/foundation/ns_path_utilities.h"

namespace {

struct Groups {
  std::mutex lock;
  std::vector<std::string> names;
};

Groups& Declared() {
  static Groups* const groups = new Groups;
  return *groups;
}

}  // namespace

void NuvelaSetApplicationGroups(const std::vector<std::string>& groups) {
  Groups& declared = Declared();
  std::lock_guard<std::mutex> hold(declared.lock);
  declared.names = groups;
}

std::optional<std::string>
NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(
    const std::string& group) {
  // The name becomes a single path component. A slash or ".." would lead out of AppGroup, and "."
  // would name AppGroup itself.
  if (group.empty() || group.find('/') != std::string::npos || group == "." ||
      group == "..")
    return std::nullopt;
  {
    Groups& declared = Declared();
    std::lock_guard<std::mutex> hold(declared.lock);
    if (std::find(declared.names.begin(), declared.names.end(), group) ==
        declared.names.end())
      return std::nullopt;
  }
  std::vector<std::string> documents = NSSearchPathForDirectoriesInDomains(
      NSDocumentDirectory, NSUserDomainMask, true);
  if (documents.empty())
    return std::nullopt;
  std::filesystem::path container =
      std::filesystem::path(documents[0]).parent_path() / "Shared" /
      "AppGroup" / group;
  std::error_code error;
  std::filesystem::create_directories(container, error);
  if (error)
    return std::nullopt;
  // This runs on each request, so an existing container is also set to mode 0700.
  std::filesystem::permissions(container, std::filesystem::perms::owner_all,
                               error);
  return container.string();
}
