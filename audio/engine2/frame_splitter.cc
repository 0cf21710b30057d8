/*
 * Cuts PCM pieces into frames of one fixed length and queues them for Pop. Both Push overloads end
 * in PushWithInfo, which queues whole frames directly when nothing is pending; otherwise it first
 * fills the partial frame, queues that, and keeps what is left over as the next partial frame. The
 * helper functions read, merge and apply the information that travels with the samples. The order
 * of applying information and adding bytes matters, because a mute zeroes the bytes a frame holds
 * at that moment.
 */
#include "audio/engine2/frame_splitter.h"

#include <string.h>

#include <deque>

#include "audio/common/audio_log_tags.h"
#include "audio/engine2/io_service/audio_timestamp_correction_tool.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {

AudioFrameInfo ReadFrameInfo(const AudioFrame& frame) {
  AudioFrameInfo info;
  info.voice_probability = frame.voice_probability();
  info.level = frame.level();
  info.muted = frame.muted();
  info.capture_timestamp = frame.capture_timestamp();
  info.music_detect_result = frame.music_detect_result();
  if (frame.side_data_size() != 0)
    info.side_data = frame.side_data();
  return info;
}

// The level is set before the mute, which brings it back to 0. Information that is not muted
// leaves an earlier mute of the frame in place.
void ApplyFrameInfo(AudioFrame* frame, const AudioFrameInfo& info) {
  frame->set_level(info.level);
  if (info.muted)
    frame->Mute();
  frame->set_voice_probability(info.voice_probability);
  frame->set_capture_timestamp(info.capture_timestamp);
  frame->set_music_detect_result(info.music_detect_result);
  if (!info.side_data.IsEmpty())
    frame->SetSideData(info.side_data.Data(), info.side_data.Size());
}

// The weights scale level and probability but not the mute: level 1000 for 10 ms and 3000 for 10
// ms give 2000, while one muted side mutes the result however short it is. A side of weight 0,
// such as a partial frame without bytes, adds nothing to the two averages.
AudioFrameInfo MergeFrameInfo(const AudioFrameInfo& a,
                              const AudioFrameInfo& b,
                              float weight_a,
                              float weight_b) {
  AudioFrameInfo merged;
  float c = weight_a + weight_b;
  // Written as a negation so that a NaN sum takes this branch too.
  if (!(c > 0)) {
    // Nothing to weigh by: equal shares.
    weight_a = weight_b = 1;
    c = 2;
  }
  merged.level = static_cast<int16_t>(a.level * weight_a / c +
                                      b.level * weight_b / c);
  merged.voice_probability =
      a.voice_probability * weight_a / c + b.voice_probability * weight_b / c;
  merged.muted = a.muted == b.muted ? a.muted : true;
  return merged;
}

namespace {

// Between calls partial_ is null, empty, or holds less than one frame of whole sample frames.
// PushWithInfo relies on this when it works out how many bytes are still needed.
class FrameSplitterImpl : public FrameSplitter {
 public:
  FrameSplitterImpl(int32_t duration_ms,
                    PresentationTimestamp* timestamps,
                    const base::TickClock* tick_clock)
      : timestamps_(1, timestamps, tick_clock), duration_ms_(duration_ms) {}

  void Push(const void* bytes,
            int32_t length,
            int32_t sample_rate,
            int32_t channels,
            uint32_t timestamp) override {
    PushWithInfo(static_cast<const uint8_t*>(bytes), length, sample_rate,
                 channels, timestamp, AudioFrameInfo());
  }

  void Push(const AudioFrame& frame) override {
    if (frame.codec() != kAudioCodecPcm) {
      LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioTrackLogTag,
                            kAudioBadInputLogIntervalMs,
                            "%sframe splitter: codec %d is not PCM, dropped",
                            "", frame.codec());
      return;
    }
    PushWithInfo(reinterpret_cast<const uint8_t*>(frame.data()),
                 static_cast<int32_t>(frame.size()), frame.sample_rate(),
                 frame.channels(), frame.timestamp(), ReadFrameInfo(frame));
  }

  std::shared_ptr<AudioFrame> Pop() override {
    if (complete_.empty())
      return nullptr;
    std::shared_ptr<AudioFrame> frame = std::move(complete_.front());
    complete_.pop_front();
    return frame;
  }

  // The sum is truncated at the end: one 20 ms frame plus 1000 bytes of 48 kHz stereo, about 5.2
  // ms, gives 25.
  int32_t CachedMs() override {
    float ms = static_cast<float>(duration_ms_) * complete_.size();
    if (partial_)
      ms += partial_->DurationMs();
    return static_cast<int32_t>(ms);
  }

  // The partial frame object stays but has size 0, which PushWithInfo treats as having none.
  void Clear() override {
    if (partial_)
      partial_->Clear();
    timestamps_.Reset();
    complete_.clear();
  }

