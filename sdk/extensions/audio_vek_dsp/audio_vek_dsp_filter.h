// AudioVekDspFilter: the process-wide filter that plugs the audio-processing
// library into the audio I/O service's capture path. This is the least
// stand-in: Initialize only counts that it ran once; nothing is registered
// with the audio I/O service, so captured audio passes unprocessed.
//
//   AudioVekDspFilter::GetInstance()->Initialize();   // later calls: nothing
//
// Threading: any thread.
#ifndef SDK_EXTENSIONS_AUDIO_VEK_DSP_AUDIO_VEK_DSP_FILTER_H_
#define SDK_EXTENSIONS_AUDIO_VEK_DSP_AUDIO_VEK_DSP_FILTER_H_

#include <atomic>

namespace nuvela {

class AudioVekDspFilter {
 public:
  // Made on first use, never destroyed.
  static AudioVekDspFilter* GetInstance();

  AudioVekDspFilter(const AudioVekDspFilter&) = delete;
  AudioVekDspFilter& operator=(const AudioVekDspFilter&) = delete;

  void Initialize();
  bool initialized() const { return initialized_.load(); }

 private:
  AudioVekDspFilter() = default;

  std::atomic<bool> initialized_{false};
};

}  // namespace nuvela

#endif  // SDK_EXTENSIONS_AUDIO_VEK_DSP_AUDIO_VEK_DSP_FILTER_H_
