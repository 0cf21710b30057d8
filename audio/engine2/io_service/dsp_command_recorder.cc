/*
 * Writes tab-separated trace lines of the 3A settings and the processed frames to a dump point, an
 * inspector or both. Record and Reset settle their outputs once per call and hand that choice down
 * to WriteLine, so the lines of one call share their destinations. LogConfig compares the settings
 * with those it stored last and writes the differences, or the full list when none are stored or
 * the limiter grants one. A process-wide registry keeps the current inspector and weak references
 * to kind 0 recorders, so a sampling switch reaches both existing and later ones.
 */
#include "audio/engine2/io_service/dsp_command_recorder.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "audio/engine2/audio_device2/audio_dump.h"
#include "nuvela_base/dump/dump_writer.h"

namespace nuvela {

namespace {

constexpr int32_t kFullListingIntervalMs = 5000;

// Recorders of kind 0 and the inspector they share.
struct SamplingRegistry {
  std::mutex lock;
  // Weak, so that being listed here does not keep a recorder alive; expired entries are dropped
  // when the next kind 0 recorder is created.
  std::vector<std::weak_ptr<DspCommandRecorder>> recorders;
  std::shared_ptr<Audio3ASamplingInspector> inspector;
};

SamplingRegistry& Registry() {
  // Allocated once and not destroyed, so the registry stays usable while other static objects are
  // torn down at exit.
  static SamplingRegistry* const registry = new SamplingRegistry;
  return *registry;
}

std::string TimePrefix() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  struct tm local;
  localtime_r(&seconds, &local);
  char prefix[32];
  // Local wall-clock time; tm_mon counts from 0, hence the + 1. March 7, 09:05:01 with 123456
  // microseconds gives "[03-07/09:05:01.123]".
  snprintf(prefix, sizeof(prefix), "[%02d-%02d/%02d:%02d:%02d.%03d]",
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return prefix;
}

std::string Field(const char* name, int64_t value) {
  return std::string(name) + "\t" + std::to_string(value);
}

}  // namespace

DspCommandRecorder::DspCommandRecorder(int32_t kind,
                                       const base::TickClock* clock)
    : kind_(kind),
      point_(kind == kDspCommandLoopbackKind ? "audio_dsp_command_loopback"
                                             : "audio_dsp_command"),
      file_name_(kind == kDspCommandLoopbackKind ? "loopback_dsp_command.txt"
                                                 : "dsp_command.txt"),
      full_listing_limiter_(kFullListingIntervalMs, clock) {}

DspCommandRecorder::~DspCommandRecorder() = default;

void DspCommandRecorder::AttachInspector(
    std::shared_ptr<Audio3ASamplingInspector> inspector) {
  std::lock_guard<std::mutex> hold(inspector_lock_);
  // The swap leaves the previous inspector in the parameter, which is destroyed after the guard,
  // so a last reference is released without holding inspector_lock_.
  inspector_.swap(inspector);
}

void DspCommandRecorder::Record(const AudioFrame& frame,
                                const VekDspConfig& config,
                                int32_t direction,
                                const std::string& extra) {
  Outputs outputs;
  {
    std::lock_guard<std::mutex> hold(inspector_lock_);
    // The copy keeps the inspector alive for the whole call and lets the lines be fed without the
    // lock. A detach during the call takes effect at the next one.
    outputs.inspector = inspector_;
  }
  outputs.dump = GetAudioDumpWriter()->IsEnabled(point_);
  const bool capture = direction == kDspCommandCapture;
  int64_t& total = capture ? capture_total_ms_ : playout_total_ms_;
  if (outputs.dump || outputs.inspector) {
    LogConfig(config, outputs);
    char line[160];
    // The total is printed before this frame is added, so it marks where the frame starts: with 20
    // ms frames the lines show 0, 20, 40. The extra text is appended outside the fixed buffer, so
    // its length is not bounded by it.
    snprintf(line, sizeof(line), "%s\t%d\t%d\t%" PRIu64 "\t%lld\t%u",
             capture ? "ProcessRecordData" : "ProcessPlayoutData",
             frame.sample_rate(), frame.channels(), frame.size(),
             static_cast<long long>(total), frame.timestamp());
    std::string text = line;
    if (capture)
      text += "\t" + extra;
    WriteLine(text, outputs);
  } else {
    // Nothing is written: the next output starts with a full listing.
    last_config_.reset();
  }
  total = static_cast<int64_t>(static_cast<float>(total) + frame.DurationMs());
}

void DspCommandRecorder::Reset() {
  playout_total_ms_ = 0;
  capture_total_ms_ = 0;
  last_config_.reset();
  Outputs outputs;
  {
    std::lock_guard<std::mutex> hold(inspector_lock_);
    outputs.inspector = inspector_;
  }
  outputs.dump = GetAudioDumpWriter()->IsEnabled(point_);
  if (outputs.dump || outputs.inspector)
    WriteLine("ResetDsp", outputs);
}

void DspCommandRecorder::LogConfig(const VekDspConfig& config,
                                   const Outputs& outputs) {
  // Without stored settings the listing is full and the limiter is not asked; otherwise the
  // limiter decides.
  const bool full =
      !last_config_ || full_listing_limiter_.Allow();
  // A null pointer stands for a full listing and makes each comparison below write its field.
  const VekDspConfig* last = full ? nullptr : &*last_config_;
  // A setting added to the trace needs a comparison here as well as its own write below; otherwise
  // a change to it alone would return early.
  if (!full && last->aec_level == config.aec_level &&
      last->ans_level == config.ans_level &&
      last->agc_level == config.agc_level &&
      last->aec_stereo_reference_pcm_strategy ==
          config.aec_stereo_reference_pcm_strategy &&
      last->enable_dsp_dc_suppress == config.enable_dsp_dc_suppress &&
      last->agc_mode == config.agc_mode) {
    return;
  }
  if (!last || last->aec_level != config.aec_level)
    WriteLine(Field("AecLevel", config.aec_level), outputs);
  if (!last || last->ans_level != config.ans_level)
    WriteLine(Field("AnsLevel", config.ans_level), outputs);
  if (!last || last->agc_level != config.agc_level)
    WriteLine(Field("AgcLevel", config.agc_level), outputs);
  if (!last || last->aec_stereo_reference_pcm_strategy !=
                   config.aec_stereo_reference_pcm_strategy) {
    WriteLine(Field("AecStereoReferencePcmStrategy",
                    config.aec_stereo_reference_pcm_strategy),
              outputs);
  }
  if (!last || last->enable_dsp_dc_suppress != config.enable_dsp_dc_suppress)
    WriteLine(Field("EnableDspDcSuppress", config.enable_dsp_dc_suppress ? 1 : 0),
              outputs);
  if (!last || last->agc_mode != config.agc_mode)
    WriteLine(Field("AgcMode", config.agc_mode), outputs);
  if (full) {
    WriteLine(Field("DeviceBufferLength", device_buffer_[0]) + "\t" +
                  std::to_string(device_buffer_[1]),
              outputs);
  }
  // Stored last because the pointer used in the comparisons above refers to this object; storing
  // earlier would compare the new settings with themselves.
  last_config_ = config;
}

void DspCommandRecorder::WriteLine(const std::string& text,
                                   const Outputs& outputs) {
  // Built once, so the dump and the inspector get the same bytes with the same time.
  const std::string line = TimePrefix() + "\t" + text + "\n";
  if (outputs.dump) {
    DumpRawData(point_.c_str(), file_name_, line.data(),
                static_cast<int32_t>(line.size()));
  }
  if (outputs.inspector)
    outputs.inspector->Feed(line);
}

std::shared_ptr<DspCommandRecorder> CreateDspCommandRecorder(
    int32_t kind,
    const base::TickClock* clock) {
  auto recorder = std::make_shared<DspCommandRecorder>(kind, clock);
  if (kind == 0) {
    SamplingRegistry& registry = Registry();
    // Listing the recorder and giving it the current inspector happen under one lock, so a
    // concurrent EnableDspCommandSampling either finds it in the list or has already set the
    // inspector it receives.
    std::lock_guard<std::mutex> hold(registry.lock);
    // Forget recorders that are gone while here.
    auto& list = registry.recorders;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::weak_ptr<DspCommandRecorder>& r) {
                                return r.expired();
                              }),
               list.end());
    list.push_back(recorder);
    recorder->AttachInspector(registry.inspector);
  }
  return recorder;
}

void EnableDspCommandSampling(bool enabled,
                              const std::string& path,
                              Audio3ASamplingInspector::Settings settings) {
  // Stays null when sampling is disabled, and attaching null below is what detaches the recorders.
  std::shared_ptr<Audio3ASamplingInspector> inspector;
  if (enabled)
    inspector = Audio3ASamplingInspector::Create(path, true, std::move(settings));
  SamplingRegistry& registry = Registry();
  std::lock_guard<std::mutex> hold(registry.lock);
  registry.inspector = inspector;
  for (const auto& weak : registry.recorders) {
    // Holds the recorder alive while it is attached; one that is already gone is skipped.
    if (auto recorder = weak.lock())
      recorder->AttachInspector(inspector);
  }
}

}  // namespace nuvela
