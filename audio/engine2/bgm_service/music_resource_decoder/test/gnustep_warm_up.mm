#include "audio/engine2/bgm_service/music_resource_decoder/test/gnustep_warm_up.h"

#import <Foundation/Foundation.h>

namespace nuvela {
namespace test {

// Not inlined: the tests' leak suppressions name it.
__attribute__((noinline)) void WarmGnustepClassCaches() {
  NSAutoreleasePool* pool = [NSAutoreleasePool new];
  [[NSFileManager defaultManager] isReadableFileAtPath:@"/"];
  NSURL* url = [NSURL URLWithString:@"http://127.0.0.1/warm.m4a"];
  [[url path] pathExtension];
  [[[NSHTTPURLResponse alloc]
       initWithURL:url
        statusCode:200
       HTTPVersion:@"HTTP/1.1"
      headerFields:[NSDictionary dictionaryWithObject:@"audio/mp4"
                                               forKey:@"Content-Type"]]
      release];
  [pool release];
}

}  // namespace test
}  // namespace nuvela
