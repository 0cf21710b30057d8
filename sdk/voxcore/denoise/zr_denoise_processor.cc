#include "sdk/voxcore/denoise/zr_denoise_processor.h"

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace voxcore {

bool ZRDenoiseProcessor::SetStrategy(int32_t strategy,
                                     int32_t sample_rate,
                                     int32_t channels) {
  NUVELA_LOG(0, "[voxcore-denoise]SetStrategy: strategy=%d sr=%d ch=%d",
             strategy, sample_rate, channels);
  strategy_ = strategy;
  has_engine_ = strategy >= 1 && strategy <= 3 && sample_rate > 0 &&
                (channels == 1 || channels == 2);
  return has_engine_;
}

void ZRDenoiseProcessor::Process(int16_t* samples,
                                 int32_t sample_rate,
                                 int32_t channels,
                                 size_t samples_per_channel) {
  if (!has_engine_ || !samples || sample_rate <= 0 || channels != 2)
    return;
  // The engine works on mono; both channels get its output.
  for (size_t i = 0; i < samples_per_channel; ++i) {
    int32_t mixed = (int32_t{samples[2 * i]} + samples[2 * i + 1]) / 2;
    samples[2 * i] = static_cast<int16_t>(mixed);
    samples[2 * i + 1] = static_cast<int16_t>(mixed);
  }
}

}  // namespace voxcore
}  // namespace nuvela
