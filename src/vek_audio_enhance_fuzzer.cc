// Drives one handle with a decoded sequence of calls: SetConfig and
// GetConfig with arbitrary request numbers and fields, PushFarend and
// Process with arbitrary rates, channel counts, lengths and samples, and
// the resets. Checks that no call writes past the frame it was given and
// that nothing reads or writes out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "src/vek_audio_enhance.h"

namespace {

constexpr int kRates[] = {8000, 16000, 32000, 44100, 48000, 22050, 96000, 1};
constexpr int16_t kGuard = 0x2bad;
constexpr size_t kGuardSamples = 8;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  int32_t Int() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Small values most of the time, so that the meaningful ones are met.
  int32_t Field() {
    const uint8_t kind = Byte();
    return (kind & 3) == 0 ? Int() : static_cast<int32_t>(kind >> 2) - 8;
  }
  float Float() {
    const int32_t bits = Int();
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
  }
  int16_t Sample() { return static_cast<int16_t>(Byte() | Byte() << 8); }
  // A float field as an integer field: a fuzzed float may be NaN or beyond
  // int32_t, where the plain cast is undefined.
  int32_t FloatField() {
    const float f = Float();
    if (f != f)
      return 0;
    if (f >= 2147483648.0f)
      return INT32_MAX;
    if (f < -2147483648.0f)
      return INT32_MIN;
    return static_cast<int32_t>(f);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

void Frame(Reader& in, std::vector<int16_t>& pcm, int* rate, int* channels,
           int* samples) {
  *rate = kRates[in.Byte() % 8];
  *channels = in.Byte() % 10;
  *samples = *rate / 50 + (static_cast<int>(in.Byte() % 5) - 2) *
                              (in.Byte() % 2);
  if (*samples < 0)
    *samples = 0;
  const size_t n = static_cast<size_t>(*samples) * (*channels);
  pcm.assign(n + kGuardSamples, kGuard);
  const uint8_t shape = in.Byte();
  for (size_t i = 0; i < n; ++i) {
    switch (shape % 4) {
      case 0: pcm[i] = in.Sample(); break;
      case 1: pcm[i] = 32767; break;
      case 2: pcm[i] = (i & 1) ? -32768 : 32767; break;
      default: pcm[i] = static_cast<int16_t>(shape * 100); break;
    }
  }
}

void CheckGuard(const std::vector<int16_t>& pcm) {
  for (size_t i = pcm.size() - kGuardSamples; i < pcm.size(); ++i) {
    if (pcm[i] != kGuard)
      abort();
  }
}

// Lines are still formatted, but not written: printing them cost more than
// the calls that logged them.
void Discard(void*, int32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (VekLog_SetDelegate(&Discard, nullptr), true);
  (void)quiet;
  if (size < 3)
    return 0;
  Reader in(data, size);
  VekAudioEnhance* h =
      VekAudioEnhance_Create(in.Byte() & 1, in.Byte() % 3, in.Byte() & 1);
  if (!h)
    abort();
  std::vector<int16_t> pcm;
  static VekStatusSnapshot snapshot;
  int calls = 0;
  while (!in.done() && ++calls < 400) {
    const uint8_t op = in.Byte() % 6;
    if (op == 0) {
      union {
        VekDelayConfig delay;
        VekAecConfig aec;
        VekAnsConfig ans;
        VekAgcConfig agc;
        VekAiVadConfig vad;
        VekAiChannelConfig channel;
        VekAiFilterObjects filters;  // stays all null: no filter objects
        VekMusicDetectConfig music;
        VekKwsConfig kws;
      } record;
      memset(&record, 0, sizeof(record));
      const int request = in.Byte() % 3 == 0 ? in.Int() : 100 + in.Byte() % 206;
      if (request == kVekRequestLogDelegate)
        continue;  // a delegate is a function pointer, not data
      const bool as_float = in.Byte() & 1;
      int32_t fields[10];
      for (int32_t& field : fields)
        field = as_float ? in.FloatField() : in.Field();
      switch (request) {
        case kVekRequestDelay:
          record.delay = {in.Float(), in.Float()};
          break;
        case kVekRequestAec:
          record.aec = {fields[0], fields[1], fields[2], fields[3], fields[4],
                        fields[5], "", nullptr, fields[6]};
          break;
        case kVekRequestAns:
          record.ans = {fields[0], fields[1], nullptr, "",
                        in.Float(), fields[2]};
          break;
        case kVekRequestAgc:
          record.agc = {fields[0], fields[1], in.Float()};
          break;
        case kVekRequestAiVad:
          record.vad = {fields[0], fields[1], "", ""};
          break;
        case kVekRequestAiChannel:
          record.channel = {fields[0]};
          break;
        case kVekRequestMusicDetect:
          record.music = {fields[0], nullptr, nullptr};
          break;
        case kVekRequestKws:
          record.kws = {fields[0], "", ""};
          break;
        default:
          break;
      }
      VekAudioEnhance_SetConfig(h, request, in.Byte() % 8 ? &record : nullptr);
    } else if (op == 1) {
      const int request = 100 + in.Byte() % 4;
      union {
        VekDelayConfig delay;
        VekAecConfig aec;
        VekAnsConfig ans;
        VekAgcConfig agc;
      } out;
      VekAudioEnhance_GetConfig(h, request, &out);
      VekAudioEnhance_GetConfig(h, kVekRequestStatus, &snapshot);
    } else if (op == 2 || op == 3) {
      int rate, channels, samples;
      Frame(in, pcm, &rate, &channels, &samples);
      if (op == 2) {
        VekAudioEnhance_PushFarend(h, pcm.data(), rate, channels, samples);
      } else {
        VekAudioEnhance_Process(h, pcm.data(), rate, channels, samples);
      }
      CheckGuard(pcm);
    } else if (op == 4) {
      VekAudioEnhance_ResetAecAnsState(h, in.Byte() & 1);
    } else {
      VekAudioEnhance_ResetAgcState(h);
    }
  }
  VekAudioEnhance_Free(h);
  return 0;
}
