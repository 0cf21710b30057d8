/*
 * Turns the engine's running decision on whether the target speaker is talking into either muted
 * audio or filtered text. Both processors bring incoming frames to 16 kHz mono for the engine and
 * ignore frames while it is not running. The realtime one replaces each frame with earlier audio
 * from a delay line, or with silence, and lets text through unchanged. The timeline one leaves the
 * audio alone, records the decisions as time intervals, and later drops recognised words that fall
 * outside the target's intervals. Both allow for the lag of a judgement with the same shift,
 * computed from the window size and the judging interval.
 */
#include "sdk/extensions/voiceprint_denoise/voiceprint_denoise_processor.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "audio/engine2/io_service/pcm_format_converter.h"
#include "base/json/json_reader.h"
#include "base/values.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace voxcore {
namespace {

constexpr LogTag kTag{"voiceprint-denoise", true};
constexpr int32_t kLogInfo = 0;

// A macro rather than a function, so that the file and line logged are those of the caller.
#define VP_LOG(severity, ...) \
  LogPrintTaggedPlain((severity), __FILE__, __LINE__, &kTag, __VA_ARGS__)

constexpr int32_t kEngineRate = 16000;
// 20 ms at 16 kHz.
constexpr int32_t kBlockSamples = 320;
constexpr int64_t kLabelHistoryMs = 120000;
// Recognition times run this far behind the audio the engine judged.
constexpr int64_t kWordTimeShiftMs = 500;
constexpr size_t kJsonDepth = 16;

// W/2 + 20·C: how far what the processors produce lags the audio.
int64_t Shift(const VoiceprintDenoiseConfig& c) {
  // With a 1000 ms window and a judgement every 5 blocks this is 500 + 100 = 600 ms. Half the
  // window is there because a judgement describes the window as a whole, so it fits the middle
  // better than the newest sample.
  return static_cast<int64_t>(c.infer_window_size_ms) / 2 +
         20 * static_cast<int64_t>(c.infer_frame_counter);
}

}  // namespace

std::shared_ptr<VoiceprintDenoiseProcessor>
VoiceprintDenoiseRealtimeProcessor::Create() {
  return Create(SpeakerVerificationEngine::Create());
}

std::shared_ptr<VoiceprintDenoiseProcessor>
VoiceprintDenoiseRealtimeProcessor::Create(
    std::shared_ptr<SpeakerVerificationEngine> engine) {
  return std::make_shared<VoiceprintDenoiseRealtimeProcessor>(
      std::move(engine));
}

VoiceprintDenoiseRealtimeProcessor::VoiceprintDenoiseRealtimeProcessor(
    std::shared_ptr<SpeakerVerificationEngine> engine)
    : engine_(std::move(engine)) {
  VP_LOG(kLogInfo, "VoiceprintDenoiseRealtimeProcessor created.");
}

VoiceprintDenoiseRealtimeProcessor::~VoiceprintDenoiseRealtimeProcessor() {
  VP_LOG(kLogInfo, "VoiceprintDenoiseRealtimeProcessor destroyed.");
}

void VoiceprintDenoiseRealtimeProcessor::StartDetection() {
  previous_target_ = true;
  // No valid frame has a rate of 0, so the next Process rebuilds the line: silent, and sized for
  // the configuration of that moment. Without this a restart would play out audio left from the
  // previous run.
  delay_rate_ = 0;
  engine_->StartDetection();
}

void VoiceprintDenoiseRealtimeProcessor::StopDetection() {
  engine_->StopDetection();
}

void VoiceprintDenoiseRealtimeProcessor::SetConfig(
    const VoiceprintDenoiseConfig& config) {
  engine_->SetConfig(config);
}

uint32_t VoiceprintDenoiseRealtimeProcessor::delay_line_bytes() const {
  // Zero until the first processed frame creates the line.
  return delay_line_.Get() ? delay_line_.Get()->Capacity() : 0;
}

