// ZRRealtimeTTSListenerBridge: the synthesis pipeline's listener behind a
// ZRRealtimeTTS. It names the object weakly and turns each pipeline call
// into a message to it, which passes it on to the application's listener.
//
//   auto bridge = std::make_shared<ZRRealtimeTTSListenerBridge>(tts);
//   pipeline->SetListener(bridge);           // weak
//   bridge->OnCompleted(0, "");              // [tts onCompleted:0 msg:@""]
//
// Threading: calls arrive on the main dispatch queue; each runs inside an
// autorelease pool of its own. Once the object's last release has begun,
// calls do nothing.
#ifndef SDK_VOXCORE_OBJC_INTERFACE_ZR_REALTIME_TTS_LISTENER_BRIDGE_H_
#define SDK_VOXCORE_OBJC_INTERFACE_ZR_REALTIME_TTS_LISTENER_BRIDGE_H_

#import "sdk/voxcore/include/zr_realtime_tts_objc.h"

#include <stdint.h>

#include <string>

#import "platform/objc/objc_weak.h"
#include "sdk/voxcore/tts/realtime_tts_listener.h"
#import "sdk/voxcore/objc_interface/utf8_string.h"

// What the bridge sends to the synthesis object, which passes it on to its
// listener when the listener implements it.
@interface ZRRealtimeTTS ()
- (void)onStarted;
- (void)onPlaybackProgress:(NSString*)textId textSlice:(NSString*)textSlice;
- (void)onSynthesizedAudioFrame:(ZRSynthesizeAudioFrame*)frame;
- (void)onCompleted:(int)code msg:(NSString*)msg;
@end

namespace nuvela {
namespace voxcore {

class ZRRealtimeTTSListenerBridge : public IRealtimeTTSListener {
 public:
  explicit ZRRealtimeTTSListenerBridge(ZRRealtimeTTS* service) {
    objc_initWeak(&service_, service);
  }
  ~ZRRealtimeTTSListenerBridge() override { objc_destroyWeak(&service_); }

  ZRRealtimeTTSListenerBridge(const ZRRealtimeTTSListenerBridge&) = delete;
  ZRRealtimeTTSListenerBridge& operator=(const ZRRealtimeTTSListenerBridge&) =
      delete;

  void OnStarted() override {
    Deliver([](ZRRealtimeTTS* service) { [service onStarted]; });
  }
  void OnPlaybackProgress(const std::string& text_id,
                          const std::string& text_slice) override {
    Deliver([&](ZRRealtimeTTS* service) {
      [service onPlaybackProgress:VoxCoreStringFromUTF8(text_id)
                        textSlice:VoxCoreStringFromUTF8(text_slice)];
    });
  }
  void OnSynthesizedAudioFrame(const SynthesizeAudioFrame& frame) override {
    Deliver([&](ZRRealtimeTTS* service) {
      ZRSynthesizeAudioFrame* record = [[ZRSynthesizeAudioFrame alloc] init];
      if (!frame.pcm.empty()) {
        record.pcmData = [NSData dataWithBytes:frame.pcm.data()
                                        length:frame.pcm.size()];
      }
      record.pcmDataSize = static_cast<unsigned int>(frame.pcm.size());
      record.sampleRate = static_cast<unsigned int>(frame.sample_rate);
      record.channelCount = static_cast<unsigned int>(frame.channel_count);
      record.bitWidth = static_cast<unsigned int>(frame.bit_width);
      record.textId = VoxCoreStringFromUTF8(frame.text_id);
      record.textSlice = VoxCoreStringFromUTF8(frame.text_slice);
      record.progress = frame.progress;
      [service onSynthesizedAudioFrame:record];
      [record release];
    });
  }
  void OnCompleted(int32_t code, const std::string& message) override {
    Deliver([&](ZRRealtimeTTS* service) {
      [service onCompleted:code msg:VoxCoreStringFromUTF8(message)];
    });
  }

 private:
  // Each delivery drains a pool of its own.
  template <typename Send>
  void Deliver(const Send& send) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    ZRRealtimeTTS* service = objc_loadWeakRetained(&service_);
    if (service) {
      send(service);
      [service release];
    }
    [pool release];
  }

  id service_ = nil;
};

}  // namespace voxcore
}  // namespace nuvela

#endif  // SDK_VOXCORE_OBJC_INTERFACE_ZR_REALTIME_TTS_LISTENER_BRIDGE_H_
