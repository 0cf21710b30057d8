// AudioStreamFormat: the format of a raw buffer or a track.
//
//   nuvela::AudioStreamFormat format{48000, 2};   // codec 99: 16-bit PCM
#ifndef AUDIO_ENGINE2_IO_SERVICE_AUDIO_STREAM_FORMAT_H_
#define AUDIO_ENGINE2_IO_SERVICE_AUDIO_STREAM_FORMAT_H_

#include <stdint.h>

#include "audio/common/audio_frame.h"

namespace nuvela {

struct AudioStreamFormat {
  int32_t sample_rate = 0;  // Hz
  int32_t channels = 0;
  int32_t codec = kAudioCodecPcm;

  // Positive rate and channels, PCM.
  bool IsValidPcm() const {
    return sample_rate > 0 && channels > 0 && codec == kAudioCodecPcm;
  }
};

inline bool operator==(const AudioStreamFormat& a, const AudioStreamFormat& b) {
  return a.sample_rate == b.sample_rate && a.channels == b.channels &&
         a.codec == b.codec;
}
inline bool operator!=(const AudioStreamFormat& a, const AudioStreamFormat& b) {
  return !(a == b);
}

}  // namespace nuvela

#endif  // AUDIO_ENGINE2_IO_SERVICE_AUDIO_STREAM_FORMAT_H_
