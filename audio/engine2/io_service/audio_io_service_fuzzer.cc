// Drives scripts of device callbacks, I/O durations, track and filter
// changes through the audio I/O service on the stepped fake device service:
// odd, zero-byte and oversized callbacks, bad formats, rate changes and filters
// removed mid-stream must neither crash, hang nor overrun.
#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine2/io_service/audio_io_service_impl.h"
#include "audio/engine2/io_service/test/fake_audio_device_service.h"
#include "audio/engine2/io_service/test/fake_audio_track.h"
#include "base/logging.h"
#include "nuvela_base/logger/logging.h"

namespace {

// Reads the fuzzer's bytes as a sequence of choices. Past the end the reads give 0 instead of
// failing, so a step whose operands are cut off still runs, with zeros. The bytes are borrowed and
// must outlive the object.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return position_ >= size_; }
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // Maps one byte onto a table by remainder, so no byte falls outside it: 9 on the eight rates
  // gives index 1, 44100. An exhausted script gets entry 0, a usable value in each table below.
  template <class T, size_t N>
  T Pick(const T (&table)[N]) {
    return table[Byte() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// 10 Hz is positive but too slow: at 20 ms, 20 * 10 / 1000 is 0 frames, which takes the service's
// path for formats in which no chunk holds a sample.
constexpr int32_t kRates[] = {48000, 44100, 16000, 8000, 32000, 0, -1, 10};
constexpr int32_t kChannels[] = {1, 2, 4, 0, -2};
constexpr int32_t kFrames[] = {256, 441, 512, 480, 160, 1, 4096};
// SetIoDuration refuses 0 and -20 and keeps the duration it had.
constexpr int32_t kIoDurations[] = {20, 10, 0, -20, 1, 37, 1000};
constexpr int32_t kTrackTypes[] = {nuvela::kExternalPlayout,
                                   nuvela::kBgmSourcePlayout,
                                   nuvela::kRemoteAudioJitterBuffer};

// Halves the samples in place, so that the effect slot really writes to the mix. size() counts
// bytes, hence half as many 16-bit samples.
class Gain : public nuvela::AudioPlayoutFilter {
 public:
  void OnPlayoutFrame(nuvela::AudioFrame* frame) override {
    int16_t* s = frame->MutableData();
    for (size_t i = 0; i < frame->size() / 2; ++i)
      s[i] = static_cast<int16_t>(s[i] / 2);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A function-local static runs its initialiser once per process: the log levels are set on the
  // first input alone.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  Script script(data, size);

  nuvela::FakeAudioDeviceConfig config;
  // The configured device gets valid rates alone: the table's 0 and -1 give 16000 here, its other
  // entries 48000. Odd rates come in through the injected callbacks of the loop.
  config.capture.sample_rate = script.Pick(kRates) > 0 ? 48000 : 16000;
  config.capture.channels = 1 + script.Byte() % 2;
  config.capture.frames_per_callback = script.Pick(kFrames);
  config.capture.frames_jitter = script.Byte() % 64;
  config.capture_generator = nuvela::SineGenerator(440, 9000);
  config.playout.sample_rate = script.Byte() % 2 ? 44100 : 48000;
  config.playout.channels = 1 + script.Byte() % 2;
  config.playout.frames_per_callback = script.Pick(kFrames);
  config.playout.frames_jitter = script.Byte() % 64;
  config.playout_tap = false;
  auto devices = nuvela::InstallFakeAudioDevice(config);
  auto io = nuvela::AudioIOServiceImpl::Create();
  io->Init();

  std::vector<std::shared_ptr<nuvela::test::FakeAudioTrack>> inputs;
  std::vector<std::shared_ptr<nuvela::AudioTrack>> outputs;
  auto effect = std::make_shared<Gain>();
  int steps = 0;
  // At most 64 steps, however long the input, which bounds the work done for one input.
  while (!script.done() && steps++ < 64) {
    switch (script.Byte() % 12) {
      case 0:
        devices->AdvanceMs(script.Byte() % 60);
        break;
      case 1: {
        std::vector<uint8_t> bytes(script.Word() % 8000, script.Byte());
        const int32_t rate = script.Pick(kRates);
        devices->InjectCapture(std::move(bytes), rate, script.Pick(kChannels));
        break;
      }
      // The product stays below the modulus up to a word of 64000 and wraps above it: 65535 gives
      // 196605 % 192001 = 4604.
      case 2: {
        // Up to one second of 48 kHz stereo, any byte count.
        const int32_t length = (script.Word() * 3) % 192001;
        const int32_t rate = script.Pick(kRates);
        devices->InjectPlayRequest(length, rate, script.Pick(kChannels));
        break;
      }
      case 3:
        io->SetIoDuration(script.Pick(kIoDurations));
        break;
      case 4: {
        // With four ids, tracks that share an id come up quickly, which matters to the service's
        // map of per-stream interceptors.
        const std::string id = "in" + std::to_string(script.Byte() % 4);
        auto track = std::make_shared<nuvela::test::FakeAudioTrack>(
            script.Pick(kTrackTypes), id);
        track->set_sample_value(static_cast<int16_t>(script.Word()));
        // A track stays in this list after its removal, so case 5 can remove the same one twice.
        inputs.push_back(track);
        io->AddInputTrack(track);
        break;
      }
      case 5:
        if (!inputs.empty()) {
          io->RemoveInputTrack(inputs[script.Byte() % inputs.size()]);
        }
        break;
      case 6: {
        // An empty list forces an add, which also keeps the remainder in the other branch from
        // dividing by zero.
        if (script.Byte() % 2 || outputs.empty()) {
          auto track = nuvela::CreateAudioTrack(nuvela::kVoicePublish, "out");
          outputs.push_back(track);
          io->AddOutputTrack(track->GetWriter());
        } else {
          io->RemoveOutputTrack(
              outputs[script.Byte() % outputs.size()]->GetWriter());
        }
        break;
      }
      case 7:
        nuvela::FakeAudioDeviceService::PostRouteChange(script.Byte() % 6 - 1,
                                                        script.Byte() % 6 - 1);
        break;
      case 8:
        io->EnableMonitoring(script.Byte() % 2);
        break;
      case 9: {
        // Positions 0 to 10: the service logs and ignores those that match neither of its two
        // playout positions.
        const int32_t position = script.Byte() % 11;
        if (script.Byte() % 2)
          io->AddPlayoutEffectFilter(position, effect);
        else
          io->RemovePlayoutEffectFilter(position, effect);
        break;
      }
      case 10:
        io->SetPlayoutVolume(script.Byte() % 160);
        break;
      case 11:
        io->Reset();
        break;
    }
  }
  devices->Shutdown();
  // Taken while the service can still be asked. Being weak, it does not keep the preprocessor
  // alive itself, and the wait below has no limit: a reference that is not let go shows as a hang.
  std::weak_ptr<nuvela::AudioPreprocessor2> preprocessor = io->preprocessor();
  io.reset();
  nuvela::ServiceRegistry::GetInstance()->ResetForTesting();
  // The preprocessing thread lets go of the preprocessor before the next
  // input makes another.
  while (!preprocessor.expired())
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  return 0;
}
