// What the six AI echo filters share: enable and loaded flags, the network
// holder, the stored model paths and the load-once-per-path rule.
#ifndef SRC_AIEC_INTERNAL_AIEC_FILTER_COMMON_H_
#define SRC_AIEC_INTERNAL_AIEC_FILTER_COMMON_H_

#include <stdint.h>

#include <memory>

#include "src/aiec/aiec_filter.h"
#include "src/common/inference_holder.h"

namespace aiec_internal {

// Longest stored path; one byte more holds the terminator.
constexpr int kMaxPathLength = 2047;

// F = (|X|^2 * 2^-12 + 1e-12)^0.3 for |count| bins into |out|.
void CompressedFeature(const VekComplexBuffer& x, int count, float* out);

// (scaled + 1e-12)^0.3 taken in double and stored as float, bit for bit
// what libm's pow gives, at a fraction of its cost.
float CompressedValue(float scaled);

// K = (|S| + 1e-10) / ((|E| + 1e-10) + 1e-10) in double, in [1e-10, 1];
// then K^((K - 1)^2), in [1e-10, 1].
double SharpenedRatio(double s_magnitude, double e_magnitude, double* ratio);

// sqrt(min(m2, e2) / (e2 + 1e-10)).
float LimitedGain(double m2, double e2);

class AiecFilterCommon : public AiecFilter {
 public:
  AiecFilterCommon(const AiecFilterCommon&) = delete;
  AiecFilterCommon& operator=(const AiecFilterCommon&) = delete;
  ~AiecFilterCommon() override;

  int32_t SetEnable(int32_t enable) override;
  int32_t GetEnable() override;
  int32_t SetModelFilePath(const char* model_path,
                           const char* proto_path) override;
  void SetVariantFlag(int32_t) override {}

 protected:
  AiecFilterCommon(NetFactory factory,
                   int frame_size,
                   int bins,
                   const char* log_name);
  // Makes the variant's mats after a successful load; false when one could
  // not be made.
  virtual bool MakeMats() = 0;
  // Logs the inference failure and answers -22.
  int32_t InferenceFailed();
  bool ready() const { return holder_ && paths_ok_; }

  const int frame_size_;
  const int bins_;
  int32_t enable_ = 0;
  bool loaded_ = false;
  std::unique_ptr<InferenceHolder> holder_;

 private:
  const char* const log_name_;
  std::unique_ptr<char[]> model_path_;
  std::unique_ptr<char[]> proto_path_;
  bool paths_ok_ = false;
};

}  // namespace aiec_internal

#endif  // SRC_AIEC_INTERNAL_AIEC_FILTER_COMMON_H_
