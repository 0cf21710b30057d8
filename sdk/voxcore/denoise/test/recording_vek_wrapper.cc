/*
 * Turns each call a host makes on its wrapper into one line of text in a shared log, in call
 * order. Creator hands the host a function that builds such wrappers, all writing to the same log.
 * The log is shared, so a test can still read it after the wrapper is gone. Process also keeps the
 * samples and can rewrite them in place.
 */
#include "sdk/voxcore/denoise/test/recording_vek_wrapper.h"

#include <stdio.h>

#include <utility>

namespace nuvela {
namespace test {

std::vector<std::string> WrapperCallLog::Configuration() const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    // The eight characters include the space and must match the line Process writes; the Create
    // and Destroy lines stay in.
    if (c.compare(0, 8, "Process ") != 0)
      out.push_back(c);
  }
  return out;
}

std::function<VekWrapper*(bool, int32_t, bool, NetFactory)>
RecordingVekWrapper::Creator(std::shared_ptr<WrapperCallLog> log) {
  // |refuse| is read on each call, so a test can flip it between two creations. A refused creation
  // leaves no line in the log.
  return [log](bool use_32k, int32_t filter_type, bool low_power,
               NetFactory factory) -> VekWrapper* {
    if (log->refuse)
      return nullptr;
    return new RecordingVekWrapper(log, use_32k, filter_type, low_power,
                                   factory);
  };
}

RecordingVekWrapper::RecordingVekWrapper(std::shared_ptr<WrapperCallLog> log,
                                         bool use_32k, int32_t filter_type,
                                         bool low_power, NetFactory factory)
    : VekWrapper(use_32k, filter_type, low_power, factory, nullptr),
      log_(std::move(log)) {
  // ZRDenoiseProcessor makes its new wrapper before it lets go of the old one, so |live| can reach
  // 2 during a strategy change.
  ++log_->live;
  log_->factory = factory;
  // Flags print as 0 or 1: a nonzero strategy of ZRDenoiseProcessor gives "Create 1 0 0".
  Add("Create " + std::to_string(use_32k) + " " + std::to_string(filter_type) +
      " " + std::to_string(low_power));
}

RecordingVekWrapper::~RecordingVekWrapper() {
  --log_->live;
  Add("Destroy");
}

void RecordingVekWrapper::Process(int16_t* samples, int32_t rate,
                                  int32_t channels, int32_t samples_per_channel,
                                  bool flag) {
  Add("Process " + std::to_string(rate) + " " + std::to_string(channels) + " " +
      std::to_string(samples_per_channel) + " " + std::to_string(flag));
  // The count covers all channels: 320 samples per channel in stereo make 640.
  const size_t n = static_cast<size_t>(samples_per_channel) * channels;
  // Copied before the transform runs, so |frames| holds the input and the caller's buffer the
  // output.
  log_->frames.emplace_back(samples, samples + n);
  if (log_->transform) {
    for (size_t i = 0; i < n; ++i)
      samples[i] = log_->transform(samples[i]);
  }
}

void RecordingVekWrapper::SetAecLevel(int32_t level) {
  Add("SetAecLevel " + std::to_string(level));
}
void RecordingVekWrapper::SetAnsLevel(int32_t level) {
  Add("SetAnsLevel " + std::to_string(level));
}
void RecordingVekWrapper::SetAgcLevel(int32_t level) {
  Add("SetAgcLevel " + std::to_string(level));
}
void RecordingVekWrapper::SetAinsDccrnCreator(AinsFilterDccrnCreator creator) {
  Add("SetAinsDccrnCreator");
  // The creator types differ, so addresses are kept untyped in one list, in the order of the
  // setter calls.
  log_->creators.push_back(reinterpret_cast<const void*>(creator));
}
void RecordingVekWrapper::SetAinsPercepnetCreator(AinsFilterCreator creator) {
  Add("SetAinsPercepnetCreator");
  log_->creators.push_back(reinterpret_cast<const void*>(creator));
}
void RecordingVekWrapper::SetAinsDf2AsrFriendlyCreator(
    AinsFilterCreator creator) {
  Add("SetAinsDf2AsrFriendlyCreator");
  log_->creators.push_back(reinterpret_cast<const void*>(creator));
}
void RecordingVekWrapper::SetAinsDf2MeetingCreator(AinsFilterCreator creator) {
  Add("SetAinsDf2MeetingCreator");
  log_->creators.push_back(reinterpret_cast<const void*>(creator));
}
void RecordingVekWrapper::SetAecSoundcardMode(int32_t mode) {
  Add("SetAecSoundcardMode " + std::to_string(mode));
}
void RecordingVekWrapper::SetAdaptiveAnsMode(int32_t mode) {
  Add("SetAdaptiveAnsMode " + std::to_string(mode));
}
void RecordingVekWrapper::SetFarFieldThreshold(float threshold) {
  char text[64];
  // One decimal keeps the line short, 0.0f giving "SetFarFieldThreshold 0.0", but 0.04f gives the
  // same line.
  snprintf(text, sizeof(text), "SetFarFieldThreshold %.1f", threshold);
  Add(text);
}
void RecordingVekWrapper::SetModelInfo(int32_t model_id, const char* model_path,
                                       const char* proto_path) {
  // A null path gets a marker, since appending a null pointer to a string is undefined.
  Add("SetModelInfo " + std::to_string(model_id) + " " +
      (model_path ? model_path : "<null>") + " " +
      (proto_path ? proto_path : "<null>"));
}
void RecordingVekWrapper::SetObserver(VekProcessorObserver* observer) {
  // Only whether it was null is kept; the observer itself is not stored or called.
  Add(observer ? "SetObserver" : "SetObserver null");
}

}  // namespace test
}  // namespace nuvela
