// VekDspConfig: the 3A settings the audio-processing filter decides for each
// frame and hands to the DSP command recorder with it. Only the fields the
// recorder prints are declared here, in record order.
#ifndef AUDIO_ENGINE2_IO_SERVICE_VEK_DSP_CONFIG_H_
#define AUDIO_ENGINE2_IO_SERVICE_VEK_DSP_CONFIG_H_

#include <stdint.h>

namespace nuvela {

struct VekDspConfig {
  int32_t aec_level = 0;
  int32_t ans_level = 0;
  int32_t agc_level = 0;
  int32_t aec_stereo_reference_pcm_strategy = 0;
  bool enable_dsp_dc_suppress = false;
  int32_t agc_mode = 0;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_VEK_DSP_CONFIG_H_
