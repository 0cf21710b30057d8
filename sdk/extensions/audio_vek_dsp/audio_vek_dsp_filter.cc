#include "sdk/extensions/audio_vek_dsp/audio_vek_dsp_filter.h"

namespace nuvela {

AudioVekDspFilter* AudioVekDspFilter::GetInstance() {
  static AudioVekDspFilter* instance = new AudioVekDspFilter();
  return instance;
}

void AudioVekDspFilter::Initialize() {
  initialized_.store(true);
}

}  // namespace nuvela
