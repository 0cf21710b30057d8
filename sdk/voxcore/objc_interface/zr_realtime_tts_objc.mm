#import "sdk/voxcore/include/zr_realtime_tts_objc.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#import "platform/objc/objc_weak.h"
#include "sdk/voxcore/objc_interface/shared_release.h"
#include "sdk/voxcore/tts/realtime_tts_pipeline.h"
#import "sdk/voxcore/objc_interface/utf8_string.h"
#import "sdk/voxcore/objc_interface/zr_realtime_tts_listener_bridge.h"

namespace {

constexpr int kNoPipeline = 1;
constexpr int kInvalidParameter = 2;

struct TTSState {
  std::shared_ptr<nuvela::voxcore::RealtimeTTSPipeline> pipeline;
  std::shared_ptr<nuvela::voxcore::ZRRealtimeTTSListenerBridge> bridge;
};

TTSState* StateOf(void* state) {
  return static_cast<TTSState*>(state);
}

nuvela::voxcore::RealtimeTTSPipeline* PipelineOf(void* state) {
  return StateOf(state)->pipeline.get();
}

// 0, 1 or 2, checked before narrowing; anything else counts as 0.
int32_t OneOfThree(NSInteger value) {
  return value >= 0 && value <= 2 ? static_cast<int32_t>(value) : 0;
}

}  // namespace

// gcc's synthesised setters name a parameter they do not use.
#pragma GCC diagnostic ignored "-Wunused-parameter"

@implementation ZRRealtimeTTSOnlineCredential
@synthesize appId = _appId;
@synthesize userId = _userId;
@synthesize userSig = _userSig;

- (void)dealloc {
  [_appId release];
  [_userId release];
  [_userSig release];
  [super dealloc];
}
@end

@implementation ZRRealtimeTTSParams
@synthesize mode = _mode;
@synthesize online = _online;
@synthesize voiceName = _voiceName;
@synthesize audioOutputMode = _audioOutputMode;

- (void)dealloc {
  [_online release];
  [_voiceName release];
  [super dealloc];
}
@end

@implementation ZRSynthesizeAudioFrame
@synthesize pcmData = _pcmData;
@synthesize pcmDataSize = _pcmDataSize;
@synthesize sampleRate = _sampleRate;
@synthesize channelCount = _channelCount;
@synthesize bitWidth = _bitWidth;
@synthesize textId = _textId;
@synthesize textSlice = _textSlice;
@synthesize progress = _progress;

- (void)dealloc {
  [_pcmData release];
  [_textId release];
  [_textSlice release];
  [super dealloc];
}
@end

@implementation ZRRealtimeTTS

- (instancetype)init {
  if ((self = [super init])) {
    TTSState* state = new TTSState();
    state->pipeline = nuvela::voxcore::RealtimeTTSPipeline::Create();
    state->bridge =
        std::make_shared<nuvela::voxcore::ZRRealtimeTTSListenerBridge>(self);
    if (state->pipeline)
      state->pipeline->SetListener(state->bridge);
    _state = state;
  }
  return self;
}

- (void)dealloc {
  if (TTSState* state = StateOf(_state)) {
    nuvela::voxcore::ReleaseShared(std::move(state->pipeline));
    nuvela::voxcore::ReleaseShared(std::move(state->bridge));
    delete state;
  }
  objc_destroyWeak(&_listener);
  [super dealloc];
}

- (int)setListener:(id<ZRRealtimeTTSListener>)listener {
  @synchronized(self) {
    objc_storeWeak(&_listener, listener);
  }
  return 0;
}

- (int)start:(ZRRealtimeTTSParams*)params {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  if (!pipeline)
    return kNoPipeline;
  if (!params)
    return kInvalidParameter;
  nuvela::voxcore::RealtimeTTSStartParams start;
  start.mode = OneOfThree(params.mode);
  start.audio_output_mode = OneOfThree(params.audioOutputMode);
  ZRRealtimeTTSOnlineCredential* online = params.online;
  if (online.appId)
    start.app_id = VoxCoreUTF8(online.appId);
  if (online.userId)
    start.user_id = VoxCoreUTF8(online.userId);
  if (online.userSig)
    start.user_sig = VoxCoreUTF8(online.userSig);
  if (params.voiceName)
    start.voice_name = VoxCoreUTF8(params.voiceName);
  return pipeline->Start(start);
}

- (int)stop {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  return pipeline ? pipeline->Stop() : kNoPipeline;
}

- (int)pause {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  return pipeline ? pipeline->Pause() : kNoPipeline;
}

- (int)resume {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  return pipeline ? pipeline->Resume() : kNoPipeline;
}

- (int)clear {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  return pipeline ? pipeline->Clear() : kNoPipeline;
}

- (int)appendText:(NSString*)textId text:(NSString*)text isEnd:(BOOL)isEnd {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  if (!pipeline)
    return kNoPipeline;
  return pipeline->AppendText(VoxCoreUTF8(textId), VoxCoreUTF8(text), isEnd);
}

- (int)setVolume:(float)volume {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  return pipeline ? pipeline->SetVolume(volume) : kNoPipeline;
}

- (int)setSpeed:(float)speed {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  return pipeline ? pipeline->SetSpeed(speed) : kNoPipeline;
}

- (NSString*)callExperimentalAPI:(NSString*)json {
  nuvela::voxcore::RealtimeTTSPipeline* pipeline = PipelineOf(_state);
  if (!pipeline)
    return [NSString string];
  return VoxCoreStringFromUTF8(pipeline->CallExperimentalAPI(VoxCoreUTF8(json)));
}

// The listener is loaded under the lock and called outside it.
- (id<ZRRealtimeTTSListener>)loadListener {
  id listener;
  @synchronized(self) {
    listener = objc_loadWeakRetained(&_listener);
  }
  return [listener autorelease];
}

- (void)onStarted {
  id<ZRRealtimeTTSListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onStarted)])
    [listener onStarted];
}

- (void)onPlaybackProgress:(NSString*)textId textSlice:(NSString*)textSlice {
  id<ZRRealtimeTTSListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onPlaybackProgress:textSlice:)])
    [listener onPlaybackProgress:textId textSlice:textSlice];
}

- (void)onSynthesizedAudioFrame:(ZRSynthesizeAudioFrame*)frame {
  id<ZRRealtimeTTSListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onSynthesizedAudioFrame:)])
    [listener onSynthesizedAudioFrame:frame];
}

- (void)onCompleted:(int)code msg:(NSString*)msg {
  id<ZRRealtimeTTSListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onCompleted:msg:)])
    [listener onCompleted:code msg:msg];
}

@end
