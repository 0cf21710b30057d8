// Drives the iOS session layer with arbitrary operations: configuration
// keys, OS versions and models, session scripts, setter failures and the
// session manager's calls. Nothing may crash or hang, and the hook's
// started mark must follow the manager's configured state.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "audio/common/audio_config_keys.h"
#include "audio/engine2/audio_device2/ios/audio_route_manager.h"
#include "audio/engine2/audio_device2/ios/audio_session_hook.h"
#include "audio/engine2/audio_device2/ios/audio_session_manager.h"
#include "audio/engine2/audio_device2/ios/device_model.h"
#include "nuvela_base/config_center/config_center.h"
#include "platform/avfoundation/av_audio_session.h"
#include "platform/avfoundation/nuvela_audio_session_script.h"

namespace {

using nuvela::AudioSessionManager;

// Hands out the fuzzer's bytes from front to back, so one input always replays as the same
// sequence of choices.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  // Yields 0 once the data has run out, so a step that has begun can still obtain its remaining
  // arguments.
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::string Text(size_t max) {
    const size_t n = std::min<size_t>(Byte() % (max + 1), size_ - pos_);
    std::string text(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The remainder keeps the index inside the table: with eight keys, a pick of 9 selects entry 1.
// The divisor follows the table, so a new key needs no other change.
const std::string& KeyOf(uint8_t pick) {
  const nuvela::IosAudioConfigKeys& ios = nuvela::IosAudioConfigKeys::GetInstance();
  const std::string* keys[] = {
      &ios.ios_enable_physical_mute_button_control_play_volume,
      &ios.ios_disable_audio_session_category_option_mix_with_others,
      &ios.ios_disable_audio_session_category_option_default_to_speaker,
      &ios.ios_disable_releasing_audio_focus_on_release_audio_unit,
      &ios.ios_disable_restore_audio_session_category_on_stop,
      &ios.ios_audio_device_advanced_options_disable_bitflags,
      &ios.ios_enable_switch_to_bluetooth_forcely_on_interruption_ended,
      &nuvela::AudioConfigKeys::GetInstance().iobuffer_duration_factor,
  };
  return *keys[pick % (sizeof(keys) / sizeof(keys[0]))];
}

// Includes texts that are no usable iOS version, to exercise version parsing. The uses below take
// remainders by the literal sizes 10, 6 and 5 of these three tables, so a changed table needs its
// divisor changed too.
const char* const kVersions[] = {"9.3", "10.0", "13.5", "14.5", "16.4",
                                 "17.5", "18.0", "", "x", "6.1.0-18-amd64"};
const char* const kModels[] = {"iPhone14,2", "iPad13,1", "iPhone8,4",
                               "iPad7,1", "", "Watch6,2"};
const char* const kSelectors[] = {"setCategory", "setMode:error:", "setActive",
                                  "overrideOutputAudioPort:error:",
                                  "setPreferredInput:error:"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The initialiser of a function static runs once per process, so the hook is installed for the
  // first input and not again for later ones.
  static const bool once = [] {
    AudioSessionManager::GetInstance()->InstallHook();
    return true;
  }();
  (void)once;
  AudioSessionManager* manager = AudioSessionManager::GetInstance();
  AVAudioSession* session = AVAudioSession::sharedInstance();
  Input in(data, size);
  // The limit of 64 steps bounds the time spent on one input. Each step consumes at least its
  // selector byte, so short inputs end sooner.
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    switch (in.Byte() % 14) {
      case 0:
        // The value ranges from -2 (remainder 0) to 9 (remainder 11), which covers negative
        // settings as well as small positive ones.
        nuvela::SetConfigValue(KeyOf(in.Byte()), in.Byte() % 12 - 2,
                               nuvela::kMemory, std::nullopt);
        break;
      case 1:
        nuvela::SetDeviceFactsForTesting(
            std::string(kModels[in.Byte() % 6]),
            std::string(kVersions[in.Byte() % 10]));
        break;
      case 2: {
        std::string error;
        auto script = NuvelaAudioSessionScript::Parse(in.Text(80), &error);
        if (script) {
          for (const auto& s : script->steps())
            NuvelaAudioSessionScript::Apply(s);
        } else if (error.rfind("line ", 0) != 0) {
          abort();
        }
        break;
      }
      case 3:
        session->FailNext(kSelectors[in.Byte() % 5], in.Byte(), in.Byte() & 1);
        break;
      case 4:
        manager->BeginConfiguration(in.Byte() & 1, in.Byte() & 1);
        break;
      case 5:
        // May come without a preceding BeginConfiguration, or several times in a row; the manager
        // has to cope with both.
        manager->EndConfiguration();
        break;
      case 6:
        // The signed remainder lies between -7 and 7, so byte 0xFF gives -1 and values outside the
        // known routes occur too.
        manager->SetPlayRoute(static_cast<int8_t>(in.Byte()) % 8);
        break;
      case 7:
        manager->SetBluetoothA2dpEnabled(in.Byte() & 1);
        break;
      case 8: {
        // Ordinary buffer durations are mixed with a huge one, a negative one, zero and NaN, which
        // compares false with everything and so slips past simple range checks.
        const double durations[] = {0.005, 0.01, 0.02, 1e9, -1, 0,
                                    std::numeric_limits<double>::quiet_NaN()};
        manager->SetPreferredIOBufferDuration(durations[in.Byte() % 7]);
        break;
      }
      case 9:
        manager->SetAudioCaptureDirection(static_cast<int8_t>(in.Byte()) % 5);
        break;
      case 10:
        manager->SetAvRoutePickerCompatibleMode(in.Byte() & 1);
        break;
      case 11:
        manager->OnRouteChange(in.Byte() % 9, static_cast<int8_t>(in.Byte()) % 6,
                               static_cast<int8_t>(in.Byte()) % 6,
                               static_cast<int8_t>(in.Byte()) % 6,
                               static_cast<int8_t>(in.Byte()) % 6);
        break;
      case 12:
        // The mask keeps the lowest five bits, which include the four blocking types 2, 4, 8 and
        // 16. Bit 1 alone turns the hook on without blocking anything.
        nuvela::VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(in.Byte() & 0x1F);
        break;
      case 13:
        // Changes the category directly on the session, behind the manager's back, as other code
        // in an application might.
        session->setCategory_error(AVAudioSessionCategoryRecord, nullptr);
        break;
    }
    // Checked after every step, so an abort points at the operation that made the two states
    // differ.
    if (nuvela::VoxCore_NuvelaAudioSessionHookImpl::sessionStarted() !=
        manager->configured())
      abort();
  }
  // The manager, the hook and the session outlive one input. Ending the configuration, removing
  // the hook and resetting the session keep their state from leaking into the next.
  manager->EndConfiguration();
  nuvela::VoxCore_NuvelaAudioSessionHookImpl::setHookFlags(0);
  session->ResetForTesting();
  return 0;
}