void VoiceprintDenoiseRealtimeProcessor::Process(AudioFrame* frame,
                                                 int64_t out_t) {
  if (!frame || !frame->data() || !engine_->running())
    return;
  // One copy serves the whole call, so the length of the line and the logged time come from the
  // same settings.
  const VoiceprintDenoiseConfig config = engine_->GetConfig();
  // Without a window nothing is judged; the frame passes undelayed.
  if (config.infer_window_size_ms < 1)
    return;
  const int32_t rate = frame->sample_rate();
  const int32_t channels = frame->channels();
  if (rate <= 0 || channels <= 0)
    return;
  // A new rate or channel count starts a silent line: old bytes would be
  // read in the wrong format.
  if (rate != delay_rate_ || channels != delay_channels_) {
    delay_rate_ = rate;
    delay_channels_ = channels;
    // At 48000 Hz and a shift of 600 ms this is 28800 samples per channel, or 115200 bytes for
    // 16-bit stereo. A configuration change alone does not resize the line; a new start or a new
    // format does.
    delay_samples_ =
        static_cast<int32_t>(static_cast<int64_t>(rate) * Shift(config) / 1000);
    const size_t capacity = static_cast<size_t>(delay_samples_) * channels * 2;
    VP_LOG(kLogInfo,
           "RealtimeProcessor: rebuild ring_buffer, rate=%d, ch=%d, "
           "capacity=%zu",
           rate, channels, capacity);
    delay_line_.Create(static_cast<uint32_t>(capacity));
    // Filling the line completely is what makes the delay: from then on each read frees exactly
    // the room the following write needs, and the output stays one full line behind.
    const std::vector<char> zeros(delay_line_.Get()->Capacity(), 0);
    delay_line_.Get()->Write(zeros.data(), static_cast<int64_t>(zeros.size()));
  }
  const size_t bytes = frame->size();
  delayed_.assign(bytes, '\0');
  RingBuffer* line = delay_line_.Get();
  if (line->Capacity() == 0) {
    // No delay: the frame itself.
    memcpy(&delayed_[0], frame->data(), bytes);
  } else {
    // A frame larger than the line passes its head through the line and
    // its tail straight.
    const int64_t read = line->Read(&delayed_[0], static_cast<int64_t>(bytes));
    const int64_t through = std::min<int64_t>(bytes, line->Capacity());
    const char* pcm = reinterpret_cast<const char*>(frame->data());
    line->Write(pcm + (bytes - through), through);
    // With a line of 1000 bytes and a frame of 1500, the read gives 1000 old bytes, the frame's
    // last 1000 enter the line, and its first 500 follow the old bytes in the output. The stream
    // keeps its order.
    if (read < static_cast<int64_t>(bytes))
      memcpy(&delayed_[read], pcm, bytes - read);
  }

  if (!converter_)
    converter_ = CreatePcmFormatConverter();
  converter_->SetFormat(rate, channels, kEngineRate, 1);
  // Must come before the frame is overwritten below, since the engine has to hear the new audio,
  // not the delayed.
  converter_->Convert(*frame, &scratch_);
  const int32_t count = static_cast<int32_t>(scratch_.size() / 2);
  // If the conversion yields nothing, the engine's last decision stands for this frame.
  if (count >= 1 && scratch_.data())
    engine_->Switch(scratch_.data(), count);

  // The decision already includes this frame but is applied to the older audio from the line, so
  // the start of a speaker's words is not cut off while the engine makes up its mind.
  const bool target = engine_->is_target();
  // Audio passes through the line even while muted, so the timing is right as soon as the target
  // returns.
  if (target)
    memcpy(frame->MutableData(), delayed_.data(), bytes);
  else
    frame->Mute();
  if (target != previous_target_) {
    // The logged time is that of the audio being put out, which is older than the frame just
    // received.
    VP_LOG(kLogInfo, "Realtime switch at out_t=%lldms -> is_target=%d sim=%.4f",
           static_cast<long long>(out_t - Shift(config)), target ? 1 : 0,
           engine_->last_similarity());
    previous_target_ = target;
  }
}

bool VoiceprintDenoiseRealtimeProcessor::FilterText(const std::string&,
                                                    int32_t,
                                                    int32_t,
                                                    int64_t,
                                                    bool,
                                                    const std::string& text,
                                                    std::string* out) {
  // The audio has already been muted where needed, so the text needs no filtering here.
  if (out)
    *out = text;
  return true;
}

