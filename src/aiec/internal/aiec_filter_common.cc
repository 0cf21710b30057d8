#include "src/aiec/internal/aiec_filter_common.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "src/common/vek_log.h"

namespace aiec_internal {

namespace {

// x^0.3 for x = m 2^e, m in [1, 2): with 3e = 10q + j (0 <= j < 10) it is
// 2^q 2^(j/10) c^0.3 (m/c)^0.3, c the centre of m's 1/128 of an octave, so
// m/c - 1 stays within 1/257 and a short binomial series finishes it. The
// constants come from libm once.
constexpr int kCentreBits = 7;
constexpr int kCentres = 1 << kCentreBits;

struct PowerTables {
  double centre_power[kCentres];    // c^0.3
  double centre_inverse[kCentres];  // 1/c
  double tenth_octave[10];          // 2^(j/10)
  PowerTables() {
    for (int i = 0; i < kCentres; ++i) {
      const double c = 1.0 + (i + 0.5) / kCentres;
      centre_power[i] = pow(c, 0.3);
      centre_inverse[i] = 1.0 / c;
    }
    for (int j = 0; j < 10; ++j)
      tenth_octave[j] = pow(2.0, j / 10.0);
  }
};

const PowerTables& Tables() {
  static const PowerTables tables;
  return tables;
}

uint64_t Bits(double x) {
  uint64_t b;
  memcpy(&b, &x, sizeof(b));
  return b;
}

double FromBits(uint64_t b) {
  double x;
  memcpy(&x, &b, sizeof(x));
  return x;
}

// A double is rounded to float by its 29 lowest mantissa bits; within this
// many units of their half-way value the approximation (a few units off)
// and libm (half a unit) might round differently, so libm decides.
constexpr uint64_t kHalfway = uint64_t{1} << 28;
constexpr uint64_t kLowBits = (uint64_t{1} << 29) - 1;
constexpr uint64_t kUndecided = 256;

float Compress(const PowerTables& t, float scaled) {
  const double x = static_cast<double>(scaled) + 1e-12;
  const uint64_t b = Bits(x);
  const int biased = static_cast<int>(b >> 52);  // with the sign bit
  // From 1e-12 up every finite x is normal; infinity, NaN and what a
  // negative input leaves go to libm.
  if (biased == 0 || biased >= 0x7ff)
    return static_cast<float>(pow(x, 0.3));
  const int e3 = 3 * (biased - 1023);
  const int q = e3 >= 0 ? e3 / 10 : -((-e3 + 9) / 10);
  const int j = e3 - 10 * q;
  const int centre =
      static_cast<int>((b >> (52 - kCentreBits)) & (kCentres - 1));
  const double m =
      FromBits((b & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52));
  const double r = m * t.centre_inverse[centre] - 1.0;
  // (1 + r)^0.3, |r| <= 1/257: the terms after r^6 are below 2^-60.
  const double series =
      1.0 +
      r * (0.3 +
           r * (-0.105 +
                r * (0.0595 +
                     r * (-0.0401625 + r * (0.02972025 + r * -0.0232808625)))));
  const double y = t.centre_power[centre] * t.tenth_octave[j] * series *
                   FromBits(static_cast<uint64_t>(q + 1023) << 52);
  const uint64_t low = Bits(y) & kLowBits;
  const uint64_t distance = low > kHalfway ? low - kHalfway : kHalfway - low;
  if (distance <= kUndecided)
    return static_cast<float>(pow(x, 0.3));
  return static_cast<float>(y);
}

}  // namespace

float CompressedValue(float scaled) {
  return Compress(Tables(), scaled);
}

void CompressedFeature(const VekComplexBuffer& x, int count, float* out) {
  const PowerTables& t = Tables();
  for (int i = 0; i < count; ++i) {
    const float power = x.re[i] * x.re[i] + x.im[i] * x.im[i];
    const float scaled = power * 0.000244140625f;
    out[i] = Compress(t, scaled);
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
  VEK_LOG_INFERENCE_FAILED("aiec model inference error");
  return -22;
}

}  // namespace aiec_internal
