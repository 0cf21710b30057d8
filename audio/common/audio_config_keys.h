// The configuration keys of the audio engine, the device layer and the
// audio-processing filter: three tables of key strings, each built once on
// first use and read-only afterwards.
//
//   int32_t version = nuvela::GetConfigInt(
//       nuvela::AudioConfigKeys::GetInstance().dsp_version, 2);
//   nuvela::GetDspVersion();   // the same read: 2 unless configured
//
// Every key has one lookup form and one default, named in its comment;
// readers address a key by its member and pass that default. An optional
// key that is absent forces nothing. Keys no component reads are kept so
// that the tables stay whole.
//
// Threading: the tables may be read from any thread; lookups take the
// config centre's own lock.
#ifndef AUDIO_COMMON_AUDIO_CONFIG_KEYS_H_
#define AUDIO_COMMON_AUDIO_CONFIG_KEYS_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace nuvela {

struct AudioConfigKeys {
  static const AudioConfigKeys& GetInstance();
  // Every key, in member order.
  std::vector<const std::string*> All() const;

  // not read.
  std::string force_sample_rate = "Nuvela.Audio.common.force.sample.rate";
  // not read.
  std::string force_channels = "Nuvela.Audio.common.force.channels";
  // not read.
  std::string force_bitrate_kbps = "Nuvela.Audio.common.force.bitrate.kbps";
  // GetConfigInt, default 0.
  std::string force_system_volume_type = "Nuvela.Audio.common.force.system.volume.type";
  // GetConfigOptionalInt, no default.
  std::string force_set_aec_level = "Nuvela.Audio.common.force.set.aec.level";
  // GetConfigOptionalInt, no default.
  std::string force_set_ans_level = "Nuvela.Audio.common.force.set.ans.level";
  // GetConfigOptionalInt, no default.
  std::string force_set_agc_level = "Nuvela.Audio.common.force.set.agc.level";
  // not read.
  std::string analog_agc_disabled = "Nuvela.Audio.common.analog_agc.disabled";
  // GetConfigBool, default false.
  std::string ai_module_enabled = "Nuvela.Audio.common.ai.module.enabled";
  // GetConfigBool, default false.
  std::string enable_ai_ec_module = "Nuvela.Audio.common.enable.ai.ec.module";
  // GetConfigInt, default 4.
  std::string ai_ec_model_type = "Nuvela.Audio.common.ai.ec.model.type";
  // GetConfigInt, default 1.
  std::string restart_unhealthy_device_enabled = "Nuvela.Audio.common.restart.unhealthy.device.enabled";
  // not read.
  std::string max_streams_to_play = "Nuvela.Audio.common.max.streams.to.play";
  // not read.
  std::string dsp_ref_signal_cache_strategy = "Nuvela.Audio.common.dsp.ref.signal.cache.strategy";
  // not read.
  std::string bgm_publish_delay_ms = "Nuvela.Audio.common.bgm.publish.delay.ms";
  // not read.
  std::string howling_process_type = "Nuvela.Audio.common.howling.process.type";
  // GetConfigInt, default 2.
  std::string agc_version = "Nuvela.Audio.common.agc.version";
  // not read.
  std::string bandwidth_saving_mode = "Nuvela.Audio.common.bandwidth.saving.mode";
  // not read.
  std::string enable_send_eos_packet_after_muted = "Nuvela.Audio.common.enable.send.eos.packet.after.muted";
  // not read.
  std::string vad_non_voice_duration_threshold_for_eos = "Nuvela.Audio.common.vad.non.voice.duration.threshold.for.eos";
  // not read.
  std::string enable_send_eos_packet_in_dtx = "Nuvela.Audio.common.enable.send.eos.packet.in.dtx";
  // GetConfigInt, default 0.
  std::string zvo_adaptive_bitrate_flag_by_music_detecting = "Nuvela.Audio.common.zvo.adaptive.bitrate.flag.by.music.detecting";
  // GetConfigOptionalBool, no default.
  std::string force_voip_mode_with_bluetooth_headset = "Nuvela.Audio.common.force.voip.mode.with.bluetooth.headset";
  // GetConfigBool, default false.
  std::string force_media_mode_with_wired_headset = "Nuvela.Audio.common.force.media.mode.with.wired.headset";
  // GetConfigInt, default 2.
  std::string ans_version = "Nuvela.Audio.common.ans.version";
  // GetConfigInt, default 0.
  std::string volume_adjuster_strategy = "Nuvela.Audio.common.volume.adjuster.strategy";
  // not read.
  std::string disable_stereo_capture = "Nuvela.Audio.common.disable.stereo.capture";
  // not read.
  std::string disable_microphone_snr_selection = "Nuvela.Audio.common.disable.microphone.snr.selection";
  // GetConfigInt, default 5.
  std::string disable_stereo_3a_processing = "Nuvela.Audio.common.disable.stereo.3a.processing";
  // GetConfigInt, default 1.
  std::string iobuffer_duration_factor = "Nuvela.Audio.common.iobuffer.duration.factor";
  // not read.
  std::string abnormal_health_threshold_for_erasing_captured_voice = "Nuvela.Audio.common.abnormal.health.threshold.for.erasing.captured.voice";
  // not read.
  std::string disable_custom_3a_level = "Nuvela.Audio.common.disable.custom.3a.level";
  // not read.
  std::string disable_audio_device_v3 = "Nuvela.Audio.common.disable.audio.device.v3";
  // GetConfigInt, default 0.
  std::string ains_style = "Nuvela.Audio.common.ains.style";
  // GetConfigInt, default 0.
  std::string smart_3a_strategy_flag = "Nuvela.Audio.common.smart.3a.strategy.flag";
  // not read.
  std::string music_detect_interval = "Nuvela.engine.music.detect.interval";
  // GetConfigInt, default 2.
  std::string dsp_version = "Nuvela.Audio.common.dsp.version";
  // GetConfigInt, default 50.
  std::string ains_near_field_threshold = "Nuvela.Audio.common.ains.near.field.threshold";
  // GetConfigInt, default 0.
  std::string enable_software_ear_monitoring_include_effects = "Nuvela.Audio.common.enable.software.ear.monitoring.include.effects";
  // not read.
  std::string android_enable_apply_microphone_permission_on_demand = "Nuvela.Audio.Android.enable.apply.microphone.permission.on.demand";
  // GetConfigBool, default false.
  std::string disable_3a_optimization_for_sound_card = "Nuvela.audio.disable.3a.optimization.for.sound.card";
  // GetConfigInt, default 6.
  std::string dsp_feed_patch_strategy = "Nuvela.Audio.common.dsp.feed.patch.strategy";
  // GetConfigInt, default 0.
  std::string aec_beginning_mute_config = "Nuvela.Audio.common.aec.beginning.mute.config";
  // GetConfigInt, default 31.
  std::string bgm_memory_cache_duration_in_seconds = "Nuvela.Audio.common.bgm.memory.cache.duration.in.seconds";
  // not read.
  std::string player_resident_mode = "Nuvela.Audio.common.player.resident.mode";
  // GetConfigInt, default 100.
  std::string timestamp_correction_threshold_ms = "Nuvela.Audio.common.timestamp.correction.threshold.ms";
  // not read.
  std::string reverb_effect_version = "Nuvela.Audio.common.reverb.effect.version";
  // GetConfigInt, default 3.
  std::string bgm_volume_equalize_mode = "Nuvela.Audio.common.bgm.volume.equalize.mode";
  // GetConfigInt, default 0.
  std::string vek_delay_estimate_mode = "Nuvela.Audio.common.vek.delay.estimate.mode";
  // not read.
  std::string loopback_record_strategy = "Nuvela.Audio.common.loopback.record.strategy";
  // GetConfigInt, default 0.
  std::string adaptive_ans_mode = "Nuvela.Audio.common.adaptive.ans.mode";
  // GetConfigBool, default false.
  std::string disable_read_playout_data_async = "Nuvela.Audio.common.disable.read.playout.data.async";
};