std::shared_ptr<VoiceprintDenoiseProcessor>
VoiceprintDenoiseTimelineProcessor::Create() {
  return Create(SpeakerVerificationEngine::Create());
}

std::shared_ptr<VoiceprintDenoiseProcessor>
VoiceprintDenoiseTimelineProcessor::Create(
    std::shared_ptr<SpeakerVerificationEngine> engine) {
  VP_LOG(kLogInfo, "VoiceprintDenoiseTimelineProcessor::Create.");
  return std::make_shared<VoiceprintDenoiseTimelineProcessor>(
      std::move(engine));
}

VoiceprintDenoiseTimelineProcessor::VoiceprintDenoiseTimelineProcessor(
    std::shared_ptr<SpeakerVerificationEngine> engine)
    : engine_(std::move(engine)) {
  VP_LOG(kLogInfo, "VoiceprintDenoiseTimelineProcessor created.");
}

VoiceprintDenoiseTimelineProcessor::~VoiceprintDenoiseTimelineProcessor() {
  VP_LOG(kLogInfo, "VoiceprintDenoiseTimelineProcessor destroyed.");
}

void VoiceprintDenoiseTimelineProcessor::StartDetection() {
  engine_->StartDetection();
}

void VoiceprintDenoiseTimelineProcessor::StopDetection() {
  engine_->StopDetection();
}

void VoiceprintDenoiseTimelineProcessor::SetConfig(
    const VoiceprintDenoiseConfig& config) {
  engine_->SetConfig(config);
}

void VoiceprintDenoiseTimelineProcessor::Process(AudioFrame* frame, int64_t t) {
  if (!frame || !frame->data() || !engine_->running())
    return;
  const int16_t* samples = frame->data();
  size_t count = frame->size() / 2;
  // Audio already at 16 kHz mono is read straight from the frame, without a copy.
  if (frame->sample_rate() != kEngineRate || frame->channels() != 1) {
    if (frame->sample_rate() <= 0 || frame->channels() <= 0)
      return;
    if (!converter_)
      converter_ = CreatePcmFormatConverter();
    converter_->SetFormat(frame->sample_rate(), frame->channels(), kEngineRate,
                          1);
    converter_->Convert(*frame, &scratch_);
    samples = scratch_.data();
    count = scratch_.size() / 2;
  }
  if (!samples || count < 1)
    return;
  // Fed in blocks so that a long frame gets a label every 20 ms instead of a single one. For 960
  // samples at t = 1000 the labels fall at 1000, 1020 and 1040, before the shift.
  for (size_t offset = 0; offset < count; offset += kBlockSamples) {
    const int32_t n =
        static_cast<int32_t>(std::min<size_t>(kBlockSamples, count - offset));
    // The engine must judge the block first, because AddLabel reads the decision back from it.
    engine_->Switch(samples + offset, n);
    AddLabel(t + static_cast<int64_t>(offset) / (kEngineRate / 1000));
  }
}

void VoiceprintDenoiseTimelineProcessor::AddLabel(int64_t label_t) {
  // The engine is queried before the lock is taken, so mutex_ is not held during calls into it.
  const bool target = engine_->is_target();
  const float sim = engine_->last_similarity();
  label_t -= Shift(engine_->GetConfig());
  std::lock_guard<std::mutex> lock(mutex_);
  if (labels_.empty()) {
    // The first interval starts at 0 rather than at label_t, so that speech from before the first
    // judgement is covered too.
    labels_.push_back({0, label_t, target});
  } else if (labels_.back().is_target == target) {
    labels_.back().end_ms = label_t;
  } else {
    // The old interval ends exactly where the new one starts, leaving no gap. The new one has no
    // length until the next label with the same decision extends it.
    labels_.back().end_ms = label_t;
    labels_.push_back({label_t, label_t, target});
    VP_LOG(kLogInfo,
           "Timeline switch at label_t=%lldms -> is_target=%d sim=%.4f",
           static_cast<long long>(label_t), target ? 1 : 0, sim);
  }
  // Intervals are dropped whole, once they ended more than two minutes before the newest. The
  // newest is always kept.
  while (labels_.size() > 1 &&
         labels_.front().end_ms < labels_.back().end_ms - kLabelHistoryMs) {
    labels_.pop_front();
  }
}

