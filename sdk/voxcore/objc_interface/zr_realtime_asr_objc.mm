#import "sdk/voxcore/include/zr_realtime_asr_objc.h"

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nuvela_base/core/base_init.h"
#include "sdk/voxcore/asr/zr_realtime_asr_impl.h"
#include "sdk/voxcore/objc_interface/shared_release.h"
#import "sdk/voxcore/objc_interface/utf8_string.h"
#import "sdk/voxcore/objc_interface/zr_realtime_asr_listener_bridge.h"

namespace {

// The recognition object's C++ state.
struct ASRState {
  std::shared_ptr<nuvela::voxcore::ZRRealtimeASRImpl> session;
  std::shared_ptr<nuvela::voxcore::ZRRealtimeASRListenerBridge> bridge;
};

}  // namespace

// gcc's synthesised setters name a parameter they do not use.
#pragma GCC diagnostic ignored "-Wunused-parameter"

@implementation ZRRealtimeASRParams
@synthesize sdkAppId = _sdkAppId;
@synthesize userSig = _userSig;
@synthesize voiceId = _voiceId;
@synthesize sourceLanguage = _sourceLanguage;
@synthesize enableCustomCapture = _enableCustomCapture;

- (void)dealloc {
  [_sdkAppId release];
  [_userSig release];
  [_voiceId release];
  [_sourceLanguage release];
  [super dealloc];
}
@end

@implementation ZRRealtimeASRMessage
@synthesize segmentId = _segmentId;
@synthesize sourceText = _sourceText;
@synthesize extraInfo = _extraInfo;
@synthesize isCompleted = _isCompleted;
@synthesize speakerId = _speakerId;
@synthesize startTime = _startTime;
@synthesize endTime = _endTime;

- (instancetype)initWithSegmentId:(NSString*)segmentId
                       sourceText:(NSString*)sourceText
                      isCompleted:(BOOL)isCompleted
                        speakerId:(int)speakerId
                        startTime:(int)startTime
                          endTime:(int)endTime
                        extraInfo:(NSString*)extraInfo {
  if ((self = [super init])) {
    _segmentId = [segmentId copy];
    _sourceText = [sourceText copy];
    _extraInfo = [extraInfo copy];
    _isCompleted = isCompleted;
    _speakerId = speakerId;
    _startTime = startTime;
    _endTime = endTime;
  }
  return self;
}

- (void)dealloc {
  [_segmentId release];
  [_sourceText release];
  [_extraInfo release];
  [super dealloc];
}
@end

namespace {

ASRState* StateOf(void* state) {
  return static_cast<ASRState*>(state);
}

// Sends to each listener of |listeners| that implements |selector|.
template <typename Send>
void ForEachListener(NSArray* listeners, SEL selector, const Send& send) {
  const NSUInteger count = [listeners count];
  for (NSUInteger i = 0; i < count; ++i) {
    id<ZRRealtimeASRListener> listener = [listeners objectAtIndex:i];
    if ([listener respondsToSelector:selector])
      send(listener);
  }
}

}  // namespace

@implementation ZRRealtimeASR

- (instancetype)init {
  if ((self = [super init])) {
    // The first public object starts the base library, logging included.
    nuvela::InitBaseLibrary(nuvela::BaseLibraryInitParams());
    ASRState* state = new ASRState();
    state->session = std::make_shared<nuvela::voxcore::ZRRealtimeASRImpl>();
    state->bridge =
        std::make_shared<nuvela::voxcore::ZRRealtimeASRListenerBridge>(self);
    state->session->SetListener(state->bridge);
    _state = state;
    _listeners = [[NSHashTable weakObjectsHashTable] retain];
  }
  return self;
}

- (void)dealloc {
  if (ASRState* state = StateOf(_state)) {
    // Calls still queued reach no listener, and the results they carry
    // count as not delivered in the end of a stop that Shutdown cuts.
    state->session->DetachListener();
    // The application may end the process once this returns: the
    // connection is closed and the session's thread joined first.
    state->session->Shutdown();
    nuvela::voxcore::ReleaseShared(std::move(state->session));
    nuvela::voxcore::ReleaseShared(std::move(state->bridge));
    delete state;
  }
  [_listeners release];
  [super dealloc];
}

