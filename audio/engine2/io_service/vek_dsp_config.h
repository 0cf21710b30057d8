// VekDspConfig: the 3A settings the audio-processing filter decides for each
// frame (levels, modes and library model ids) and hands to the DSP command
// recorder with it. The decider fills the fields up to |kws_model_id|; the
// last two are the recorder's own and stay at their defaults.
//
// Levels: AEC 0 (off), 40, 60, 80, 100 (classic) or 120 (AI); ANS 0, 10,
// 20, 40, 60, 80, 100 or 120 (AI); AGC 0 (off), 100 or 120.
#ifndef AUDIO_ENGINE2_IO_SERVICE_VEK_DSP_CONFIG_H_
#define AUDIO_ENGINE2_IO_SERVICE_VEK_DSP_CONFIG_H_

#include <stdint.h>

namespace nuvela {

struct VekDspConfig {
  int32_t aec_level = 0;
  int32_t ans_level = 0;
  int32_t agc_level = 0;
  // Music detection: -1 off.
  int32_t asd_mode = -1;
  // -1 disabled, 0 mono, 1 stereo.
  int32_t adaptive_aec_mode = -1;
  // AinsStyle.
  int32_t ains_style = 1;
  bool use_32k_process = false;
  int32_t linear_filter_type = 1;
  bool enable_aec_beginning_mute = true;
  // Library AEC model id; -1 none.
  int32_t model_id = -1;
  // 0 adaptive, 1 fixed, 2 EBU R128.
  int32_t agc_mode = 0;
  // 0..1; -1 unset.
  float far_field_threshold = -1.0f;
  bool enable_ains_weak_suppress = false;
  bool enable_audio_content_detect = false;
  int32_t kws_model_id = -1;

  int32_t aec_stereo_reference_pcm_strategy = 0;
  bool enable_dsp_dc_suppress = false;
};

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_VEK_DSP_CONFIG_H_
