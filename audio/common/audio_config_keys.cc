/*
 * Builds three tables of configuration key strings, lists their members by address and reads four
 * integer settings. Each table is a function-local static, built on the first GetInstance call and
 * kept until the process ends, so the pointers its All() returns stay valid. The four readers take
 * their key from the common table and pass it to GetConfigInt with a default. They store nothing,
 * so a value configured later shows up at the next call.
 */
#include "audio/common/audio_config_keys.h"

#include "nuvela_base/config_center/config_center.h"

namespace nuvela {

// The language runs a static's initialiser once even when several threads make the first call
// together. Later calls return the same object, so callers may keep the reference.
const AudioConfigKeys& AudioConfigKeys::GetInstance() {
  // Never destroyed: audio threads may still look keys up while the
  // process exits.
  static const AudioConfigKeys* const instance = new AudioConfigKeys();
  return *instance;
}

// This list is written by hand and has to follow the declaration order of the struct. A member
// added there but not here would be skipped by code that walks the table, such as the test
// teardown that resets keys; the unit test compares count and order. The vector is new on each
// call, but its pointers lead into this object, so they must not outlive a copied table.
std::vector<const std::string*> AudioConfigKeys::All() const {
  return {&force_sample_rate,
          &force_channels,
          &force_bitrate_kbps,
          &force_system_volume_type,
          &force_set_aec_level,
          &force_set_ans_level,
          &force_set_agc_level,
          &analog_agc_disabled,
          &ai_module_enabled,
          &enable_ai_ec_module,
          &ai_ec_model_type,
          &restart_unhealthy_device_enabled,
          &max_streams_to_play,
          &dsp_ref_signal_cache_strategy,
          &bgm_publish_delay_ms,
          &howling_process_type,
          &agc_version,
          &bandwidth_saving_mode,
          &enable_send_eos_packet_after_muted,
          &vad_non_voice_duration_threshold_for_eos,
          &enable_send_eos_packet_in_dtx,
          &zvo_adaptive_bitrate_flag_by_music_detecting,
          &force_voip_mode_with_bluetooth_headset,
          &force_media_mode_with_wired_headset,
          &ans_version,
          &volume_adjuster_strategy,
          &disable_stereo_capture,
          &disable_microphone_snr_selection,
          &disable_stereo_3a_processing,
          &iobuffer_duration_factor,
          &abnormal_health_threshold_for_erasing_captured_voice,
          &disable_custom_3a_level,
          &disable_audio_device_v3,
          &ains_style,
          &smart_3a_strategy_flag,
          &music_detect_interval,
          &dsp_version,
          &ains_near_field_threshold,
          &enable_software_ear_monitoring_include_effects,
          &android_enable_apply_microphone_permission_on_demand,
          &disable_3a_optimization_for_sound_card,
          &dsp_feed_patch_strategy,
          &aec_beginning_mute_config,
          &bgm_memory_cache_duration_in_seconds,
          &player_resident_mode,
          &timestamp_correction_threshold_ms,
          &reverb_effect_version,
          &bgm_volume_equalize_mode,
          &vek_delay_estimate_mode,
          &loopback_record_strategy,
          &adaptive_ans_mode,
          &disable_read_playout_data_async};
}

const IosAudioConfigKeys& IosAudioConfigKeys::GetInstance() {
  // Never destroyed, as the common keys: the device thread reads these while
  // it stops a unit, also during the process's exit.
  static const IosAudioConfigKeys* const instance = new IosAudioConfigKeys();
  return *instance;
}

// The order follows the members and not the name prefix, which is why the mac_ key stands seventh
// among ios_ keys.
std::vector<const std::string*> IosAudioConfigKeys::All() const {
  return {&ios_enable_physical_mute_button_control_play_volume,
          &ios_disable_releasing_audio_focus_on_release_audio_unit,
          &ios_disable_audio_session_category_option_default_to_speaker,
          &ios_enable_switch_to_bluetooth_forcely_on_interruption_ended,
          &ios_disable_audio_session_category_option_mix_with_others,
          &ios_disable_restore_audio_session_category_on_stop,
          &mac_disable_audio_device_io_recorder_for_mac_loopback,
          &ios_audio_device_advanced_options_disable_bitflags,
          &ios_enable_hook_audio_session,
          &ios_enable_ios_avroute_picker_view_compatible_mode};
}

const DesktopAudioConfigKeys& DesktopAudioConfigKeys::GetInstance() {
  // Never destroyed, as the common keys.
  static const DesktopAudioConfigKeys* const instance =
      new DesktopAudioConfigKeys();
  return *instance;
}

// The key text of disable_hdmi_audio_device starts with the common prefix, yet the member belongs
// to this table, so walking the common table does not reach it.
std::vector<const std::string*> DesktopAudioConfigKeys::All() const {
  return {&windows_enable_blacklist,
          &desktop_microphone_switch_strategy,
          &desktop_speaker_switch_strategy,
          &windows_hardware_3a_enabled,
          &disable_hdmi_audio_device,
          &windows_soundcard_white_list_strategy,
          &windows_audio_client_category,
          &windows_bluetooth_query_timeout_ms};
}

// The configured number is passed on without a range check, so callers must cope with values they
// do not know.
int32_t GetBgmVolumeEqualizeMode() {
  return GetConfigInt(AudioConfigKeys::GetInstance().bgm_volume_equalize_mode,
                      3);
}

int32_t GetSmart3AStrategyFlag() {
  return GetConfigInt(AudioConfigKeys::GetInstance().smart_3a_strategy_flag, 0);
}

// The default stands here, in the header's comments and in the unit test's case table; change them
// together.
int32_t GetDspVersion() {
  return GetConfigInt(AudioConfigKeys::GetInstance().dsp_version, 2);
}

// The key behind this reader is the adaptive bitrate flag, not music_detect_interval.
int32_t GetMusicDetectFlag() {
  return GetConfigInt(
      AudioConfigKeys::GetInstance().zvo_adaptive_bitrate_flag_by_music_detecting,
      0);
}

}  // namespace nuvela