- (void)addListener:(id<ZRRealtimeASRListener>)listener {
  if (!listener)
    return;
  @synchronized(_listeners) {
    [_listeners addObject:listener];
  }
}

- (void)removeListener:(id<ZRRealtimeASRListener>)listener {
  if (!listener)
    return;
  @synchronized(_listeners) {
    [_listeners removeObject:listener];
  }
}

- (void)startRealtimeASR:(ZRRealtimeASRParams*)params {
  nuvela::voxcore::ASRStartParams start;
  start.sdk_app_id = VoxCoreUTF8(params.sdkAppId);
  start.user_sig = VoxCoreUTF8(params.userSig);
  start.voice_id = VoxCoreUTF8(params.voiceId);
  start.source_language = VoxCoreUTF8(params.sourceLanguage);
  start.enable_custom_capture = params.enableCustomCapture;
  StateOf(_state)->session->Start(start);
}

- (void)stopRealtimeASR {
  StateOf(_state)->session->Stop();
}

- (void)feedPcmData:(NSData*)data
         sampleRate:(unsigned int)sampleRate
           channels:(unsigned int)channels {
  const size_t count = [data length] / 2;
  if (count == 0)
    return;
  const void* bytes = [data bytes];
  if (reinterpret_cast<uintptr_t>(bytes) % alignof(int16_t) == 0) {
    StateOf(_state)->session->FeedPcmData(static_cast<const int16_t*>(bytes), count,
                                 sampleRate, channels);
    return;
  }
  // Bytes at an odd address are copied rather than read as samples in place.
  std::vector<int16_t> samples(count);
  memcpy(samples.data(), bytes, count * sizeof(int16_t));
  StateOf(_state)->session->FeedPcmData(samples.data(), count, sampleRate, channels);
}

- (NSString*)callExperimentalAPI:(NSString*)json {
  if (!json)
    return nil;
  return VoxCoreStringFromUTF8(
      StateOf(_state)->session->CallExperimentalAPI(VoxCoreUTF8(json)));
}

// The listeners are called from a snapshot taken under the table's lock and
// after it is released: a listener may wait for a thread that adds or
// removes listeners.
- (NSArray*)listenerSnapshot {
  NSArray* snapshot;
  @synchronized(_listeners) {
    snapshot = [[_listeners allObjects] retain];
  }
  return [snapshot autorelease];
}

- (void)onRealtimeASRStarted:(NSString*)voiceId {
  ForEachListener([self listenerSnapshot], @selector(onRealtimeASRStarted:),
                  [&](id<ZRRealtimeASRListener> listener) {
                    [listener onRealtimeASRStarted:voiceId];
                  });
}

- (void)onReceiveRealtimeASRMessage:(ZRRealtimeASRMessage*)message {
  ForEachListener([self listenerSnapshot],
                  @selector(onReceiveRealtimeASRMessage:),
                  [&](id<ZRRealtimeASRListener> listener) {
                    [listener onReceiveRealtimeASRMessage:message];
                  });
}

- (void)onRealtimeASRStopped {
  ForEachListener([self listenerSnapshot], @selector(onRealtimeASRStopped),
                  [&](id<ZRRealtimeASRListener> listener) {
                    [listener onRealtimeASRStopped];
                  });
}

- (void)onRealtimeASRError:(int)code errorMsg:(NSString*)errorMsg {
  ForEachListener([self listenerSnapshot],
                  @selector(onRealtimeASRError:errorMsg:),
                  [&](id<ZRRealtimeASRListener> listener) {
                    [listener onRealtimeASRError:code errorMsg:errorMsg];
                  });
}

- (void)onRealtimeASRVolumeNumber:(NSNumber*)level {
  const NSInteger value = [level integerValue];
  ForEachListener([self listenerSnapshot], @selector(onRealtimeASRVolume:),
                  [&](id<ZRRealtimeASRListener> listener) {
                    [listener onRealtimeASRVolume:value];
                  });
}

@end
