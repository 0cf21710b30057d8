#include "src/aiec/internal/aiec_filter_common.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "src/common/vek_log.h"

namespace aiec_internal {

void CompressedFeature(const VekComplexBuffer& x, int count, float* out) {
  for (int i = 0; i < count; ++i) {
    const float power = x.re[i] * x.re[i] + x.im[i] * x.im[i];
    const float scaled = power * 0.000244140625f;
    out[i] = static_cast<float>(pow(static_cast<double>(scaled) + 1e-12, 0.3));
  }
}

double SharpenedRatio(double s_magnitude, double e_magnitude, double* ratio) {
  double k = (s_magnitude + 1e-10) / ((e_magnitude + 1e-10) + 1e-10);
  k = std::min(std::max(k, 1e-10), 1.0);
  if (ratio)
    *ratio = k;
  const double d = pow(k, (k - 1.0) * (k - 1.0));
  return std::min(std::max(d, 1e-10), 1.0);
}

float LimitedGain(double m2, double e2) {
  return static_cast<float>(sqrt(std::min(m2, e2) / (e2 + 1e-10)));
}

namespace {

bool SamePath(const char* stored, const char* given) {
  // Paths are stored cut to kMaxPathLength, so only that much is compared.
  return strncmp(stored, given ? given : "", kMaxPathLength) == 0;
}

void StorePath(char* buffer, const char* given) {
  const char* text = given ? given : "";
  const size_t n = std::min(strlen(text), static_cast<size_t>(kMaxPathLength));
  memcpy(buffer, text, n);
  buffer[n] = '\0';
}

}  // namespace

AiecFilterCommon::AiecFilterCommon(NetFactory factory,
                                   int frame_size,
                                   int bins,
                                   const char* log_name)
    : frame_size_(frame_size), bins_(bins), log_name_(log_name) {
  holder_.reset(new (std::nothrow) InferenceHolder);
  if (!holder_)
    return;
  if (factory)
    holder_->net = factory(holder_.get());
  model_path_.reset(new (std::nothrow) char[kMaxPathLength + 1]());
  proto_path_.reset(new (std::nothrow) char[kMaxPathLength + 1]());
  paths_ok_ = model_path_ && proto_path_;
}

AiecFilterCommon::~AiecFilterCommon() = default;

int32_t AiecFilterCommon::SetEnable(int32_t enable) {
  enable_ = enable;
  return 0;
}

int32_t AiecFilterCommon::GetEnable() {
  return enable_;
}

int32_t AiecFilterCommon::SetModelFilePath(const char* model_path,
                                           const char* proto_path) {
  if (!holder_ || !paths_ok_)
    return -13;
  if (!SamePath(model_path_.get(), model_path) ||
      !SamePath(proto_path_.get(), proto_path)) {
    holder_->NewFrame();
    holder_->ClearMats();
    bool ok = holder_->net &&
              holder_->net->LoadModel(proto_path ? proto_path : "",
                                      model_path ? model_path : "") == 0;
    ok = ok && MakeMats();
    if (!ok)
      holder_->ClearMats();
    loaded_ = ok;
    Reset();
    if (ok) {
      VEK_LOG(kVekLogDiagnostic, "Load AIEC %s Model Successful", log_name_);
    } else {
      VEK_LOG(kVekLogModelLoadFailed, "Load AIEC %s Model Failed", log_name_);
    }
    StorePath(model_path_.get(), model_path);
    StorePath(proto_path_.get(), proto_path);
  }
  return loaded_ ? 0 : -21;
}

int32_t AiecFilterCommon::InferenceFailed() {
  VEK_LOG(kVekLogInferenceFailed, "aiec model inference error");
  return -22;
}

}  // namespace aiec_internal
