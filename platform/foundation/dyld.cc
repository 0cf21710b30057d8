#include "platform/foundation/dyld.h"

#include <string.h>
#include <unistd.h>

#include <string>

namespace {

// The executable's path, empty when it cannot be read.
std::string ReadExecutableLink() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
    if (length < 0)
      return std::string();
    // readlink() does not say whether it cut the text; a full buffer might
    // have been cut, so try again with a larger one.
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  const std::string path = ReadExecutableLink();
  if (path.empty()) {
    *bufsize = 0;
    return -1;
  }
  const size_t needed = path.size() + 1;
  if (!buf || *bufsize < needed) {
    *bufsize = static_cast<uint32_t>(needed);
    return -1;
  }
  memcpy(buf, path.c_str(), needed);
  return 0;
}
