// The AI noise filters' interfaces. AinsFilter runs on the core's audio
// (a 20 ms low band at 16 kHz in 320-sample bands, or a whole 32 kHz frame,
// 16-bit PCM in place); AinsFilterDccrn turns a frame's error power
// spectrum into per-bin gains for the post-filter. Both are made by creator
// functions and handed to the library's holders, which own them.
//
//   AinsFilter* f = CreateAinsFilterDf2AsrFriendly(&MyNetFactory);
//   f->SetModelFilePath("ns.bin", "ns.param");   // 0 loaded, -21 not
//   f->SetEnable(1);
//   f->Process32khz(pcm, 640);                   // in place
//   delete f;
//
// Return codes: 0 success, -13 missing network holder or buffers, -21 not
// loaded, -22 inference failed (DCCRN), -1 an operation the filter lacks.
//
// Threads: one filter is used by one thread at a time.
#ifndef SRC_AINS_AINS_FILTER_H_
#define SRC_AINS_AINS_FILTER_H_

#include <stdint.h>

#include "src/common/inference_net.h"

class AinsFilter {
 public:
  virtual ~AinsFilter() = default;
  // Streaming state back to start; enable flag, paths and network stay.
  virtual void Reset() = 0;
  // |length| samples in bands of |band_length|, the first the 0-8 kHz band.
  virtual void lowband_process(int16_t* samples, int32_t length,
                               int32_t band_length) = 0;
  // One 20 ms frame at 32 kHz.
  virtual void Process32khz(int16_t* samples, int32_t length) = 0;
  virtual void SetEnable(int32_t enable) = 0;
  virtual int32_t GetEnable() = 0;
  // (weights, structure); a changed pair loads the network.
  virtual int32_t SetModelFilePath(const char* first_path,
                                   const char* second_path) = 0;
  virtual void SetFarFieldThreshold(float threshold) = 0;
  virtual void SetNoiseLevel(float db) = 0;
  virtual int32_t SetAdaptiveMode(int32_t mode) = 0;
  virtual int32_t GetAdaptiveMode(int32_t* mode) = 0;
  // Frames held back by the filter's delay buffer.
  virtual int32_t GetBufferedFrameCount() = 0;
};

class AinsFilterDccrn {
 public:
  virtual ~AinsFilterDccrn() = default;
  virtual void Reset() = 0;
  // Gains for |count| bins of |power|.
  virtual int32_t Process(const float* power, float* gains, int32_t count) = 0;
  virtual void SetEnable(int32_t enable) = 0;
  virtual int32_t GetEnable() = 0;
  virtual int32_t SetModelFilePath(const char* first_path,
                                   const char* second_path) = 0;
  virtual void SetFarFieldThreshold(float threshold) = 0;
  virtual float GetFarFieldThreshold() = 0;
  virtual void SetWeakSuppress(int32_t on) = 0;
  virtual int32_t GetWeakSuppress() = 0;
  // Levels of the last frame, dBFS.
  virtual float GetNoiseLevel() = 0;
  virtual float GetSpeechLevel() = 0;
};

// Creators; the caller owns the result.
AinsFilterDccrn* CreateAinsFilterDccrn(NetFactory factory);
AinsFilter* CreateAinsFilterDf2AsrFriendly(NetFactory factory);
AinsFilter* CreateAinsFilterDf2Meeting(NetFactory factory);
AinsFilter* CreateAinsFilterPercepnet(NetFactory factory);

typedef AinsFilter* (*AinsFilterCreator)(NetFactory factory);
typedef AinsFilterDccrn* (*AinsFilterDccrnCreator)(NetFactory factory);

#endif  // SRC_AINS_AINS_FILTER_H_
