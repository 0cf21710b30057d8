#import "sdk/voxcore/include/zr_audio_denoise_player_objc.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#import "platform/objc/objc_weak.h"
#include "sdk/voxcore/denoise_player/audio_denoise_player_listener.h"
#include "sdk/voxcore/denoise_player/audio_denoise_player_pipeline.h"
#include "sdk/voxcore/objc_interface/shared_release.h"
#import "sdk/voxcore/objc_interface/utf8_string.h"

// What the bridge sends to the player object, which passes it on to its
// listener when the listener implements it.
@interface ZRAudioDenoisePlayer ()
- (void)onStarted;
- (void)onProgress:(NSInteger)progress duration:(NSInteger)duration;
- (void)onCompleted:(int)code message:(NSString*)message;
@end

namespace nuvela {
namespace voxcore {
namespace player {

// The pipeline's listener behind a ZRAudioDenoisePlayer: names the object
// weakly and turns each call (on the main dispatch queue) into a message to
// it.
class ZRAudioDenoisePlayerListenerBridge : public IAudioDenoisePlayerListener {
 public:
  explicit ZRAudioDenoisePlayerListenerBridge(ZRAudioDenoisePlayer* service) {
    objc_initWeak(&service_, service);
  }
  ~ZRAudioDenoisePlayerListenerBridge() override {
    objc_destroyWeak(&service_);
  }

  ZRAudioDenoisePlayerListenerBridge(
      const ZRAudioDenoisePlayerListenerBridge&) = delete;
  ZRAudioDenoisePlayerListenerBridge& operator=(
      const ZRAudioDenoisePlayerListenerBridge&) = delete;

  void Clear() { objc_storeWeak(&service_, nil); }

  void OnStarted() override {
    Deliver([](ZRAudioDenoisePlayer* service) { [service onStarted]; });
  }
  void OnProgress(int64_t progress_ms, int64_t duration_ms) override {
    Deliver([&](ZRAudioDenoisePlayer* service) {
      [service onProgress:static_cast<NSInteger>(progress_ms)
                 duration:static_cast<NSInteger>(duration_ms)];
    });
  }
  void OnCompleted(int32_t code, const std::string& message) override {
    Deliver([&](ZRAudioDenoisePlayer* service) {
      [service onCompleted:code message:VoxCoreStringFromUTF8(message)];
    });
  }

 private:
  // Each delivery drains a pool of its own.
  template <typename Send>
  void Deliver(const Send& send) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    ZRAudioDenoisePlayer* service = objc_loadWeakRetained(&service_);
    if (service) {
      send(service);
      [service release];
    }
    [pool release];
  }

  id service_ = nil;
};

}  // namespace player
}  // namespace voxcore
}  // namespace nuvela

namespace {

using nuvela::voxcore::player::AudioDenoisePlayerPipeline;
using nuvela::voxcore::player::ZRAudioDenoisePlayerListenerBridge;

struct PlayerState {
  std::shared_ptr<AudioDenoisePlayerPipeline> pipeline;
  std::shared_ptr<ZRAudioDenoisePlayerListenerBridge> bridge;
};

AudioDenoisePlayerPipeline* PipelineOf(void* state) {
  return static_cast<PlayerState*>(state)->pipeline.get();
}

}  // namespace

// gcc's synthesised setters name a parameter they do not use.
#pragma GCC diagnostic ignored "-Wunused-parameter"

@implementation ZRAudioDenoisePlayerParams
@synthesize source = _source;
@synthesize denoiserType = _denoiserType;

- (instancetype)init {
  if ((self = [super init]))
    _denoiserType = 1;
  return self;
}

- (void)dealloc {
  [_source release];
  [super dealloc];
}
@end

@implementation ZRAudioDenoisePlayer

- (instancetype)init {
  if ((self = [super init])) {
    PlayerState* state = new PlayerState();
    state->pipeline = AudioDenoisePlayerPipeline::Create();
    state->bridge = std::make_shared<ZRAudioDenoisePlayerListenerBridge>(self);
    state->pipeline->SetListener(state->bridge);
    _state = state;
  }
  return self;
}

- (void)dealloc {
  PlayerState* state = static_cast<PlayerState*>(_state);
  if (state) {
    state->bridge->Clear();
    state->pipeline->SetListener(
        std::weak_ptr<nuvela::voxcore::player::IAudioDenoisePlayerListener>());
    state->pipeline->Stop();
    nuvela::voxcore::ReleaseShared(std::move(state->pipeline));
    nuvela::voxcore::ReleaseShared(std::move(state->bridge));
    delete state;
  }
  objc_destroyWeak(&_listener);
  [super dealloc];
}

- (void)setListener:(id<ZRAudioDenoisePlayerListener>)listener {
  objc_storeWeak(&_listener, listener);
}

- (void)start:(ZRAudioDenoisePlayerParams*)params {
  nuvela::voxcore::player::AudioDenoisePlayerParams start;
  start.source = VoxCoreUTF8(params.source);
  // Checked before narrowing: only 0 turns suppression off.
  start.denoiser_type = params && params.denoiserType == 0 ? 0 : 1;
  PipelineOf(_state)->Start(start);
}

- (void)stop {
  PipelineOf(_state)->Stop();
}

- (void)pause {
  PipelineOf(_state)->Pause();
}

- (void)resume {
  PipelineOf(_state)->Resume();
}

- (void)setVolume:(int)volume {
  PipelineOf(_state)->SetVolume(volume);
}

- (void)seekTo:(NSInteger)ms {
  PipelineOf(_state)->SeekTo(static_cast<int64_t>(ms));
}

- (NSInteger)getDuration {
  return static_cast<NSInteger>(PipelineOf(_state)->GetDuration());
}

- (NSString*)callExperimentalAPI:(NSString*)json {
  return VoxCoreStringFromUTF8(
      PipelineOf(_state)->CallExperimentalAPI(VoxCoreUTF8(json)));
}

- (id<ZRAudioDenoisePlayerListener>)loadListener {
  return [objc_loadWeakRetained(&_listener) autorelease];
}

- (void)onStarted {
  id<ZRAudioDenoisePlayerListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onStarted)])
    [listener onStarted];
}

- (void)onProgress:(NSInteger)progress duration:(NSInteger)duration {
  id<ZRAudioDenoisePlayerListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onProgress:duration:)])
    [listener onProgress:progress duration:duration];
}

- (void)onCompleted:(int)code message:(NSString*)message {
  id<ZRAudioDenoisePlayerListener> listener = [self loadListener];
  if ([listener respondsToSelector:@selector(onCompleted:message:)])
    [listener onCompleted:code message:message];
}

@end
