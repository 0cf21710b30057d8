// Loads libnuvela_voxcore.so (path in argv[1]) and makes and releases the
// first ZRRealtimeASR: the start-up an application that loads the SDK pays.
#import <Foundation/Foundation.h>

#include <dlfcn.h>
#include <objc/runtime.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  Class cls = objc_getClass("ZRRealtimeASR");
  if (!cls)
    return 1;
  id asr = [[cls alloc] init];
  [asr release];
  [pool release];
  return 0;
}
