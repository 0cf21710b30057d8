// voxcore_example_objc: the Objective-C side of voxcore_example. Sets the
// log level and a delegate, creates and releases a recognition object,
// prints the log lines it received, and exits 0.
#import "zr_voxcore.h"

#include <stdio.h>
#include <unistd.h>

@interface PrintingLogDelegate : NSObject <ZRVoxCoreLogDelegate> {
  NSMutableArray* _lines;
}
- (NSArray*)lines;
@end

@implementation PrintingLogDelegate
- (instancetype)init {
  if ((self = [super init]))
    _lines = [[NSMutableArray alloc] init];
  return self;
}
- (void)dealloc {
  [_lines release];
  [super dealloc];
}
// On the SDK's logging thread.
- (void)onLog:(NSString*)line level:(NSInteger)level {
  @synchronized(self) {
    [_lines addObject:[NSString stringWithFormat:@"[%ld] %@", (long)level,
                                                 line]];
  }
}
- (NSArray*)lines {
  @synchronized(self) {
    return [[_lines copy] autorelease];
  }
}
// Lines arrive from the logging thread some time after they were logged:
// waits up to 10 s for one containing |text|.
- (BOOL)waitFor:(NSString*)text {
  for (int i = 0; i < 1000; ++i) {
    @synchronized(self) {
      for (NSUInteger k = 0; k < [_lines count]; ++k) {
        NSString* line = [_lines objectAtIndex:k];
        if ([line rangeOfString:text].location != NSNotFound)
          return YES;
      }
    }
    usleep(10000);
  }
  return NO;
}
@end

int main() {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  PrintingLogDelegate* delegate = [[PrintingLogDelegate alloc] init];
  [ZRVoxCoreLog setLogLevel:2];
  [ZRVoxCoreLog setLogCallback:delegate];

  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  const bool made = asr != nil;
  [asr release];
  const bool logged = [delegate waitFor:@"SDK version"];

  [ZRVoxCoreLog setLogCallback:nil];
  NSArray* lines = [delegate lines];
  for (NSUInteger i = 0; i < [lines count]; ++i)
    fputs([[lines objectAtIndex:i] UTF8String], stdout);
  [delegate release];
  [pool release];
  if (!logged)
    fputs("the SDK's version line did not reach the delegate\n", stderr);
  return made && logged ? 0 : 1;
}