struct IosAudioConfigKeys {
  static const IosAudioConfigKeys& GetInstance();
  // Every key, in member order.
  std::vector<const std::string*> All() const;

  // GetConfigInt, default 0.
  std::string ios_enable_physical_mute_button_control_play_volume = "Nuvela.Audio.iOS.enable.physical.mute.button.control.play.volume";
  // GetConfigInt, default 0.
  std::string ios_disable_releasing_audio_focus_on_release_audio_unit = "Nuvela.Audio.iOS.disable.releasing.audio.focus.on.release.audio.unit";
  // GetConfigInt, default 0.
  std::string ios_disable_audio_session_category_option_default_to_speaker = "Nuvela.Audio.iOS.disable.audio.session.category.option.default.to.speaker";
  // GetConfigInt, default 0.
  std::string ios_enable_switch_to_bluetooth_forcely_on_interruption_ended = "Nuvela.Audio.iOS.enable.switch.to.bluetooth.forcely.on.interruption.ended";
  // GetConfigInt, default 0.
  std::string ios_disable_audio_session_category_option_mix_with_others = "Nuvela.Audio.iOS.disable.audio.session.category.option.mix.with.others";
  // GetConfigInt, default 0.
  std::string ios_disable_restore_audio_session_category_on_stop = "Nuvela.Audio.iOS.disable.restore.audio.session.category.on.stop";
  // not read.
  std::string mac_disable_audio_device_io_recorder_for_mac_loopback = "Nuvela.Audio.mac.disable.audio.device.io.recorder.for.mac.loopback";
  // GetConfigInt64, default 0.
  std::string ios_audio_device_advanced_options_disable_bitflags = "Nuvela.Audio.ios.audio.device.advanced.options.disable.bitflags";
  // GetConfigInt, default 0.
  std::string ios_enable_hook_audio_session = "Nuvela.Audio.ios.enable.hook.audio.session";
  // GetConfigBool, default false.
  std::string ios_enable_ios_avroute_picker_view_compatible_mode = "Nuvela.Audio.ios.enable.ios.avroute.picker.view.compatible.mode";
};

