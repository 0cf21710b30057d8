// Makes and releases the first ZRRealtimeASR in a program that links the
// SDK statically: the baseline of the dlopen start-up.
#import "sdk/voxcore/include/zr_realtime_asr_objc.h"

int main() {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  [asr release];
  [pool release];
  return 0;
}
