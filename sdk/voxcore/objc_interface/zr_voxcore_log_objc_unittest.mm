#import "sdk/voxcore/include/zr_voxcore_log_objc.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "nuvela_base/logger/logging.h"

static std::atomic<int> g_delegates_freed{0};
// Lines of the busy loggers that reached a delegate.
static std::atomic<long> g_busy_served{0};

// Records its lines; once retired (replaced, and the replacement returned)
// any call counts as a fault.
@interface RecordingLogDelegate : NSObject <ZRVoxCoreLogDelegate> {
 @public
  std::mutex* _mutex;
  std::vector<std::pair<std::string, NSInteger>>* _lines;
  std::vector<std::vector<unichar>>* _units;
  std::atomic<bool>* _retired;
  std::atomic<int>* _lateCalls;
}
@end

@implementation RecordingLogDelegate
- (instancetype)init {
  if ((self = [super init])) {
    _mutex = new std::mutex;
    _lines = new std::vector<std::pair<std::string, NSInteger>>();
    _units = new std::vector<std::vector<unichar>>();
    _retired = new std::atomic<bool>(false);
    _lateCalls = new std::atomic<int>(0);
  }
  return self;
}
- (void)dealloc {
  g_delegates_freed.fetch_add(1);
  delete _mutex;
  delete _lines;
  delete _units;
  delete _retired;
  delete _lateCalls;
  [super dealloc];
}
- (void)onLog:(NSString*)line level:(NSInteger)level {
  if (_retired->load())
    _lateCalls->fetch_add(1);
  [[[NSObject alloc] init] autorelease];  // needs the holder's pool
  std::vector<unichar> units([line length]);
  [line getCharacters:units.data()];
  if ([line rangeOfString:@"objc-busy"].location != NSNotFound)
    g_busy_served.fetch_add(1);
  std::lock_guard<std::mutex> hold(*_mutex);
  _lines->emplace_back([line UTF8String], level);
  _units->push_back(units);
}
// The level of the first line containing |text|, waiting up to 30 s; -1.
- (NSInteger)waitFor:(const std::string&)text {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> hold(*_mutex);
      for (const auto& line : *_lines) {
        if (line.first.find(text) != std::string::npos)
          return line.second;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}
- (int)count:(const std::string&)text {
  std::lock_guard<std::mutex> hold(*_mutex);
  int n = 0;
  for (const auto& line : *_lines)
    n += line.first.find(text) != std::string::npos;
  return n;
}
@end

// Ends the process from inside its first line.
@interface ExitingLogDelegate : NSObject <ZRVoxCoreLogDelegate>
@end
@implementation ExitingLogDelegate
- (void)onLog:(NSString*)line level:(NSInteger)level {
  (void)line;
  (void)level;
  exit(7);
}
@end

// Takes no lines.
@interface DeafLogDelegate : NSObject <ZRVoxCoreLogDelegate>
@end
@implementation DeafLogDelegate
@end

namespace nuvela {
namespace {

int Fresh() {
  static std::atomic<int> next{1};
  return next.fetch_add(1);
}

class ZRVoxCoreLogObjcTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitLogging(); }
  void SetUp() override { pool_ = [[NSAutoreleasePool alloc] init]; }
  void TearDown() override {
    [ZRVoxCoreLog setLogCallback:nil];
    [ZRVoxCoreLog setLogLevel:2];
    [pool_ release];
  }
  NSAutoreleasePool* pool_ = nil;
};

TEST_F(ZRVoxCoreLogObjcTest, LevelsAreCheckedBeforeNarrowing) {
  const struct {
    NSInteger level;
    int32_t pipeline;
  } cases[] = {
      {0, kAll},          {1, kAll},           {2, kInfo},
      {3, kWarning},      {5, kFatal},         {6, kNone},
      {9, kNone},         {-1, kNone},         {4294967298LL, kNone},
      {4294967297LL, kNone}, {-4294967294LL, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    [ZRVoxCoreLog setLogLevel:c.level];
    EXPECT_EQ(c.pipeline, GetLogLevel());
  }
}

TEST_F(ZRVoxCoreLogObjcTest, LinesReachTheDelegateWithTheirLevel) {
  RecordingLogDelegate* delegate = [[RecordingLogDelegate alloc] init];
  [ZRVoxCoreLog setLogCallback:delegate];
  [ZRVoxCoreLog setLogLevel:1];
  const std::string n = std::to_string(Fresh());
  NUVELA_LOG(0, "objc-info %s", n.c_str());
  NUVELA_LOG(1, "objc-warning %s", n.c_str());
  NUVELA_LOG(2, "objc-error %s", n.c_str());
  OnLogLine("objc-bad \xFF\xC3 end\n", base::LOG_ERROR);
  EXPECT_EQ(2, [delegate waitFor:"objc-info " + n]);
  EXPECT_EQ(3, [delegate waitFor:"objc-warning " + n]);
  EXPECT_EQ(4, [delegate waitFor:"objc-error " + n]);
  // Malformed bytes arrive as U+FFFD, never as a nil line. (Matched by its
  // start: lines other tests left in flight may end in "end" too.)
  ASSERT_EQ(4, [delegate waitFor:"objc-bad "]);
  {
    std::lock_guard<std::mutex> hold(*delegate->_mutex);
    const std::vector<unichar> expected = {'o', 'b', 'j', 'c', '-', 'b', 'a',
                                           'd', ' ', 0xFFFD, 0xFFFD, ' ',
                                           'e', 'n', 'd', '\n'};
    bool found = false;
    for (const auto& units : *delegate->_units)
      found = found || units == expected;
    EXPECT_TRUE(found);
  }
  // Only fatal lines pass 9 and -1 (the pipeline's fatal lines stop the
  // process, so the level check stands in for them).
  for (NSInteger level : {9, -1}) {
    [ZRVoxCoreLog setLogLevel:level];
    NUVELA_LOG(2, "objc-dropped %s", n.c_str());
    EXPECT_TRUE(base::ShouldCreateLogMessage(base::LOG_FATAL));
  }
  [ZRVoxCoreLog setLogLevel:0];
  NUVELA_LOG(0, "objc-marker %s", n.c_str());
  ASSERT_EQ(2, [delegate waitFor:"objc-marker " + n]);
  EXPECT_EQ(0, [delegate count:"objc-dropped"]);

  // nil clears; the delegate is released then.
  [ZRVoxCoreLog setLogCallback:nil];
  delegate->_retired->store(true);
  NUVELA_LOG(0, "objc-after-clear %s", n.c_str());
  EXPECT_EQ(0, delegate->_lateCalls->load());
  EXPECT_EQ(1u, [delegate retainCount]);
  [delegate release];
}

TEST_F(ZRVoxCoreLogObjcTest, ADelegateWithoutTheMessageGetsNothing) {
  DeafLogDelegate* deaf = [[DeafLogDelegate alloc] init];
  [ZRVoxCoreLog setLogCallback:deaf];
  NUVELA_LOG(1, "objc-deaf %d", Fresh());
  // Served once a witness registered after it sees its own line.
  RecordingLogDelegate* witness = [[RecordingLogDelegate alloc] init];
  [ZRVoxCoreLog setLogCallback:witness];
  NUVELA_LOG(1, "objc-witness %d", Fresh());
  EXPECT_EQ(3, [witness waitFor:"objc-witness"]);
  [ZRVoxCoreLog setLogCallback:nil];
  EXPECT_EQ(1u, [deaf retainCount]);
  [deaf release];
  [witness release];
}

// Four threads log while the delegate is replaced: the replaced delegate
// is never called after the replacement returned, and is released then.
TEST_F(ZRVoxCoreLogObjcTest, AReplacedDelegateIsNeverCalledAgain) {
  [ZRVoxCoreLog setLogLevel:0];
  RecordingLogDelegate* first = [[RecordingLogDelegate alloc] init];
  [ZRVoxCoreLog setLogCallback:first];
  // From here on some delegate is always registered, so every busy line is
  // served; the loggers keep at most 64 lines ahead of the logging thread
  // so that no backlog outlives the test.
  std::atomic<bool> stop{false};
  std::atomic<long> logged{g_busy_served.load()};
  auto log_until_stopped = [&](int t) {
    for (int i = 0; !stop.load(); ++i) {
      if (logged.load() - g_busy_served.load() > 64) {
        std::this_thread::yield();
        continue;
      }
      logged.fetch_add(1);
      NUVELA_LOG(0, "objc-busy %d %d %d", t, i, Fresh());
    }
  };
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t)
    loggers.emplace_back(log_until_stopped, t);
  RecordingLogDelegate* delegate = first;
  int late = 0;
  for (int round = 0; round < 20; ++round) {
    if ([delegate waitFor:"objc-busy"] < 0) {
      ADD_FAILURE() << "no line reached the delegate of round " << round;
      break;
    }
    const int freed = g_delegates_freed.load();
    RecordingLogDelegate* next = [[RecordingLogDelegate alloc] init];
    [ZRVoxCoreLog setLogCallback:next];
    delegate->_retired->store(true);
    // The holder's reference is gone: only ours keeps it.
    EXPECT_EQ(1u, [delegate retainCount]);
    EXPECT_EQ(freed, g_delegates_freed.load());
    EXPECT_GE([next waitFor:"objc-busy"], 0);
    late += delegate->_lateCalls->load();
    [delegate release];
    delegate = next;
  }
  stop.store(true);
  for (std::thread& t : loggers)
    t.join();
  [ZRVoxCoreLog setLogCallback:nil];
  [delegate release];
  EXPECT_EQ(0, late);
}

// The exit-time teardown unregisters the delegate, waiting for running
// lines but not for the one that is ending the process.
TEST_F(ZRVoxCoreLogObjcTest, ADelegateEndingTheProcessInOnLogDoesNotHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        [ZRVoxCoreLog setLogLevel:0];
        [ZRVoxCoreLog setLogCallback:[[ExitingLogDelegate alloc] init]];
        NUVELA_LOG(0, "objc-exit %d", Fresh());
        for (;;)
          std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(ZRVoxCoreLogObjcTest, NilPathMeansTheDefaultDirectory) {
  const std::string default_path = GetLogPath();
  [ZRVoxCoreLog setLogPath:@"/tmp/objc-log-path-check"];
  EXPECT_EQ("/tmp/objc-log-path-check", GetLogPath());
  [ZRVoxCoreLog setLogPath:nil];
  EXPECT_EQ(default_path, GetLogPath());
}

}  // namespace
}  // namespace nuvela