std::deque<VoiceprintDenoiseTimelineProcessor::Label>
VoiceprintDenoiseTimelineProcessor::labels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return labels_;
}

// Returns false, leaving the output alone, when no recorded interval touches the segment. True
// means the output is valid, even if it is empty because every word was dropped.
bool VoiceprintDenoiseTimelineProcessor::FilterText(
    const std::string& word_list_json,
    int32_t seg_start,
    int32_t seg_end,
    int64_t offset,
    bool is_final,
    const std::string& text,
    std::string* out) {
  if (!out)
    return false;
  std::optional<base::Value> list;
  if (!word_list_json.empty()) {
    list = base::ParseJson(word_list_json.data(), word_list_json.size(), 0,
                           kJsonDepth);
  }
  // Without word times the text cannot be matched to speakers, so the whole segment is dropped
  // rather than let through.
  if (!list || list->type() != base::Value::Type::LIST || list->GetListSize() == 0) {
    out->clear();
    VP_LOG(kLogInfo,
           "FilterText: no word_list, drop whole segment seg=[%d,%d] "
           "stable=%d text=\"%s\"",
           seg_start, seg_end, is_final ? 1 : 0, text.c_str());
    return true;
  }
  const int64_t lo = static_cast<int64_t>(seg_start) - kWordTimeShiftMs;
  const int64_t hi = static_cast<int64_t>(seg_end) - kWordTimeShiftMs;
  // Copied under the lock so that going through the words does not hold up AddLabel.
  std::vector<Label> copied;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Label& label : labels_) {
      // Both ends count, so an interval that merely touches the segment is included.
      if (label.end_ms >= lo && label.start_ms <= hi)
        copied.push_back(label);
    }
  }
  if (copied.empty())
    return false;
  // Labels can trail the end of a final segment, and the last decision is carried on to cover the
  // rest. With the last label ending at 4000 and hi at 4500, the interval 4000 to 4500 is added.
  if (is_final && copied.back().end_ms < hi)
    copied.push_back({copied.back().end_ms, hi, copied.back().is_target});

  // Intervals are half open, so a time on a boundary belongs to the later one. A time outside all
  // of them takes the last decision.
  auto decision_at = [&copied](int64_t time) {
    for (const Label& label : copied) {
      if (label.start_ms <= time && time < label.end_ms)
        return label.is_target;
    }
    return copied.back().is_target;
  };
  std::string kept;
  int32_t words = 0;
  int32_t kept_words = 0;
  for (const base::Value& word : list->GetList()) {
    if (word.type() != base::Value::Type::DICTIONARY)
      continue;
    const std::string* w = word.FindStringKey("word");
    // A missing time becomes -1, and the word is then skipped and not counted.
    const int32_t start = word.FindIntKey("start_time").value_or(-1);
    const int32_t end = word.FindIntKey("end_time").value_or(-1);
    if (!w || start < 0 || end < 0)
      continue;
    ++words;
    // Word times are relative to the offset, while the segment limits above are used without it.
    // With an offset of 10000, a word starting at 1200 is looked up at 10700.
    const int64_t ws = offset + start - kWordTimeShiftMs;
    const int64_t we = offset + end - kWordTimeShiftMs;
    // One end inside a target interval is enough, so a word that straddles a change of speaker is
    // kept.
    if (decision_at(ws) || decision_at(we)) {
      // Words are joined without a separator; any spacing has to be part of the word itself.
      kept += *w;
      ++kept_words;
    }
  }
  // Logged before the text is moved out, as it could not be relied on afterwards.
  VP_LOG(kLogInfo, "FilterText done: words=%d kept=%d in=\"%s\" out=\"%s\"",
         words, kept_words, text.c_str(), kept.c_str());
  *out = std::move(kept);
  return true;
}

}  // namespace voxcore
}  // namespace nuvela
