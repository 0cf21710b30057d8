// Linux stand-in for Foundation's standard directories: the directory search
// (Documents, Caches, Application Support), the home directory and the
// temporary directory, all answered from one sandbox root that the
// application (or a test) chooses.
//
//   NuvelaSetSandboxRoot("/srv/app");
//   std::vector<std::string> dirs = NSSearchPathForDirectoriesInDomains(
//       NSDocumentDirectory, NSUserDomainMask, true);  //
//       {"/srv/app/Documents"}
//   NSHomeDirectory();                                  // "/srv/app"
//
// With a sandbox root R, the layout is that of an iOS application container:
//   Documents            R/Documents
//   Caches               R/Library/Caches
//   Application Support  R/Library/Application Support
//   home                 R
//   temporary            R/tmp (made, mode 0700, when asked for and missing,
//                        as the system makes a user's temporary directory)
// Without one (the default), the XDG base directories of the user:
//   Documents            $XDG_DATA_HOME/nuvela/Documents
//   Caches               $XDG_CACHE_HOME/nuvela
//   Application Support  $XDG_DATA_HOME/nuvela/Application Support
//   home                 $HOME
//   temporary            $TMPDIR, else /tmp
// where $XDG_DATA_HOME defaults to $HOME/.local/share and $XDG_CACHE_HOME to
// $HOME/.cache. Only absolute values are taken from the environment (the XDG
// rule); without an absolute $HOME the home directory is nil and the
// directories that derive from it are missing (an empty search result). The
// environment is read at each call. Nothing but the temporary directory of a
// sandbox root is created here.
//
// How the stand-in differs from Foundation. On the device the system fixes
// the container and the answers never change while the process runs; here
// the application chooses the root (NuvelaSetSandboxRoot, which Apple's
// interface lacks) and the environment is read at each call. NSString
// results are std::string (UTF-8, which is also the file-system
// representation); a nil NSString is an empty optional, an NSArray a vector.
// Thread-safe.
#ifndef PLATFORM_FOUNDATION_NS_PATH_UTILITIES_H_
#define PLATFORM_FOUNDATION_NS_PATH_UTILITIES_H_

#include <optional>
#include <string>
#include <vector>

// The directories the search knows (Foundation's numbering).
enum NSSearchPathDirectory : unsigned long {
  NSDocumentDirectory = 9,
  NSCachesDirectory = 13,
  NSApplicationSupportDirectory = 14,
};

// Search domains (Foundation's numbering); only the user domain has
// directories here.
enum NSSearchPathDomainMask : unsigned long {
  NSUserDomainMask = 1,
  NSLocalDomainMask = 2,
  NSNetworkDomainMask = 4,
  NSSystemDomainMask = 8,
  NSAllDomainsMask = 0x0ffff,
};

// Makes |root| (an absolute path) the sandbox root of the process, or, for
// null, returns to the default layout. False, with the setting unchanged, for
// an empty or relative |root|. The root need not exist.
bool NuvelaSetSandboxRoot(const char* root);

// The directory |directory| of the user domain when |domain_mask| includes
// it: one absolute path, or none when the directory is missing. Paths never
// hold a tilde, so |expand_tilde| changes nothing.
std::vector<std::string> NSSearchPathForDirectoriesInDomains(
    NSSearchPathDirectory directory,
    NSSearchPathDomainMask domain_mask,
    bool expand_tilde);

// The user's home directory, or nil.
std::optional<std::string> NSHomeDirectory();

// The temporary directory. Never nil on this platform.
std::optional<std::string> NSTemporaryDirectory();

#endif  // PLATFORM_FOUNDATION_NS_PATH_UTILITIES_H_
