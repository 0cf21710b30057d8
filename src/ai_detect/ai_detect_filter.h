// The interfaces of the AI detectors a host may hand the library: voice
// activity, music and keywords. All three have one shape: a frame of
// interleaved 16-bit PCM in, one float out (the voice probability, 1 for
// music, 1 for a keyword in this frame). No such filter ships with the
// library; the holders stay empty unless the host supplies objects.
#ifndef SRC_AI_DETECT_AI_DETECT_FILTER_H_
#define SRC_AI_DETECT_AI_DETECT_FILTER_H_

#include <stdint.h>

#include "src/common/inference_net.h"

class AiDetectFilter {
 public:
  virtual ~AiDetectFilter() = default;
  virtual void Reset() = 0;
  virtual void Process(const int16_t* samples,
                       int32_t rate,
                       int32_t channels,
                       int32_t samples_per_channel,
                       float* result) = 0;
  virtual void SetEnable(int32_t enable) = 0;
  virtual int32_t GetEnable() = 0;
  virtual int32_t SetModelFilePath(const char* model_path,
                                   const char* proto_path) = 0;
};

class AivadFilter : public AiDetectFilter {};
class MusicDetectFilter : public AiDetectFilter {};
class KwsFilter : public AiDetectFilter {};

typedef AivadFilter* (*AivadFilterCreator)(NetFactory factory);
typedef MusicDetectFilter* (*MusicDetectFilterCreator)(NetFactory factory);
typedef KwsFilter* (*KwsFilterCreator)(NetFactory factory, int32_t value);

#endif  // SRC_AI_DETECT_AI_DETECT_FILTER_H_
