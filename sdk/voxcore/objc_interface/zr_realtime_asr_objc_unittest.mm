#import "sdk/voxcore/include/zr_realtime_asr_objc.h"


#include <math.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"

// Records every message it implements, and whether each arrived on the main
// thread inside an autorelease pool.
@interface RecordingASRListener : NSObject <ZRRealtimeASRListener> {
 @public
  std::vector<std::string>* _calls;
  int _offMain;
  int _maxVolume;
  int _badVolume;
  int _messages;
}
- (BOOL)saw:(const std::string&)call;
@end

@implementation RecordingASRListener
- (instancetype)init {
  if ((self = [super init])) {
    _calls = new std::vector<std::string>();
    _maxVolume = -1;
  }
  return self;
}
- (void)dealloc {
  delete _calls;
  [super dealloc];
}
- (void)record:(const std::string&)call {
  // An autoreleased object proves a pool is open: without one GNUstep
  // leaks it and complains.
  [[[NSObject alloc] init] autorelease];
  if (!pthread_main_np())
    ++_offMain;
  _calls->push_back(call);
}
- (BOOL)saw:(const std::string&)call {
  for (const std::string& c : *_calls) {
    if (c == call)
      return YES;
  }
  return NO;
}
- (void)onRealtimeASRStarted:(NSString*)voiceId {
  [self record:std::string("started ") + [voiceId UTF8String]];
}
- (void)onReceiveRealtimeASRMessage:(ZRRealtimeASRMessage*)m {
  ++_messages;
  if (m.isCompleted) {
    [self record:std::string("final ") + [m.segmentId UTF8String] + " " +
                 [m.sourceText UTF8String] + " " +
                 std::to_string(m.startTime) + "-" +
                 std::to_string(m.endTime) +
                 ([m.extraInfo length] > 0 ? " json" : " nojson")];
  }
}
- (void)onRealtimeASRStopped {
  [self record:"stopped"];
}
- (void)onRealtimeASRError:(int)code errorMsg:(NSString*)errorMsg {
  [self record:"error " + std::to_string(code) + " " + [errorMsg UTF8String]];
}
- (void)onRealtimeASRVolume:(NSInteger)level {
  if (level < 0 || level > 100)
    ++_badVolume;
  if (level > _maxVolume)
    _maxVolume = static_cast<int>(level);
}
@end

// Implements one message only.
@interface StoppedOnlyListener : NSObject <ZRRealtimeASRListener> {
 @public
  int _stopped;
}
@end
@implementation StoppedOnlyListener
- (void)onRealtimeASRStopped {
  ++_stopped;
}
@end

namespace nuvela {
namespace {

using test::ObjcTestService;
using test::ServeMainQueueUntil;

// |ms| of a loud 16 kHz mono tone as little-endian bytes.
std::string ToneBytes(int ms) {
  std::string bytes(32 * ms, '\0');
  for (int i = 0; i < 16 * ms; ++i) {
    const int16_t s =
        static_cast<int16_t>(12000 * sin(2 * M_PI * 300 * i / 16000.0));
    bytes[2 * i] = static_cast<char>(s & 0xFF);
    bytes[2 * i + 1] = static_cast<char>((s >> 8) & 0xFF);
  }
  return bytes;
}

class ZRRealtimeASRObjcTest : public testing::Test {
 protected:
  void SetUp() override { pool_ = [[NSAutoreleasePool alloc] init]; }
  void TearDown() override { [pool_ release]; }

