// ZRRealtimeASRListenerBridge: the recognition session's listener behind a
// ZRRealtimeASR. It names the object weakly and turns each session call
// into a message to it, which passes it on to the application's listeners.
//
//   auto bridge = std::make_shared<ZRRealtimeASRListenerBridge>(asr);
//   session->SetListener(bridge);      // weak
//   bridge->OnStopped();               // [asr onRealtimeASRStopped]
//
// Threading: calls arrive on the main dispatch queue; each runs inside an
// autorelease pool of its own. Once the object's last release has begun,
// calls do nothing.
#ifndef SDK_VOXCORE_OBJC_INTERFACE_ZR_REALTIME_ASR_LISTENER_BRIDGE_H_
#define SDK_VOXCORE_OBJC_INTERFACE_ZR_REALTIME_ASR_LISTENER_BRIDGE_H_

#import "sdk/voxcore/include/zr_realtime_asr_objc.h"

#include <stdint.h>

#include <string>

#import "platform/objc/objc_weak.h"
#include "sdk/voxcore/asr/realtime_asr_listener.h"
#import "sdk/voxcore/objc_interface/utf8_string.h"

// What the bridge sends to the recognition object, which passes it on to
// the listeners that implement it.
@interface ZRRealtimeASR ()
- (void)onRealtimeASRStarted:(NSString*)voiceId;
- (void)onReceiveRealtimeASRMessage:(ZRRealtimeASRMessage*)message;
- (void)onRealtimeASRStopped;
- (void)onRealtimeASRError:(int)code errorMsg:(NSString*)errorMsg;
- (void)onRealtimeASRVolumeNumber:(NSNumber*)level;
@end

namespace nuvela {
namespace voxcore {

class ZRRealtimeASRListenerBridge : public IRealtimeASRListener {
 public:
  explicit ZRRealtimeASRListenerBridge(ZRRealtimeASR* service) {
    objc_initWeak(&service_, service);
  }
  ~ZRRealtimeASRListenerBridge() override { objc_destroyWeak(&service_); }

  ZRRealtimeASRListenerBridge(const ZRRealtimeASRListenerBridge&) = delete;
  ZRRealtimeASRListenerBridge& operator=(const ZRRealtimeASRListenerBridge&) =
      delete;

  void OnStarted(const std::string& voice_id) override {
    Deliver([&](ZRRealtimeASR* service) {
      [service onRealtimeASRStarted:VoxCoreStringFromUTF8(voice_id)];
    });
  }
  void OnMessage(const ASRMessage& message) override {
    Deliver([&](ZRRealtimeASR* service) {
      ZRRealtimeASRMessage* record = [[ZRRealtimeASRMessage alloc]
          initWithSegmentId:VoxCoreStringFromUTF8(message.segment_id)
                 sourceText:VoxCoreStringFromUTF8(message.source_text)
                isCompleted:message.is_completed
                  speakerId:message.speaker_id
                  startTime:message.start_time
                    endTime:message.end_time
                  extraInfo:VoxCoreStringFromUTF8(message.extra_info)];
      [service onReceiveRealtimeASRMessage:record];
      [record release];
    });
  }
  void OnStopped() override {
    Deliver([&](ZRRealtimeASR* service) { [service onRealtimeASRStopped]; });
  }
  void OnError(int32_t code, const std::string& message) override {
    Deliver([&](ZRRealtimeASR* service) {
      [service onRealtimeASRError:code
                         errorMsg:VoxCoreStringFromUTF8(message)];
    });
  }
  void OnVolume(int32_t level) override {
    Deliver([&](ZRRealtimeASR* service) {
      [service onRealtimeASRVolumeNumber:[NSNumber numberWithInt:level]];
    });
  }

 private:
  // Each delivery drains a pool of its own: the thread that serves the main
  // queue has none.
  template <typename Send>
  void Deliver(const Send& send) {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    ZRRealtimeASR* service = objc_loadWeakRetained(&service_);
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

#endif  // SDK_VOXCORE_OBJC_INTERFACE_ZR_REALTIME_ASR_LISTENER_BRIDGE_H_
