// Foundation's shared container of an application group, for the
// application and its extensions: containerURLForSecurityApplicationGroup
// Identifier: of the file manager.
//
//   NuvelaSetApplicationGroups({"group.com.example"});   // the entitlement
//   NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(
//       "group.com.example");   // "<data>/Shared/AppGroup/group.com.example"
//   NSFileManagerContainerURLForSecurityApplicationGroupIdentifier("other");
//   // nullopt: the process does not declare that group
//
// How the stand-in differs from Foundation. On the device the groups come
// from the signed entitlements and the system makes the container; here the
// process declares its groups with NuvelaSetApplicationGroups (none by
// default), and the container is the directory "Shared/AppGroup/<group>"
// beside the Documents directory of ns_path_utilities.h (so two processes
// with the same sandbox root, or the same user data directory, share it),
// made on request with mode 0700. A URL is a path. Thread-safe (one lock
// over the declared groups).
#ifndef PLATFORM_FOUNDATION_NS_APP_GROUP_H_
#define PLATFORM_FOUNDATION_NS_APP_GROUP_H_

#include <optional>
#include <string>
#include <vector>

// Replaces the groups the process declares.
void NuvelaSetApplicationGroups(const std::vector<std::string>& groups);

// The container directory of |group|, made when missing; nullopt when the
// process does not declare |group| or the directory cannot be made.
std::optional<std::string>
NSFileManagerContainerURLForSecurityApplicationGroupIdentifier(
    const std::string& group);

#endif  // PLATFORM_FOUNDATION_NS_APP_GROUP_H_