  NSAutoreleasePool* pool_ = nil;
};

TEST_F(ZRRealtimeASRObjcTest, RecordsStartWithTheirDefaultsAndMessagesCopy) {
  ZRRealtimeASRParams* params = [[[ZRRealtimeASRParams alloc] init] autorelease];
  EXPECT_EQ(nil, params.sdkAppId);
  EXPECT_EQ(nil, params.userSig);
  EXPECT_EQ(nil, params.voiceId);
  EXPECT_EQ(nil, params.sourceLanguage);
  EXPECT_FALSE(params.enableCustomCapture);

  NSMutableString* text = [NSMutableString stringWithString:@"hello"];
  ZRRealtimeASRMessage* message =
      [[[ZRRealtimeASRMessage alloc] initWithSegmentId:text
                                            sourceText:text
                                           isCompleted:YES
                                             speakerId:3
                                             startTime:10
                                               endTime:20
                                             extraInfo:text] autorelease];
  [text appendString:@" changed"];
  EXPECT_STREQ("hello", [message.segmentId UTF8String]);
  EXPECT_STREQ("hello", [message.sourceText UTF8String]);
  EXPECT_STREQ("hello", [message.extraInfo UTF8String]);
  EXPECT_EQ(3, message.speakerId);
  EXPECT_EQ(10, message.startTime);
  EXPECT_EQ(20, message.endTime);
}

TEST_F(ZRRealtimeASRObjcTest, ExperimentalAPIAnswersNilOrEmpty) {
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  EXPECT_EQ(nil, [asr callExperimentalAPI:nil]);
  for (const char* text :
       {"", "{", "not json", "[1,2]", "\xFF\xFE",
        "{\"api\":\"setExtraParams\",\"params\":{}}"}) {
    SCOPED_TRACE(text);
    NSString* json = [NSString stringWithUTF8String:text];
    if (!json)
      json = @"\uFFFD";
    NSString* answer = [asr callExperimentalAPI:json];
    ASSERT_NE(nil, answer);
    EXPECT_EQ(0u, [answer length]);
  }
  [asr release];
}

// One streamed session: every message on the main thread in a pool, a
// listener added twice called once, one that implements only the stop
// message gets only that, odd-length data at an odd address fed as
// length / 2 samples, and no "language" pair for a nil language.
TEST_F(ZRRealtimeASRObjcTest, AStreamedSessionReachesItsListeners) {
  const int before = ObjcTestService().server().connection_count();
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  RecordingASRListener* listener = [[RecordingASRListener alloc] init];
  StoppedOnlyListener* stopped_only = [[StoppedOnlyListener alloc] init];
  [asr addListener:listener];
  [asr addListener:listener];
  [asr addListener:stopped_only];
  [asr addListener:nil];
  [asr removeListener:nil];
  ZRRealtimeASRParams* params = [[[ZRRealtimeASRParams alloc] init] autorelease];
  params.sdkAppId = @"1400000002";
  params.userSig = @"signature";
  params.voiceId = @"objc-1";
  params.enableCustomCapture = YES;
  [asr startRealtimeASR:params];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return [listener saw:"started objc-1"]; }));

  // 1.2 s of tone, in 20 ms pieces each one byte too long and starting at
  // an odd address; the stray bytes are not audio.
  const std::string tone = ToneBytes(1200);
  std::vector<char> buffer(641 + 1);
  for (size_t at = 0; at + 640 <= tone.size(); at += 640) {
    memcpy(buffer.data() + 1, tone.data() + at, 640);
    buffer[641] = 0x7F;
    NSData* piece = [NSData dataWithBytesNoCopy:buffer.data() + 1
                                         length:641
                                   freeWhenDone:NO];
    [asr feedPcmData:piece sampleRate:16000 channels:1];
  }
  [asr feedPcmData:nil sampleRate:16000 channels:1];
  ASSERT_TRUE(ServeMainQueueUntil(
      [&] { return [listener saw:"final 0 hello world 0-1000 json"]; }));
  [asr stopRealtimeASR];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return [listener saw:"stopped"]; }));

  EXPECT_EQ((std::vector<std::string>{"started objc-1",
                                      "final 0 hello world 0-1000 json",
                                      "stopped"}),
            *listener->_calls);
  EXPECT_EQ(0, listener->_offMain);
  EXPECT_EQ(0, listener->_badVolume);
  EXPECT_GT(listener->_maxVolume, 0);
  EXPECT_EQ(1, stopped_only->_stopped);

  const std::vector<test::AsrTestServer::Connection> connections =
      ObjcTestService().server().connections();
  ASSERT_EQ(static_cast<size_t>(before + 1), connections.size());
  const test::AsrTestServer::Connection& c = connections.back();
  EXPECT_EQ("objc-1", c.Param("voice_id"));
  EXPECT_FALSE(c.HasParam("language"));
  // Whole 20 ms pieces only: an odd trailing byte never reaches the wire.
  EXPECT_EQ(0u, c.AudioBytes().size() % 2);
  EXPECT_EQ(std::string::npos, c.AudioBytes().find("\x7F\x7F"));

  [asr release];
  [listener release];
  [stopped_only release];
  [pool_ release];
  pool_ = [[NSAutoreleasePool alloc] init];
  EXPECT_EQ(0, GSDebugAllocationCount([ZRRealtimeASRMessage class]));
}

// Listeners released without removeListener: while deliveries run: nothing
// reaches a freed listener, and nothing crashes.
TEST_F(ZRRealtimeASRObjcTest, ListenersReleasedWhileDeliveriesRun) {
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  RecordingASRListener* witness = [[RecordingASRListener alloc] init];
  [asr addListener:witness];
  ZRRealtimeASRParams* params = [[[ZRRealtimeASRParams alloc] init] autorelease];
  params.sdkAppId = @"1400000002";
  params.voiceId = @"objc-2";
  params.sourceLanguage = @"zh";
  params.enableCustomCapture = YES;
  [asr startRealtimeASR:params];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return [witness saw:"started objc-2"]; }));

  std::atomic<bool> done{false};
  std::thread churn([&] {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    for (int i = 0; i < 10000; ++i) {
      RecordingASRListener* passing = [[RecordingASRListener alloc] init];
      [asr addListener:passing];
      [passing release];
    }
    [pool release];
    done.store(true);
  });
  // Silence streams (and volume calls flow) while nothing is fed.
  ASSERT_TRUE(ServeMainQueueUntil([&] { return done.load(); }));
  churn.join();
  [asr stopRealtimeASR];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return [witness saw:"stopped"]; }));
  EXPECT_EQ(0, witness->_offMain);
  [asr release];
  [witness release];
}

// Releasing a running object resets its session: the server sees the
// connection end and no message follows.
TEST_F(ZRRealtimeASRObjcTest, ReleasingARunningObjectResetsItsSession) {
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  RecordingASRListener* listener = [[RecordingASRListener alloc] init];
  [asr addListener:listener];
  ZRRealtimeASRParams* params = [[[ZRRealtimeASRParams alloc] init] autorelease];
  params.sdkAppId = @"1400000002";
  params.voiceId = @"objc-3";
  params.enableCustomCapture = YES;
  [asr startRealtimeASR:params];
  ASSERT_TRUE(ServeMainQueueUntil([&] { return [listener saw:"started objc-3"]; }));
  const std::string tone = ToneBytes(600);
  [asr feedPcmData:[NSData dataWithBytes:tone.data() length:tone.size()]
        sampleRate:16000
          channels:1];
  const int connections = ObjcTestService().server().connection_count();
  [asr release];
  EXPECT_TRUE(ObjcTestService().server().websocket_server()
                  .WaitForConnectionsEnded(connections));
  const size_t calls = listener->_calls->size();
  const int messages = listener->_messages;
  NuvelaMainQueueRunUntilIdle();
  EXPECT_EQ(calls, listener->_calls->size());
  EXPECT_EQ(messages, listener->_messages);
  EXPECT_FALSE([listener saw:"stopped"]);
  [listener release];
}

}  // namespace
}  // namespace nuvela
