// Linux stand-in for the dynamic loader's path of the main executable.
//
//   uint32_t size = 0;
//   _NSGetExecutablePath(nullptr, &size);    // -1; |size| is now the need
//   std::vector<char> buffer(size);
//   _NSGetExecutablePath(buffer.data(), &size);  // 0; NUL-terminated path
//
// How the stand-in differs from dyld. Apple's call returns the path the
// executable was started by, which may hold symbolic links or "..". Here it
// is the kernel's record of the running executable (/proc/self/exe): already
// absolute and free of links, and, once the file was deleted or replaced,
// the old path with " (deleted)" appended. Thread-safe; keeps nothing.
#ifndef PLATFORM_FOUNDATION_DYLD_H_
#define PLATFORM_FOUNDATION_DYLD_H_

#include <stdint.h>

// Copies the executable's path with its NUL into |buf| (|*bufsize| bytes) and
// returns 0. When the buffer is too small (a null |buf| counts as size 0),
// returns -1 and stores the needed size, NUL included, in |*bufsize|. When the
// path cannot be read at all, returns -1 and stores 0.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#endif  // PLATFORM_FOUNDATION_DYLD_H_
