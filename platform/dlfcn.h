// The dynamic loader's lookup of the image that holds an address, as Apple's
// <dlfcn.h> declares it.
//
//   Dl_info info = {};
//   if (dladdr(reinterpret_cast<const void*>(&SomeFunction), &info))
//     puts(info.dli_fname);  // "/opt/app/bin/tool" or "/opt/app/libx.so"
//
// How the stand-in differs from Apple's loader. The C library's dladdr names
// the main program by the text it was started with (argv[0], possibly
// relative to a directory left long ago); Apple's names its file. Here
// dladdr is a macro for the stand-in's function, which answers the main
// program with the kernel's record of the executable (as
// _NSGetExecutablePath does, platform/foundation/dyld.h) and every other
// image as the C library does. The executable's path is read once and kept
// until the process ends. Any thread may call it.
#ifndef PLATFORM_DLFCN_H_
#define PLATFORM_DLFCN_H_

#include <dlfcn.h>

// Fills |info| for the image holding |address|; nonzero on success.
int NuvelaDladdr(const void* address, Dl_info* info);

#define dladdr NuvelaDladdr

#endif  // PLATFORM_DLFCN_H_
