#include "platform/uikit/ui_device.h"

#include <sys/utsname.h>

std::string UIDeviceSystemVersion() {
  struct utsname name;
  if (uname(&name) != 0)
    return std::string();
  return name.release;
}
