// Drives the AudioUnit wrapper, its player and recorder with arbitrary
// orders of starts, stops, session events, watchdog reports, scripted
// platform failures and stepped engine time. Nothing may crash or hang, no
// sink may hear from a stopped direction, and no unit may outlive the run.
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/ios/audio_unit_device.h"
#include "audio/engine2/audio_device2/ios/audio_unit_wrapper2.h"
#include "nuvela_base/core/test/manual_dispatch_queue.h"
#include "platform/audio_toolbox/nuvela_audio_unit_engine.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/system_configuration/reachability.h"

namespace {

using nuvela::AudioUnitWrapper2;

// One object stands in as the player's source, the recorder's sink and the listener of both.
// Breaches of the callback contract call abort(), which the fuzzer reports as a crash.
class Upper : public nuvela::AudioPlayDataSource,
              public nuvela::AudioCaptureDataSink,
              public nuvela::AudioDeviceStateListener {
 public:
  void OnPlayData(int32_t, int32_t, void* buffer, int32_t length, const void*,
                  int32_t) override {
    if (!playing)
      abort();  // a stopped player's source is never asked
    // Touches the far end of the claimed range: with a length of 1920 it writes index 1919, so a
    // length larger than the real buffer shows up under a memory checker. The length must be at
    // least 1.
    static_cast<uint8_t*>(buffer)[length - 1] = 1;
  }
  void OnCaptureData(int32_t, int32_t, const void* buffer, int32_t length,
                     int32_t, const void*) override {
    if (!buffer || length <= 0)
      abort();
  }
  void OnError(const nuvela::AudioApiResult&, const std::string&,
               const nuvela::AudioDeviceProperties&, int32_t) override {}
  void OnInterrupted() override {}
  void OnResumed() override {}
  std::atomic<bool> playing{false};
};

// Reads past the end yield 0 instead of failing, so an input of odd length gives its last op an
// arg of 0. The bytes are not copied and must outlive the reader.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine configuration is process-wide and made on the first input only; later inputs reuse
  // it.
  static const bool once = [] {
    NuvelaAudioUnitEngineConfig config;
    config.stepped = true;
    config.capture = std::make_shared<NuvelaAudioUnitCapture>(
        "", false, NuvelaSineGenerator(300, 9000));
    NuvelaAudioUnitConfigure(config);
    return true;
  }();
  (void)once;
  // Process-wide too, but set again for each input so that recording starts out permitted.
  AVCaptureDeviceSetAudioAuthorizationStatus(3);
  Input in(data, size);
  auto queue = std::make_shared<nuvela::test::ManualDispatchQueue>();
  auto upper = std::make_shared<Upper>();
  {
    // The inner scope drops this function's references to the wrapper, player and recorder before
    // the live-unit check below, while the queue and the upper object outlive them.
    std::shared_ptr<AudioUnitWrapper2> wrapper = AudioUnitWrapper2::Create(queue);
    auto player = std::make_shared<nuvela::AudioUnitPlayer>(wrapper);
    auto recorder = std::make_shared<nuvela::AudioUnitRecorder>(wrapper);
    player->SetDataSource(upper);
    player->SetEventListener(upper);
    recorder->SetDataSink(upper);
    recorder->SetEventListener(upper);
    NuvelaAudioUnitFaultScript* faults = NuvelaAudioUnitFaults();
    // Each step takes two bytes, even when the op ignores its arg, so at most 128 bytes of an
    // input are used. The cap bounds the time of a run.
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
      const uint8_t op = in.Byte();
      const uint8_t arg = in.Byte();
      switch (op % 20) {
        case 0:
          // Set before Start(), because the source may be asked for data before that call returns.
          upper->playing = true;
          player->Start();
          break;
        case 1:
          player->Stop();
          // Cleared only once Stop() has returned: a request during the call is allowed, a later
          // one aborts.
          upper->playing = false;
          break;
        case 2:
          recorder->Start();
          break;
        case 3:
          recorder->Stop();
          break;
        case 4:
          wrapper->OnInterruptionBegin(arg % 2);
          break;
        case 5:
          wrapper->OnInterruptionEnd(arg % 2);
          break;
        case 6:
          wrapper->OnMediaServicesWereLost();
          break;
        case 7:
          wrapper->OnMediaServicesWereReset();
          break;
        case 8:
          wrapper->OnRouteChange(arg % 9, 0, 0, 0, 0);
          break;
        case 9:
          wrapper->OnTelephoneCallStatusChanged(arg % 2);
          break;
        case 10:
          wrapper->OnApplicationBecomeActive();
          break;
        case 11:
          wrapper->SetVoipModeEnabled(arg % 2);
          break;
        case 12:
          wrapper->OnAudioIoAbnormal(wrapper->GetDeviceProperties(), arg % 2);
          break;
        case 13:
          faults->initialize_failures = arg % 4;
          break;
        case 14:
          faults->start_failures = arg % 2;
          // Count and status come from the same arg: 3 gives one failure with the no-hardware
          // status, 1 one failure with the cannot-start-recording status, 5 one failure with -1,
          // and 4 no failure at all.
          faults->start_status = arg % 3 == 0   ? kAudioSessionNoHardwareError
                                 : arg % 3 == 1 ? kAudioSessionCannotStartRecordingError
                                                : -1;
          break;
        case 15:
          faults->render_failures = arg % 5;
          break;
        case 16:
          faults->new_instance_status = arg % 3 == 0 ? -66 : 0;
          break;
        case 17:
          NuvelaAudioUnitAdvanceMs(arg % 64);
          break;
        case 18:
          // Draining the queue is an op of its own, so the input decides how drains interleave
          // with the events.
          queue->RunUntilIdle();
          break;
        case 19: {
          NuvelaAudioUnitStall(arg % 40);
          nuvela::AudioDeviceProperties p;
          p.volume_type = arg % 2 ? nuvela::kVolumeTypeVoip : nuvela::kVolumeTypeMedia;
          wrapper->SetDeviceProperties(p);
          break;
        }
      }
    }
    // The fault script is reached through a global accessor, so leftovers would disturb the
    // shutdown below and the next input.
    faults->new_instance_status = 0;
    faults->initialize_failures = 0;
    faults->start_failures = 0;
    faults->render_failures = 0;
    recorder->Stop();
    player->Stop();
    upper->playing = false;
    // Time moves on after both stops with playing already false, so a render that still reached
    // the source would abort here.
    NuvelaAudioUnitAdvanceMs(20);
    queue->RunUntilIdle();
  }
  if (NuvelaAudioUnitLiveCount() != 0)
    abort();
  // These singletons survive the run; without the resets a crash could depend on earlier inputs
  // and not reproduce alone.
  nuvela::AudioSessionManager::GetInstance()->ResetForTesting();
  AVAudioSession::sharedInstance()->ResetForTesting();
  return 0;
}
