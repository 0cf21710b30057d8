#import "sdk/voxcore/include/zr_voxcore_log_objc.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "sdk/voxcore/include/zr_voxcore_log.h"
#import "sdk/voxcore/objc_interface/utf8_string.h"

// Holds the application's delegate strongly and passes it the lines it can
// take.
@interface VoxCore_ZRVoxCoreLogCallbackBridge : NSObject {
  id<ZRVoxCoreLogDelegate> _delegate;
}
- (instancetype)initWithDelegate:(id<ZRVoxCoreLogDelegate>)delegate;
- (void)onLog:(NSString*)line level:(NSInteger)level;
@end

@implementation VoxCore_ZRVoxCoreLogCallbackBridge

- (instancetype)initWithDelegate:(id<ZRVoxCoreLogDelegate>)delegate {
  if ((self = [super init]))
    _delegate = [delegate retain];
  return self;
}

- (void)dealloc {
  [_delegate release];
  [super dealloc];
}

- (void)onLog:(NSString*)line level:(NSInteger)level {
  if ([_delegate respondsToSelector:@selector(onLog:level:)])
    [_delegate onLog:line level:level];
}

@end

namespace {

// The log callback made for an Objective-C delegate.
class LogCallbackHolder : public nuvela::IZRVoxCoreLogCallback {
 public:
  explicit LogCallbackHolder(VoxCore_ZRVoxCoreLogCallbackBridge* bridge)
      : bridge_(bridge) {}
  ~LogCallbackHolder() override { [bridge_ release]; }

  LogCallbackHolder(const LogCallbackHolder&) = delete;
  LogCallbackHolder& operator=(const LogCallbackHolder&) = delete;

  // On the logging thread, which has no pool of its own.
  void onLog(const char* line, int32_t level) override {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    [bridge_ onLog:VoxCoreStringFromUTF8(line, line ? strlen(line) : 0)
             level:level];
    [pool release];
  }

 private:
  VoxCore_ZRVoxCoreLogCallbackBridge* const bridge_;
};

// The one holder of the process; replacements are serialised.
struct HolderSlot {
  std::mutex mutex;
  LogCallbackHolder* holder = nullptr;
};

HolderSlot* Slot() {
  static HolderSlot* const slot = new HolderSlot();
  return slot;
}

// Unregisters the holder before destroying it: the registration waits for
// a running line, unless the line is ending the process itself.
void DestroyHolderAtExit() {
  HolderSlot* slot = Slot();
  std::lock_guard<std::mutex> hold(slot->mutex);
  if (!slot->holder)
    return;
  nuvela::ZRVoxCoreLog::setLogCallback(nullptr);
  delete slot->holder;
  slot->holder = nullptr;
}

}  // namespace

@implementation ZRVoxCoreLog

+ (void)setLogLevel:(NSInteger)level {
  // Checked before narrowing: 2^32 + 2 is out of range, not info.
  if (level < nuvela::ZRVoxCoreLogLevelAll ||
      level > nuvela::ZRVoxCoreLogLevelNone)
    level = nuvela::ZRVoxCoreLogLevelNone;
  nuvela::ZRVoxCoreLog::setLogLevel(
      static_cast<nuvela::ZRVoxCoreLogLevel>(level));
}

+ (void)setLogPath:(NSString*)path {
  nuvela::ZRVoxCoreLog::setLogPath(VoxCoreUTF8(path).c_str());
}

+ (void)setLogCallback:(id<ZRVoxCoreLogDelegate>)delegate {
  static std::once_flag exit_registration;
  std::call_once(exit_registration, [] { atexit(&DestroyHolderAtExit); });
  HolderSlot* slot = Slot();
  std::lock_guard<std::mutex> hold(slot->mutex);
  LogCallbackHolder* previous = slot->holder;
  if (delegate) {
    slot->holder = new LogCallbackHolder(
        [[VoxCore_ZRVoxCoreLogCallbackBridge alloc] initWithDelegate:delegate]);
    nuvela::ZRVoxCoreLog::setLogCallback(slot->holder);
  } else {
    nuvela::ZRVoxCoreLog::setLogCallback(nullptr);
    slot->holder = nullptr;
  }
  // No line reaches |previous| once the replacement is registered.
  delete previous;
}

@end
