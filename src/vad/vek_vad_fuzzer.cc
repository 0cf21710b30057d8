// Feeds arbitrary chunks to one detector: the first bytes choose the rate,
// the channel count, the chunk length (up to 1920 samples per channel) and
// an occasional reset; the rest are the samples. Checks that every result
// is -1 or a probability and that nothing reads or writes out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "src/vad/vek_vad.h"

namespace {

constexpr int kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  VekVad* vad = VekVad_Create(data[0] % 4);
  if (!vad)
    abort();
  size_t at = 1;
  while (at + 4 <= size) {
    const int rate = kRates[data[at] % 8];
    const int channels = 1 + (data[at + 1] & 1);
    const bool reset = (data[at + 1] & 0x80) != 0;
    const int frames = 1 + ((data[at + 2] | data[at + 3] << 8) % 1920);
    at += 4;
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
    // Samples from the input, repeated when it runs short.
    for (size_t i = 0; i < pcm.size(); ++i) {
      const size_t k = size > at + 1 ? at + (2 * i) % (size - at - 1) : 0;
      pcm[i] = static_cast<int16_t>(data[k] | data[k + 1 < size ? k + 1 : k] << 8);
    }
    at += 2 * pcm.size();
    if (reset)
      VekVad_Reset(vad);
    const float p = VekVad_Process(vad, pcm.data(), rate, channels, frames);
    if (!(p == -1.0f || (p >= 0.0f && p <= 1.0f)))
      abort();
  }
  VekVad_Free(vad);
  return 0;
}
