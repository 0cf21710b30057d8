/*
 * Describes audio formats, stores PCM frames as one run of bytes, and turns incoming frames into
 * frames of a fixed target length. The reframer joins or cuts input in one queue when a frame is
 * not already a chunk that resamples evenly, converts each chunk, and gathers the results in a
 * second queue, from which exact target lengths are popped. A queue reads its bytes by the one
 * format it took when it was last empty, so the reframer clears its input queue when the incoming
 * rate or channel count changes.
 */
#include "audio/engine2/audio_callback_format.h"

#include <string.h>

#include <algorithm>
#include <tuple>

#include "audio/engine2/io_service/pcm_format_converter.h"

namespace nuvela {

std::string AudioCallbackFormat::ToString() const {
  return "[sample_rate:" + std::to_string(sample_rate_) +
         " channels:" + std::to_string(channels_) +
         " num_samples:" + std::to_string(num_samples_) + "]";
}

bool AudioCallbackFormat::IsValidSampleRate(int32_t rate) {
  switch (rate) {
    case 8000: case 16000: case 24000: case 32000: case 44100: case 48000:
    case 88200: case 96000: case 176400: case 192000:
      return true;
  }
  return false;
}

bool AudioCallbackFormat::IsValidChannels(int32_t channels) {
  return channels == 1 || channels == 2;
}

// The bounds are computed in 64 bits so that a large k cannot overflow. For k = 5 they are 40 and
// 8192, for k = 40 they are 256 and 61440. For k = 0 the lower bound is 0, hence the separate test
// for at least 1.
bool AudioCallbackFormat::IsValidNumSamples(int32_t samples, int32_t k) {
  const int64_t low = std::min<int64_t>(int64_t{8} * k, 256);
  const int64_t high = std::max<int64_t>(int64_t{1536} * k, 8192);
  return samples >= 1 && samples >= low && samples <= high;
}

bool operator==(const AudioCallbackFormat& a, const AudioCallbackFormat& b) {
  return a.sample_rate() == b.sample_rate() && a.channels() == b.channels() &&
         a.num_samples() == b.num_samples();
}

bool operator!=(const AudioCallbackFormat& a, const AudioCallbackFormat& b) {
  return !(a == b);
}

// Compares the same three fields as operator==, so map keys are equivalent exactly when they are
// equal; a new field has to go into both.
bool operator<(const AudioCallbackFormat& a, const AudioCallbackFormat& b) {
  return std::make_tuple(a.sample_rate(), a.channels(), a.num_samples()) <
         std::make_tuple(b.sample_rate(), b.channels(), b.num_samples());
}

// Counts by the queue's format, not a single frame's: 16 bytes of 8 kHz mono are 8 samples, so 1
// ms.
float AudioFrameQueue::DurationMs(int32_t bytes) const {
  if (sample_rate_ <= 0 || channels_ <= 0)
    return 0;
  return static_cast<float>((bytes / channels_) >> 1) * 1000.0f /
         static_cast<float>(sample_rate_);
}

int32_t AudioFrameQueue::Push(const AudioFrame& frame) {
  if (frame.sample_rate() <= 0 || frame.channels() <= 0 || frame.size() == 0)
    return 0;
  const int64_t bytes = static_cast<int64_t>(frame.size());
  if (total_bytes_ + bytes > kMaxBytes)
    return 0;
  const bool was_empty = frames_.empty();
  frames_.push_back(std::make_unique<AudioFrame>(frame.Clone()));
  // Only a frame entering an empty queue sets the format. Later frames must share it, because Pop
  // labels and times cut or joined frames with these fields.
  if (was_empty) {
    front_remaining_ = static_cast<int32_t>(bytes);
    sample_rate_ = frame.sample_rate();
    channels_ = frame.channels();
    codec_ = frame.codec();
  }
  total_duration_ms_ += static_cast<float>((bytes / frame.channels()) >> 1) *
                        1000.0f / static_cast<float>(frame.sample_rate());
  total_bytes_ += static_cast<int32_t>(bytes);
  return static_cast<int32_t>(bytes);
}

AudioFrameOwner AudioFrameQueue::Pop(int32_t n) {
  if (n <= 0 || total_bytes_ == 0 || total_bytes_ < n || sample_rate_ == 0 ||
      channels_ == 0 || frames_.empty()) {
    return nullptr;
  }
  AudioFrameOwner result;
  AudioFrame& front = *frames_.front();
  const int32_t front_size = static_cast<int32_t>(front.size());
  // An untouched front frame of exactly the requested size is moved out without copying and keeps
  // its own level and codec.
  if (front_remaining_ == front_size && n == front_size) {
    result = std::move(frames_.front());
    frames_.pop_front();
    front_remaining_ =
        frames_.empty() ? 0 : static_cast<int32_t>(frames_.front()->size());
  } else {
    result = std::make_unique<AudioFrame>(0, sample_rate_, channels_, codec_);
    result->set_level(-1);
    // Bytes that earlier pops took from the front. The stamp is worked out here because the loop
    // below may destroy the front frame. With 16 bytes gone from an 8 kHz mono frame stamped 1002,
    // the result is stamped 1003; fractions of a millisecond are cut off.
    const int32_t taken = front_size - front_remaining_;
    if (front.timestamp() != 0) {
      result->set_timestamp(front.timestamp() +
                            static_cast<uint32_t>(DurationMs(taken)));
    }
    const uint8_t* front_bytes =
        reinterpret_cast<const uint8_t*>(front.data());
    if (n < front_remaining_) {
      result->SetData(front_bytes + taken, n);
      front_remaining_ -= n;
    } else {
      scratch_.SetSize(0);
      int32_t needed = n;
      // Gathers across frame borders: 48 bytes from two 32-byte frames take 32, then 16, and leave
      // front_remaining_ at 16. The total was checked above, so the frames suffice.
      while (needed > 0 && !frames_.empty()) {
        AudioFrame& f = *frames_.front();
        const int32_t size = static_cast<int32_t>(f.size());
        const int32_t from = size - front_remaining_;
        const int32_t take = std::min(needed, front_remaining_);
        const uint64_t at = scratch_.Size();
        scratch_.SetSize(at + take);
        memcpy(scratch_.MutableData() + at,
               reinterpret_cast<const uint8_t*>(f.data()) + from, take);
        needed -= take;
        front_remaining_ -= take;
        if (front_remaining_ == 0) {
          frames_.pop_front();
          front_remaining_ =
              frames_.empty() ? 0 : static_cast<int32_t>(frames_.front()->size());
        }
      }
      result->SetData(scratch_.Data(), scratch_.Size());
      scratch_.Clear();
    }
  }
  total_bytes_ -= n;
  total_duration_ms_ -= DurationMs(n);
  uint32_t t = result->timestamp();
  // Testing t <= last_timestamp_ first keeps the unsigned subtraction from wrapping. After 1005, a
  // stamp of 906 becomes 1006, while 905 is 100 behind and stays as a jump back.
  if (t <= last_timestamp_ && last_timestamp_ - t < 100)
    t = last_timestamp_ + 1;
  result->set_timestamp(t);
  last_timestamp_ = t;
  return result;
}

void AudioFrameQueue::Clear() {
  frames_.clear();
  total_duration_ms_ = 0;
  total_bytes_ = 0;
  front_remaining_ = 0;
}

AudioCallbackReframer::AudioCallbackReframer(const AudioCallbackFormat& target)
    : converter_(CreatePcmFormatConverter()), target_(target) {}

// Defined here because the header only forward-declares PcmFormatConverter, and unique_ptr needs
// the complete type to delete it.
AudioCallbackReframer::~AudioCallbackReframer() = default;

int32_t AudioCallbackReframer::ChunkSize(int32_t rate, int32_t samples) const {
  if (samples == 0 || rate == 0 || rate == target_.sample_rate())
    return samples;
  int32_t a = rate, b = target_.sample_rate();
  while (b != 0) {
    int32_t r = a % b;
    a = b;
    b = r;
  }
  const int32_t g = a < 0 ? -a : a;
  // With coprime rates an even chunk would be a whole second of input, so the frame's own length
  // is used instead.
  if (g <= 1)
    return samples;
  // q is the smallest input count that gives whole output samples. From 44100 to 16000 the divisor
  // is 100 and q is 441, so 512 samples round up to 882, which become 320.
  const int32_t q = rate / g;
  int32_t chunk = (samples / q) * q;
  if (chunk < samples)
    chunk += q;
  return chunk;
}

void AudioCallbackReframer::Push(const AudioFrame& frame) {
  if (frame.codec() != kAudioCodecPcm || frame.size() == 0 ||
      frame.sample_rate() <= 0 || frame.channels() <= 0 ||
      target_.BytesPerCall() <= 0 || target_.sample_rate() <= 0) {
    return;
  }
  const int32_t s = frame.SamplesPerChannel();
  if (frame.sample_rate() != last_input_.sample_rate() ||
      frame.channels() != last_input_.channels()) {
    // Leftover bytes of the old format cannot be joined to the new ones. Output already converted
    // is in the target format and stays.
    input_.Clear();
  }
  if (frame.sample_rate() != last_input_.sample_rate() ||
      frame.channels() != last_input_.channels() ||
      s != last_input_.num_samples() || chunk_ == 0) {
    chunk_ = ChunkSize(frame.sample_rate(), s);
    last_input_ = AudioCallbackFormat(frame.sample_rate(), frame.channels(), s);
  }
  if (chunk_ <= 0)
    return;
  // The direct path needs an empty input queue; otherwise this frame would overtake samples still
  // waiting there.
  if (input_.total_bytes() == 0 && s == chunk_) {
    Convert(frame);
    return;
  }
  input_.Push(frame);
  const int32_t piece_bytes = chunk_ * frame.channels() * 2;
  // With 512-sample mono frames at 44.1 kHz and a chunk of 882, the first 1024 bytes wait; the
  // second frame makes 2048, giving one piece of 1764 and leaving 284.
  while (input_.total_bytes() >= piece_bytes) {
    AudioFrameOwner piece = input_.Pop(piece_bytes);
    if (!piece)
      break;
    Convert(*piece);
  }
}

void AudioCallbackReframer::Convert(const AudioFrame& piece) {
  if (piece.sample_rate() == target_.sample_rate() &&
      piece.channels() == target_.channels()) {
    output_.Push(piece);
    return;
  }
  converter_->SetFormat(piece.sample_rate(), piece.channels(),
                        target_.sample_rate(), target_.channels());
  converter_->Convert(piece, &scratch_);
  // The queue keeps its own clone, so scratch_ can be emptied for the next piece. An empty
  // conversion result is refused by Push and adds nothing.
  output_.Push(scratch_);
  scratch_.Clear();
}

int32_t AudioCallbackReframer::AvailableFrames() const {
  const int32_t per_call = target_.BytesPerCall();
  return per_call > 0 ? output_.total_bytes() / per_call : 0;
}

AudioFrameOwner AudioCallbackReframer::Pop() {
  // Converted pieces are joined or cut to length here. When too few bytes are held, the result is
  // null and they stay queued.
  return output_.Pop(target_.BytesPerCall());
}

}  // namespace nuvela
