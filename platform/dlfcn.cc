#include <dlfcn.h>
#include <link.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/foundation/dyld.h"

namespace {

std::string ExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  if (size == 0)
    return std::string();
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    return std::string();
  return std::string(buffer.data());
}

}  // namespace

// Defined here, before the header's macro, so that it calls the C library.
int NuvelaDladdr(const void* address, Dl_info* info) {
  struct link_map* image = nullptr;
  if (!dladdr1(address, info, reinterpret_cast<void**>(&image),
               RTLD_DL_LINKMAP)) {
    return 0;
  }
  // The main program's link map has an empty name.
  if (image && image->l_name && image->l_name[0] == '\0') {
    // Never destroyed: a thread may ask while the process exits.
    static const std::string* const executable =
        new std::string(ExecutablePath());
    if (executable->empty())
      return 0;
    info->dli_fname = executable->c_str();
  }
  return 1;
}