 private:
  void PushWithInfo(const uint8_t* bytes,
                    int32_t n,
                    int32_t rate,
                    int32_t ch,
                    uint32_t t,
                    const AudioFrameInfo& info) {
    // The division rounds down to whole samples: 20 ms at 48000 Hz is 960, so stereo gives 3840
    // bytes, while 20 ms at 40 Hz gives 0 and is dropped below. The 64-bit steps keep duration
    // times rate from overflowing.
    const int32_t frame_bytes =
        rate > 0 && ch > 0
            ? static_cast<int32_t>(2 * int64_t{ch} *
                                   (int64_t{duration_ms_} * rate / 1000))
            : 0;
    // A null pointer is accepted when the length is 0.
    if (frame_bytes <= 0 || n < 0 || (n > 0 && !bytes)) {
      LogPrintTaggedLimited(1, __FILE__, __LINE__, &kAudioTrackLogTag,
                            kAudioBadInputLogIntervalMs,
                            "%sframe splitter: dropped %d bytes of rate %d "
                            "channels %d",
                            "", n, rate, ch);
      return;
    }
    // Cutting before the split keeps the partial frame aligned, so the next piece starts on the
    // first channel. In stereo 3839 bytes become 3836.
    n -= n % (2 * ch);  // whole sample frames only
    timestamps_.SetFormat(rate, ch, frame_bytes);
    const int32_t F = frame_bytes;
    // Called once per completed frame. A non-zero t goes unchanged to the frames this push
    // completes; zero takes a new stamp from the correction for each.
    auto stamp = [&] { return t != 0 ? t : timestamps_.GetTimestamp(F); };

    // A length of 0 with nothing pending also ends here, without queueing a frame.
    if ((!partial_ || partial_->size() == 0) && n % F == 0) {
      for (int32_t at = 0; at < n; at += F)
        AppendWhole(bytes + at, F, rate, ch, stamp(), info);
      return;
    }
    // An emptied partial frame (after Clear) still holds the information
    // of its old bytes, a mute among it: start afresh.
    if (!partial_ || partial_->size() == 0 ||
        partial_->sample_rate() != rate || partial_->channels() != ch) {
      partial_ = std::make_shared<AudioFrame>(F, rate, ch);
    }
    const int32_t p = static_cast<int32_t>(partial_->size());
    const float piece_ms = PieceMs(n, rate, ch);
    if (p + n < F) {
      // Applied before the new bytes land: a mute zeroes only the bytes
      // already held.
      ApplyFrameInfo(partial_.get(),
                     MergeFrameInfo(ReadFrameInfo(*partial_), info,
                                    partial_->DurationMs(), piece_ms));
      AppendBytes(partial_.get(), bytes, n);
      // This may store 0. The push that completes the frame overwrites it, so the correction is
      // asked once per frame and not once per piece.
      partial_->set_timestamp(t);
      return;
    }
    // With 1000 bytes held and 7680 pushed at a frame size of 3840, head is 2840 and rest 4840:
    // one more whole frame, and 1000 bytes for the new partial one.
    const int32_t head = F - p;
    partial_->set_timestamp(stamp());
    // Only head bytes go into this frame, so the piece is weighted by their duration and not by
    // its full length.
    ApplyFrameInfo(partial_.get(),
                   MergeFrameInfo(ReadFrameInfo(*partial_), info,
                                  partial_->DurationMs(),
                                  PieceMs(head, rate, ch)));
    AppendBytes(partial_.get(), bytes, head);
    complete_.push_back(std::move(partial_));
    partial_ = nullptr;

    const int32_t rest = p + n - F;
    const uint8_t* tail = bytes + head;
    int32_t at = 0;
    for (; at + F <= rest; at += F)
      AppendWhole(tail + at, F, rate, ch, stamp(), info);
    // The new partial frame so far comes from this piece alone, so it takes the information
    // unmerged.
    if (at < rest) {
      partial_ = std::make_shared<AudioFrame>(F, rate, ch);
      ApplyFrameInfo(partial_.get(), info);
      AppendBytes(partial_.get(), tail + at, rest - at);
    }
  }

  // Halving the bytes per channel gives samples: 1920 bytes of stereo are 480 samples, 10 ms at 48
  // kHz.
  static float PieceMs(int32_t n, int32_t rate, int32_t ch) {
    return static_cast<float>((n / ch) >> 1) * 1000.0f /
           static_cast<float>(rate);
  }

  static void AppendBytes(AudioFrame* frame, const uint8_t* bytes, int32_t n) {
    uint64_t old = frame->size();
    frame->SetSize(old + n);
    if (n > 0)
      memcpy(reinterpret_cast<uint8_t*>(frame->MutableData()) + old, bytes, n);
  }

  void AppendWhole(const uint8_t* bytes,
                   int32_t F,
                   int32_t rate,
                   int32_t ch,
                   uint32_t timestamp,
                   const AudioFrameInfo& info) {
    // Here the information follows the bytes, so a muted piece gives a fully zeroed frame.
    auto frame = std::make_shared<AudioFrame>(0, rate, ch);
    frame->SetData(bytes, F);
    frame->set_timestamp(timestamp);
    ApplyFrameInfo(frame.get(), info);
    complete_.push_back(std::move(frame));
  }

  AudioTimestampCorrectionTool timestamps_;
  std::deque<std::shared_ptr<AudioFrame>> complete_;
  std::shared_ptr<AudioFrame> partial_;
  const int32_t duration_ms_;
};

}  // namespace

std::shared_ptr<FrameSplitter> CreateFrameSplitter(
    int32_t duration_ms,
    PresentationTimestamp* timestamps,
    const base::TickClock* tick_clock) {
  return std::make_shared<FrameSplitterImpl>(duration_ms, timestamps,
                                             tick_clock);
}

}  // namespace nuvela
