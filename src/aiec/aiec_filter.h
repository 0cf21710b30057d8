// AiecFilter: the AI echo filter that the post-filter runs on each frame's
// spectra to suppress the echo left by the linear echo filter. Six variants,
// each tied to one family of network models, are made by creator functions
// and handed to the library's holders, which own them from then on.
//
//   AiecFilter* f = CreateAiecFilter95mAmdf(&MyNetFactory);
//   f->SetModelFilePath("aiec.bin", "aiec.param");   // 0 loaded, -21 not
//   f->SetEnable(1);
//   float gains[257], echo;
//   f->Process(d, x, e, y, 257, gains, &echo);        // 0, -13, -21 or -22
//   delete f;
//
// Spectra are split complex, one value per bin in the FFT wrapper's scale:
// d the microphone, x the far end, e the linear filter's error, y its echo
// estimate. A gain is the factor by which e would be scaled at its bin (at
// most 1 except for the 140m variant with its flag 0). Whatever happens, the
// gains are written (unity when the filter cannot run), so the frame always
// goes on.
//
// Return codes: 0 success, -13 missing network holder or buffers, -21
// network not loaded, -22 inference failed (logged at level 12 as "aiec model
// inference error").
//
// Threads: one filter is used by one thread at a time; SetModelFilePath must
// not overlap Process.
#ifndef SRC_AIEC_AIEC_FILTER_H_
#define SRC_AIEC_AIEC_FILTER_H_

#include <stdint.h>

#include "src/common/inference_net.h"
#include "src/common/vek_fft.h"

class AiecFilter {
 public:
  virtual ~AiecFilter() = default;
  // Streaming state back to zero; the network and the paths stay.
  virtual void Reset() = 0;
  // Gains for bins 0 to |bins| - 1 and the echo value of this frame.
  virtual int32_t Process(const VekComplexBuffer& d, const VekComplexBuffer& x,
                          const VekComplexBuffer& e, const VekComplexBuffer& y,
                          int32_t bins, float* gains, float* echo) = 0;
  virtual int32_t SetEnable(int32_t enable) = 0;
  virtual int32_t GetEnable() = 0;
  // Loads the network when either path changed; 0 when loaded, -21 when not,
  // -13 without a network holder.
  virtual int32_t SetModelFilePath(const char* model_path,
                                   const char* proto_path) = 0;
  // Stored by the 140m and 95m MDF variants; ignored by the others.
  virtual void SetVariantFlag(int32_t flag) = 0;
};

// Creators; the caller owns the result.
AiecFilter* CreateAiecFilter105mMdf(NetFactory factory);
AiecFilter* CreateAiecFilter95mAmdf(NetFactory factory);
AiecFilter* CreateAiecFilter95mMdf(NetFactory factory);
AiecFilter* CreateAiecFilter80mMdf(NetFactory factory);
AiecFilter* CreateAiecFilter80mSmdf(NetFactory factory);
AiecFilter* CreateAiecFilter140mMdf(NetFactory factory);

typedef AiecFilter* (*AiecFilterCreator)(NetFactory factory);

#endif  // SRC_AIEC_AIEC_FILTER_H_
