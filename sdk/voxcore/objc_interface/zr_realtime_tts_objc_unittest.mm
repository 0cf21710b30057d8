#import "sdk/voxcore/include/zr_realtime_tts_objc.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/objc_interface/test/objc_test_environment.h"
#import "sdk/voxcore/objc_interface/zr_realtime_tts_listener_bridge.h"

// Records the messages it implements, checking each arrives on the main
// thread inside a pool.
@interface RecordingTTSListener : NSObject <ZRRealtimeTTSListener> {
 @public
  std::vector<std::string>* _calls;
  std::vector<int16_t>* _pcm;
  int _offMain;
  int _badFrames;
  int _frames;
}
- (BOOL)saw:(const std::string&)call;
@end

@implementation RecordingTTSListener
- (instancetype)init {
  if ((self = [super init])) {
    _calls = new std::vector<std::string>();
    _pcm = new std::vector<int16_t>();
  }
  return self;
}
- (void)dealloc {
  delete _calls;
  delete _pcm;
  [super dealloc];
}
- (void)record:(const std::string&)call {
  [[[NSObject alloc] init] autorelease];  // needs the delivery's pool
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
- (void)onStarted {
  [self record:"started"];
}
- (void)onSynthesizedAudioFrame:(ZRSynthesizeAudioFrame*)frame {
  if (!pthread_main_np())
    ++_offMain;
  ++_frames;
  if (frame.pcmDataSize != [frame.pcmData length] || frame.sampleRate != 48000 ||
      frame.channelCount != 1 || frame.bitWidth != 16 ||
      ![frame.textId isEqualToString:@""])
    ++_badFrames;
  const size_t old = _pcm->size();
  _pcm->resize(old + frame.pcmDataSize / 2);
  memcpy(_pcm->data() + old, [frame.pcmData bytes], frame.pcmDataSize / 2 * 2);
}
- (void)onCompleted:(int)code msg:(NSString*)msg {
  [self record:"completed " + std::to_string(code) + " " + [msg UTF8String]];
}
@end

// Implements one message only.
@interface CompletionOnlyListener : NSObject <ZRRealtimeTTSListener> {
 @public
  int _completed;
}
@end
@implementation CompletionOnlyListener
- (void)onCompleted:(int)code msg:(NSString*)msg {
  (void)code;
  (void)msg;
  ++_completed;
}
@end

// Keeps the frames it is given.
@interface FrameKeeper : NSObject <ZRRealtimeTTSListener> {
 @public
  NSMutableArray* _frames;
}
@end
@implementation FrameKeeper
- (instancetype)init {
  if ((self = [super init]))
    _frames = [[NSMutableArray alloc] init];
  return self;
}
- (void)dealloc {
  [_frames release];
  [super dealloc];
}
- (void)onSynthesizedAudioFrame:(ZRSynthesizeAudioFrame*)frame {
  [_frames addObject:frame];
}
@end

namespace nuvela {
namespace {

using test::ServeMainQueueUntil;

// Samples at 48 kHz the local service's answer to |characters| characters
// decodes to: 80 ms per character in 20 ms packets, less the 312-sample
// pre-skip.
size_t ServiceSamples(size_t characters) {
  return characters * 80 / 20 * 960 - 312;
}

ZRRealtimeTTSOnlineCredential* Credential(NSString* app_id) {
  ZRRealtimeTTSOnlineCredential* credential =
      [[[ZRRealtimeTTSOnlineCredential alloc] init] autorelease];
  credential.appId = app_id;
  credential.userId = @"user-1";
  credential.userSig = @"sig-1";
  return credential;
}

class ZRRealtimeTTSObjcTest : public testing::Test {
 protected:
  void SetUp() override { pool_ = [[NSAutoreleasePool alloc] init]; }
  void TearDown() override { [pool_ release]; }
  NSAutoreleasePool* pool_ = nil;
};

TEST_F(ZRRealtimeTTSObjcTest, RecordsStartWithTheirDefaults) {
  ZRRealtimeTTSParams* params = [[[ZRRealtimeTTSParams alloc] init] autorelease];
  EXPECT_EQ(0, params.mode);
  EXPECT_EQ(nil, params.online);
  EXPECT_EQ(nil, params.voiceName);
  EXPECT_EQ(0, params.audioOutputMode);
  ZRRealtimeTTSOnlineCredential* credential =
      [[[ZRRealtimeTTSOnlineCredential alloc] init] autorelease];
  EXPECT_EQ(nil, credential.appId);
  EXPECT_EQ(nil, credential.userId);
  EXPECT_EQ(nil, credential.userSig);
  ZRSynthesizeAudioFrame* frame =
      [[[ZRSynthesizeAudioFrame alloc] init] autorelease];
  EXPECT_EQ(nil, frame.pcmData);
  EXPECT_EQ(0u, frame.pcmDataSize);
  EXPECT_EQ(0u, frame.sampleRate);
  EXPECT_EQ(0u, frame.channelCount);
  EXPECT_EQ(0u, frame.bitWidth);
  EXPECT_EQ(nil, frame.textId);
  EXPECT_EQ(nil, frame.textSlice);
  EXPECT_EQ(0.0, frame.progress);
}

// Out-of-range modes count as 0, checked before narrowing: 2^32 + 1 would
// narrow to 1. Offline starts fail to initialise here (no on-device voice)
// and play fails (no device): the completion tells which road was taken.
TEST_F(ZRRealtimeTTSObjcTest, StartParametersAreCheckedAndNilsLeftOut) {
  struct Case {
    const char* name;
    NSInteger mode;
    NSInteger output;
    bool credential;
    NSString* app_id;
    int result;
    const char* completion;  // null: none
  };
  const Case cases[] = {
      {"mode 7: online without credential", 7, 1, false, nil, 2, nullptr},
      {"mode 2^32+1: online", 4294967297LL, 1, false, nil, 2, nullptr},
      {"offline", 1, 1, false, nil, 0, "completed 2 offline init failed"},
      {"nil appId left out", 0, 1, true, nil, 2, nullptr},
      {"output 5 plays", 1, 5, false, nil, 0, "completed 1 player init failed"},
      {"output 2^32+1 plays", 1, 4294967297LL, false, nil, 0,
       "completed 1 player init failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZRRealtimeTTS* tts = [[ZRRealtimeTTS alloc] init];
    RecordingTTSListener* listener = [[RecordingTTSListener alloc] init];
    EXPECT_EQ(0, [tts setListener:listener]);
    ZRRealtimeTTSParams* params = [[ZRRealtimeTTSParams alloc] init];
    params.mode = c.mode;
    params.audioOutputMode = c.output;
    params.voiceName = @"voice-1";
    if (c.credential)
      params.online = Credential(c.app_id);
    EXPECT_EQ(c.result, [tts start:params]);
    if (c.completion) {
      EXPECT_TRUE(ServeMainQueueUntil([&] { return [listener saw:c.completion]; }));
      EXPECT_EQ(std::vector<std::string>{c.completion}, *listener->_calls);
    }
    [params release];
    [tts release];
    NuvelaMainQueueRunUntilIdle();
    [listener release];
  }
  ZRRealtimeTTS* tts = [[ZRRealtimeTTS alloc] init];
  EXPECT_EQ(2, [tts start:nil]);
  // Nothing was started: appending is refused.
  EXPECT_EQ(1, [tts appendText:@"t" text:@"Hi." isEnd:YES]);
  [tts release];
}

TEST_F(ZRRealtimeTTSObjcTest, FramesReachTheListenerOnTheMainThread) {
  ZRRealtimeTTS* tts = [[ZRRealtimeTTS alloc] init];
  RecordingTTSListener* listener = [[RecordingTTSListener alloc] init];
  CompletionOnlyListener* replaced = [[CompletionOnlyListener alloc] init];
  [tts setListener:replaced];
  [tts setListener:listener];
  ZRRealtimeTTSParams* params = [[[ZRRealtimeTTSParams alloc] init] autorelease];
  params.online = Credential(@"1400000001");
  params.voiceName = @"voice-1";
  params.audioOutputMode = 1;
  ASSERT_EQ(0, [tts start:params]);
  // A nil text id counts as empty.
  EXPECT_EQ(0, [tts appendText:nil text:@"Hi." isEnd:YES]);
  ASSERT_TRUE(ServeMainQueueUntil([&] { return [listener saw:"completed 0 "]; }));
  EXPECT_EQ((std::vector<std::string>{"started", "completed 0 "}),
            *listener->_calls);
  EXPECT_EQ(0, listener->_offMain);
  EXPECT_GT(listener->_frames, 0);
  EXPECT_EQ(0, listener->_badFrames);
  EXPECT_EQ(ServiceSamples(3), listener->_pcm->size());
  EXPECT_EQ(0, replaced->_completed);
  [tts release];
  [listener release];
  [replaced release];
  [pool_ release];
  pool_ = [[NSAutoreleasePool alloc] init];
  EXPECT_EQ(0, GSDebugAllocationCount([ZRSynthesizeAudioFrame class]));
}

// The frame record as the pipeline's listener call makes it: a copy of the
// bytes, or nil data for an empty frame.
TEST_F(ZRRealtimeTTSObjcTest, FrameRecordsFromThePipelinesFrames) {
  ZRRealtimeTTS* tts = [[ZRRealtimeTTS alloc] init];
  FrameKeeper* keeper = [[FrameKeeper alloc] init];
  [tts setListener:keeper];
  voxcore::ZRRealtimeTTSListenerBridge bridge(tts);
  voxcore::SynthesizeAudioFrame frame;
  frame.pcm = {1, 2, 3, 4, 5};
  frame.sample_rate = 24000;
  frame.channel_count = 2;
  frame.bit_width = 16;
  frame.text_id = "id-\xC3\xA9";
  frame.text_slice = "slice";
  frame.progress = 0.25;
  bridge.OnSynthesizedAudioFrame(frame);
  frame.pcm[0] = 9;  // the record holds a copy
  bridge.OnSynthesizedAudioFrame(voxcore::SynthesizeAudioFrame());
  ASSERT_EQ(2u, [keeper->_frames count]);
  ZRSynthesizeAudioFrame* full = [keeper->_frames objectAtIndex:0];
  ASSERT_EQ(5u, [full.pcmData length]);
  EXPECT_EQ(0, memcmp("\x01\x02\x03\x04\x05", [full.pcmData bytes], 5));
  EXPECT_EQ(5u, full.pcmDataSize);
  EXPECT_EQ(24000u, full.sampleRate);
  EXPECT_EQ(2u, full.channelCount);
  EXPECT_EQ(16u, full.bitWidth);
  EXPECT_STREQ("id-\xC3\xA9", [full.textId UTF8String]);
  EXPECT_STREQ("slice", [full.textSlice UTF8String]);
  EXPECT_EQ(0.25, full.progress);
  ZRSynthesizeAudioFrame* empty = [keeper->_frames objectAtIndex:1];
  EXPECT_EQ(nil, empty.pcmData);
  EXPECT_EQ(0u, empty.pcmDataSize);
  [tts release];
  // Once the object is gone the bridge does nothing.
  bridge.OnSynthesizedAudioFrame(frame);
  EXPECT_EQ(2u, [keeper->_frames count]);
  [keeper release];
}

TEST_F(ZRRealtimeTTSObjcTest, OperationsReturnThePipelinesCodes) {
  ZRRealtimeTTS* tts = [[ZRRealtimeTTS alloc] init];
  CompletionOnlyListener* listener = [[CompletionOnlyListener alloc] init];
  [tts setListener:listener];
  EXPECT_EQ(1, [tts appendText:@"t" text:@"Hi." isEnd:NO]);
  EXPECT_EQ(2, [tts appendText:nil text:nil isEnd:NO]);
  EXPECT_EQ(3, [tts pause]);
  EXPECT_EQ(3, [tts resume]);
  EXPECT_EQ(0, [tts setSpeed:0.5f]);
  EXPECT_EQ(2, [tts setSpeed:0.49f]);
  EXPECT_EQ(0, [tts setVolume:80]);
  EXPECT_EQ(0, [tts clear]);
  EXPECT_EQ(0, [tts stop]);
  NSString* const jsons[] = {nil, @"", @"{", @"[]",
                            @"{\"api\":\"setExtraSentenceDelimiters\"}"};
  for (NSString* json : jsons) {
    NSString* answer = [tts callExperimentalAPI:json];
    ASSERT_NE(nil, answer);
    EXPECT_EQ(0u, [answer length]);
  }
  // A listener that implements only the completion gets it, nothing raised.
  ZRRealtimeTTSParams* params = [[[ZRRealtimeTTSParams alloc] init] autorelease];
  params.online = Credential(@"1400000001");
  params.voiceName = @"voice-1";
  params.audioOutputMode = 1;
  ASSERT_EQ(0, [tts start:params]);
  EXPECT_EQ(1, [tts start:params]);
  EXPECT_EQ(0, [tts appendText:@"t" text:@"Hi." isEnd:YES]);
  ASSERT_TRUE(ServeMainQueueUntil([&] { return listener->_completed == 1; }));
  [tts release];
  [listener release];
}

}  // namespace
}  // namespace nuvela
