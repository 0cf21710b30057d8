// An application's view: this program includes only the umbrella header
// and links only libnuvela_voxcore.so (and GNUstep). Nothing here reaches
// the network: recognition objects are made and released without a start.
#import "zr_voxcore.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" const char* __lsan_default_suppressions() {
  return "leak:objc_malloc\nleak:class_copyMethodList\nleak:NSLogv\n"
         "leak:libobjc.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libobjc.so\ndeadlock:libgnustep-base.so\n";
}

@interface LibraryLogDelegate : NSObject <ZRVoxCoreLogDelegate> {
 @public
  std::mutex* _mutex;
  std::vector<std::string>* _lines;
}
@end

@implementation LibraryLogDelegate
- (instancetype)init {
  if ((self = [super init])) {
    _mutex = new std::mutex;
    _lines = new std::vector<std::string>();
  }
  return self;
}
- (void)dealloc {
  delete _mutex;
  delete _lines;
  [super dealloc];
}
- (void)onLog:(NSString*)line level:(NSInteger)level {
  std::lock_guard<std::mutex> hold(*_mutex);
  _lines->push_back(std::to_string(level) + " " + [line UTF8String]);
}
- (BOOL)waitFor:(const std::string&)text {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(*_mutex);
      for (const std::string& line : *_lines) {
        if (line.find(text) != std::string::npos)
          return YES;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return NO;
}
@end

@interface LibraryASRListener : NSObject <ZRRealtimeASRListener>
@end
@implementation LibraryASRListener
@end

namespace {

TEST(VoxCoreLibraryTest, TheClassesWorkThroughTheLibrary) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  char home[] = "/tmp/voxcore-library-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(home));
  [ZRVoxCoreLog setLogPath:[NSString stringWithUTF8String:home]];
  [ZRVoxCoreLog setLogLevel:2];
  LibraryLogDelegate* delegate = [[LibraryLogDelegate alloc] init];
  [ZRVoxCoreLog setLogCallback:delegate];

  // Making a session logs the SDK's version at info.
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  EXPECT_TRUE([delegate waitFor:"2 "]);
  EXPECT_TRUE([delegate waitFor:"13.6.0.243"]);
  LibraryASRListener* listener = [[LibraryASRListener alloc] init];
  [asr addListener:listener];
  [asr addListener:nil];
  EXPECT_EQ(nil, [asr callExperimentalAPI:nil]);
  EXPECT_STREQ("", [[asr callExperimentalAPI:@"{bad"] UTF8String]);
  [listener release];  // dropped from the table, never called
  [asr stopRealtimeASR];
  [asr release];

  ZRRealtimeASRParams* params = [[ZRRealtimeASRParams alloc] init];
  EXPECT_EQ(nil, params.sourceLanguage);
  EXPECT_FALSE(params.enableCustomCapture);
  [params release];

  [ZRVoxCoreLog setLogCallback:nil];
  EXPECT_EQ(1u, [delegate retainCount]);
  [delegate release];
  [ZRVoxCoreLog setLogPath:nil];
  std::filesystem::remove_all(home);
  [pool release];
}

// The C and C++ interface of the same library.
TEST(VoxCoreLibraryTest, TheCInterfaceIsThere) {
  IZRRealtimeASR* asr = ZRRealtimeASRCreate();
  ASSERT_NE(nullptr, asr);
  EXPECT_STREQ("", asr->CallExperimentalAPI(nullptr));
  ZRRealtimeASRDestroy(asr);
  nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelWarning);
  nuvela::ZRVoxCoreLog::setLogLevel(nuvela::ZRVoxCoreLogLevelInfo);
}

}  // namespace