struct DesktopAudioConfigKeys {
  static const DesktopAudioConfigKeys& GetInstance();
  // Every key, in member order.
  std::vector<const std::string*> All() const;

  // not read.
  std::string windows_enable_blacklist = "Nuvela.Audio.windows.enable.blacklist";
  // not read.
  std::string desktop_microphone_switch_strategy = "Nuvela.Audio.desktop.microphone.switch.strategy";
  // not read.
  std::string desktop_speaker_switch_strategy = "Nuvela.Audio.desktop.speaker.switch.strategy";
  // not read.
  std::string windows_hardware_3a_enabled = "Nuvela.Audio.windows.hardware.3a.enabled";
  // GetConfigBool, default false.
  std::string disable_hdmi_audio_device = "Nuvela.Audio.common.disable.hdmi.audio.device";
  // not read.
  std::string windows_soundcard_white_list_strategy = "Nuvela.Audio.windows.soundcard.white.list.strategy";
  // not read.
  std::string windows_audio_client_category = "Nuvela.Audio.windows.audio.client.category";
  // not read.
  std::string windows_bluetooth_query_timeout_ms = "Nuvela.Audio.windows.bluetooth.query.timeout.ms";
};

// Key readers of the engine: one lookup each, with the table's default.
int32_t GetBgmVolumeEqualizeMode();  // 3
int32_t GetSmart3AStrategyFlag();    // 0
int32_t GetDspVersion();             // 2
int32_t GetMusicDetectFlag();        // 0

}  // namespace nuvela

#endif  // AUDIO_COMMON_AUDIO_CONFIG_KEYS_H_
