// Delivery of recognition results to the application: from the session's
// listener call to the Objective-C listener, through the bridge and the
// ZRRealtimeASR object, against the C interface's listener fan-out to a C++
// listener. Both run on the main queue, one posted delivery per message,
// 10^4 messages per iteration. A third run shows the floor under the first:
// an autorelease pool and one string per delivery.
#import "sdk/voxcore/include/zr_realtime_asr_objc.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/dispatch/dispatch.h"
#include "sdk/voxcore/c_interface/realtime_asr_listener_fanout.h"
#import "sdk/voxcore/objc_interface/zr_realtime_asr_listener_bridge.h"

@interface CountingListener : NSObject <ZRRealtimeASRListener> {
 @public
  size_t _characters;
}
@end
@implementation CountingListener
- (void)onReceiveRealtimeASRMessage:(ZRRealtimeASRMessage*)message {
  _characters += [message.sourceText length];
}
@end

namespace nuvela {
namespace voxcore {
namespace {

constexpr int kMessages = 10000;

// The benchmark thread serves the main queue: claimed before the SDK posts
// anything there.
const bool g_main_claimed = NuvelaMainQueueClaim();

class CountingCListener : public IZRRealtimeASRListener {
 public:
  void OnStarted(const char*) override {}
  void OnMessage(const ZRRealtimeASRMessageInfo* message) override {
    characters += strlen(message->sourceText);
  }
  void OnStopped() override {}
  void OnError(int32_t, const char*) override {}
  void OnVolume(int32_t) override {}
  size_t characters = 0;
};

ASRMessage SampleMessage() {
  ASRMessage message;
  message.segment_id = "12";
  message.source_text = "the quick brown fox jumps over the lazy dog";
  message.is_completed = false;
  message.speaker_id = 1;
  message.start_time = 1200;
  message.end_time = 3400;
  message.extra_info =
      R"({"code":0,"message":"success","result":{"slice_type":1,)"
      R"("index":12,"start_time":1200,"end_time":3400,)"
      R"("voice_text_str":"the quick brown fox jumps over the lazy dog"}})";
  return message;
}

struct Delivery {
  IRealtimeASRListener* listener;
  const ASRMessage* message;
};

void Deliver(void* context) {
  Delivery* delivery = static_cast<Delivery*>(context);
  delivery->listener->OnMessage(*delivery->message);
}

// Posts |kMessages| deliveries to |listener| on the main queue and runs
// them.
void PostAndRun(IRealtimeASRListener* listener, const ASRMessage& message) {
  Delivery delivery = {listener, &message};
  for (int i = 0; i < kMessages; ++i)
    dispatch_async_f(dispatch_get_main_queue(), &delivery, &Deliver);
  NuvelaMainQueueRunUntilIdle();
}

void BM_ObjectiveCListener(benchmark::State& state) {
  if (!g_main_claimed)
    state.SkipWithError("the main queue is served elsewhere");
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  ZRRealtimeASR* asr = [[ZRRealtimeASR alloc] init];
  CountingListener* listener = [[CountingListener alloc] init];
  [asr addListener:listener];
  ZRRealtimeASRListenerBridge bridge(asr);
  const ASRMessage message = SampleMessage();
  for (auto _ : state)
    PostAndRun(&bridge, message);
  if (listener->_characters == 0)
    state.SkipWithError("nothing delivered");
  state.SetItemsProcessed(state.iterations() * kMessages);
  [asr release];
  [listener release];
  [pool release];
}
BENCHMARK(BM_ObjectiveCListener)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least any Objective-C delivery of a message costs here: the pool each
// delivery drains and one string of the message's text, on the same queue.
void PoolAndString(void* context) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  size_t* characters = static_cast<size_t*>(context);
  static constexpr char kText[] = "the quick brown fox jumps over the lazy dog";
  *characters += [VoxCoreStringFromUTF8(kText, sizeof(kText) - 1) length];
  [pool release];
}

void BM_PoolAndOneString(benchmark::State& state) {
  if (!g_main_claimed)
    state.SkipWithError("the main queue is served elsewhere");
  size_t characters = 0;
  for (auto _ : state) {
    for (int i = 0; i < kMessages; ++i)
      dispatch_async_f(dispatch_get_main_queue(), &characters, &PoolAndString);
    NuvelaMainQueueRunUntilIdle();
  }
  if (characters == 0)
    state.SkipWithError("nothing delivered");
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PoolAndOneString)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CInterfaceListener(benchmark::State& state) {
  CountingCListener listener;
  RealtimeASRListenerFanout fanout;
  fanout.Add(&listener);
  const ASRMessage message = SampleMessage();
  for (auto _ : state)
    PostAndRun(&fanout, message);
  if (listener.characters == 0)
    state.SkipWithError("nothing delivered");
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_CInterfaceListener)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxcore
}  // namespace nuvela
