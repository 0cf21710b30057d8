/*
 * Estimates 24 band gains per 10 ms hop and uses the resulting enhanced signal to decide how much
 * of the raw input to let through. lowband_process queues the raw samples, then runs Hop twice;
 * Hop transforms the input, runs the network, resynthesizes an enhanced hop and hands it to Gate,
 * which replaces it with raw samples. The raw and upper-band delay lines must stay 480 samples
 * behind the input, because the enhanced path lags by just that much. Without a loaded model the
 * gains stay at 1 and the gate still runs. Process32khz wraps the same path in a band split and
 * merge.
 */
#include "src/ains/df2/asr_friendly/ains_filter_df2_asr_friendly.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "src/ains/internal/upper_bands.h"
#include "src/common/audio_ring_buffer.h"
#include "src/common/band_splitter.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"
#include "src/common/vek_math.h"

namespace {

// A delay line holds 480 primed samples plus the 320 of one call, 800 at its peak, so 1600 leaves
// room.
constexpr int kRing = 1600;
constexpr int32_t kErbInput = 0, kSpectrumInput = 1, kStateAInput = 2,
                  kStateBInput = 3;
// The two state outputs are extracted into the mats that serve as state inputs on the next hop.
constexpr int32_t kGainsOutput = 73, kStateAOutput = 41, kStateBOutput = 50;

// Clamps before the cast, which drops the fraction: 40000 becomes 32767 and 12.9 becomes 12.
int16_t Saturate(float v) {
  return static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
}

// Reads one hop; false when fewer samples are there.
bool ReadHop(VekRingBuffer* rb, int16_t* out) {
  return VekRingBuffer_ReadAudioData(rb, out, AinsFilterDf2AsrFriendly::kHop) ==
         static_cast<size_t>(AinsFilterDf2AsrFriendly::kHop);
}

}  // namespace

// The widths must add up to kBins (161). Bins are 50 Hz apart, so the first band is bins 0 and 1
// and the last is bins 137 to 160.
const int AinsFilterDf2AsrFriendly::kBandWidths[kBands] = {
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 5, 6, 7, 8, 10, 10, 13, 15, 17, 19, 24};

AinsFilterDf2AsrFriendly::AinsFilterDf2AsrFriendly(NetFactory factory) {
  holder_.reset(new (std::nothrow) InferenceHolder);
  // Without a net the object can still become usable; LoadNetwork then fails and the gate runs on
  // unity gains.
  if (holder_ && factory)
    holder_->net = factory(holder_.get());
  fft_ = VekFft_Create(kSize, kHop, 1);
  for (VekRingBuffer*& rb : band_delay_)
    rb = VekRingBuffer_Create(kRing, sizeof(int16_t));
  raw_delay_ = VekRingBuffer_Create(kRing, sizeof(int16_t));
  splitter_ = VekBandSplitter_Create(kVekBandStride);
  dc_ = VekDcRemover_Create(16000);
  usable_ = holder_ && fft_ && band_delay_[0] && band_delay_[1] && raw_delay_ &&
            splitter_ && dc_;
  // The vectors stay empty in this case, so public methods that touch them have to test usable_
  // first.
  if (!usable_)
    return;
  ola_.assign(kSize, 0.0f);
  analysis_.assign(kSize, 0.0f);
  gains_.assign(kBins, 1.0f);
  x_re_.assign(kBins, 0.0f);
  x_im_.assign(kBins, 0.0f);
  for (int k = 0; k < 3; ++k) {
    h_re_[k].assign(kBins, 0.0f);
    h_im_[k].assign(kBins, 0.0f);
  }
  erb_state_.assign(kBands, 0.0f);
  unit_state_.assign(kUnitBins, 0.0f);
  erb_features_.assign(kBands, 0.0f);
  unit_features_.assign(2 * kUnitBins, 0.0f);
  band_gains_.assign(kBands, 1.0f);
  bin_band_.assign(kBins, kBands - 1);
  // Turns widths into a lookup by bin: bins 0 and 1 map to band 0, bins 24 to 26 to band 12, bin
  // 27 to band 13.
  for (int b = 0, bin = 0; b < kBands; ++b)
    for (int w = 0; w < kBandWidths[b] && bin < kBins; ++w)
      bin_band_[bin++] = b;
  Reset();
}

AinsFilterDf2AsrFriendly::~AinsFilterDf2AsrFriendly() {
  VekFft_Free(fft_);
  for (VekRingBuffer* rb : band_delay_)
    VekRingBuffer_Free(rb);
  VekRingBuffer_Free(raw_delay_);
  VekBandSplitter_Free(splitter_);
  VekDcRemover_Free(dc_);
}

// Restores the starting signal state but keeps the loaded model, its paths and the enable flag.
void AinsFilterDf2AsrFriendly::Reset() {
  if (!usable_)
    return;
  for (VekRingBuffer* rb : band_delay_)
    ains_internal::PrimeDelay(rb, kDelay);
  ains_internal::PrimeDelay(raw_delay_, kDelay);
  // The starting levels fall evenly from -60 dB in band 0 to -90 dB in band 23.
  for (int b = 0; b < kBands; ++b)
    erb_state_[b] = -60.0f - b * 1.3043479f;
  // Starts at 0.001 in bin 0 and falls evenly to 0.0001 in bin 63.
  for (int i = 0; i < kUnitBins; ++i)
    unit_state_[i] = 0.001f - i * (0.0009f / (kUnitBins - 1));
  VekDcRemover_Reset(dc_);
  std::fill(gains_.begin(), gains_.end(), 1.0f);
  std::fill(x_re_.begin(), x_re_.end(), 0.0f);
  std::fill(x_im_.begin(), x_im_.end(), 0.0f);
  for (int k = 0; k < 3; ++k) {
    std::fill(h_re_[k].begin(), h_re_[k].end(), 0.0f);
    std::fill(h_im_[k].begin(), h_im_[k].end(), 0.0f);
  }
  std::fill(analysis_.begin(), analysis_.end(), 0.0f);
  std::fill(ola_.begin(), ola_.end(), 0.0f);
  count_ = 0;
  level_sum_ = weight_sum_ = mean_level_ = 0.0f;
  hang_ = 0;
  ResetNetwork();
}

int32_t AinsFilterDf2AsrFriendly::SetModelFilePath(const char* first_path,
                                                   const char* second_path) {
  if (!usable_)
    return -13;
  if (paths_.Differ(first_path, second_path)) {
    // The arguments swap here: the caller gives weights first and structure second, LoadNetwork
    // takes structure first.
    loaded_ = LoadNetwork(second_path, first_path);
    if (loaded_) {
      VEK_LOG(kVekLogDiagnostic, "ains df2 load model successful");
    } else {
      VEK_LOG(kVekLogModelLoadFailed, "ains df2 load model failed");
    }
    // Stored after a failure too, so repeating a bad pair returns -21 again without another load
    // attempt.
    paths_.Store(first_path, second_path);
  }
  return loaded_ ? 0 : -21;
}

bool AinsFilterDf2AsrFriendly::LoadNetwork(const char* structure,
                                           const char* weights) {
  holder_->NewFrame();
  holder_->ClearMats();
  // ClearMats drops the mats these pointers refer to, so they are nulled before anything below can
  // fail.
  erb_history_ = spectrum_history_ = state_a_ = state_b_ = output_ = nullptr;
  if (!holder_->net ||
      holder_->net->LoadModel(structure ? structure : "", weights ? weights : "") != 0)
    return false;
  // The histories hold three hops each: 3 x 24 band features and 3 x 128 values for the real and
  // imaginary parts of 64 bins.
  erb_history_ = holder_->AddMat(kBands, 3);
  spectrum_history_ = holder_->AddMat(2 * kUnitBins, 3);
  state_a_ = holder_->AddMat(64, 1);
  state_b_ = holder_->AddMat(64, 1);
  output_ = holder_->AddMat(0);
  return erb_history_ && spectrum_history_ && state_a_ && state_b_ && output_;
}

void AinsFilterDf2AsrFriendly::ResetNetwork() {
  if (holder_)
    holder_->ZeroMats();
}

bool AinsFilterDf2AsrFriendly::RunNetwork(const float* erb, const float* unit,
                                          float* gains) {
  holder_->NewFrame();
  InferenceExtractor* ex = holder_->NewExtractor();
  if (!ex || erb_history_->Size() < 3 * kBands ||
      spectrum_history_->Size() < 6 * kUnitBins)
    return false;
  // Rows run from oldest to newest. Rows 1 and 2 move down over row 0 and the new features land in
  // row 2, at float 48 for the bands and 256 for the spectrum.
  float* e = erb_history_->Data();
  memmove(e, e + kBands, 2 * kBands * sizeof(float));
  memcpy(e + 2 * kBands, erb, kBands * sizeof(float));
  float* s = spectrum_history_->Data();
  memmove(s, s + 2 * kUnitBins, 4 * kUnitBins * sizeof(float));
  memcpy(s + 4 * kUnitBins, unit, 2 * kUnitBins * sizeof(float));
  // The chain stops at the first failure. The gains are copied before the states are extracted, so
  // a late failure returns false with gains already filled in, and the caller must then ignore
  // them.
  return ex->Input(kErbInput, erb_history_) == 0 &&
         ex->Input(kSpectrumInput, spectrum_history_) == 0 &&
         ex->Input(kStateAInput, state_a_) == 0 &&
         ex->Input(kStateBInput, state_b_) == 0 &&
         ex->Extract(kGainsOutput, output_) == 0 &&
         InferenceHolder::Copy(output_, kBands, gains) &&
         ex->Extract(kStateAOutput, state_a_) == 0 &&
         ex->Extract(kStateBOutput, state_b_) == 0;
}

void AinsFilterDf2AsrFriendly::lowband_process(int16_t* samples, int32_t length,
                                               int32_t band_length) {
  if (!enable_ || !usable_ || !samples || band_length != kVekBandStride ||
      length < band_length)
    return;
  const int bands = length / band_length;
  // Has to precede the loop, since Hop overwrites samples in place and Gate needs the untouched
  // input.
  VekRingBuffer_WriteAudioData(raw_delay_, samples, band_length);
  for (int h = 0; h < 2; ++h) {
    Hop(samples + h * kHop);
    // Comes after Hop because it uses the gains that Hop has just set for this hop.
    ains_internal::DelayUpperBands(band_delay_, samples, bands, h, gains_.data());
  }
}

void AinsFilterDf2AsrFriendly::Hop(int16_t* hop) {
  // Frames overlap by half: the previous hop moves to the front and the new one fills the back.
  memmove(analysis_.data(), analysis_.data() + kHop, kHop * sizeof(float));
  for (int i = 0; i < kHop; ++i)
    analysis_[kHop + i] = hop[i] * (1.0f / 32768.0f);
  VekFft_ForwardSplit(fft_, analysis_.data(), x_re_.data(), x_im_.data(), kSize);
  // The swaps rotate the three spectra so that slot 0 is the one from two hops ago and slot 2 can
  // be overwritten. A frame starts one hop before its newest samples, so output from slot 0 is
  // three hops, or 480 samples, behind the input.
  std::swap(h_re_[0], h_re_[1]);
  std::swap(h_im_[0], h_im_[1]);
  std::swap(h_re_[1], h_re_[2]);
  std::swap(h_im_[1], h_im_[2]);
  h_re_[2] = x_re_;
  h_im_[2] = x_im_;

  // Unity is the fallback when no model is loaded or the network fails.
  std::fill(gains_.begin(), gains_.end(), 1.0f);
  if (loaded_) {
    const float kScale = 17.888544f;
    float energy[kBands] = {};
    for (int i = 0; i < kBins; ++i) {
      const float re = x_re_[i] * kScale, im = x_im_[i] * kScale;
      energy[bin_band_[i]] += re * re + im * im;
    }
    float mean = 0.0f;
    float db[kBands];
    for (int b = 0; b < kBands; ++b) {
      // The small constant holds silence at -100 dB instead of minus infinity.
      db[b] = 10.0f * log10f(energy[b] / kBandWidths[b] + 1e-10f);
      erb_state_[b] = 0.99f * erb_state_[b] + 0.01f * db[b];
      mean += erb_state_[b];
    }
    mean /= kBands;
    // Band levels are taken relative to one mean over the smoothed levels of the 24 bands; 20 dB
    // above it gives 0.5. In the first silent hop after Reset the mean is -75.25 dB, so the
    // features are about -0.62.
    for (int b = 0; b < kBands; ++b)
      erb_features_[b] = (db[b] - mean) * 0.025f;
    for (int i = 0; i < kUnitBins; ++i) {
      const float re = x_re_[i] * kScale, im = x_im_[i] * kScale;
      // Divides by the root of a slowly smoothed magnitude, not by the magnitude itself; the small
      // constant keeps the divisor above zero.
      unit_state_[i] = 0.996f * unit_state_[i] + 0.004f * sqrtf(re * re + im * im);
      const float norm = sqrtf(unit_state_[i] + 1e-10f);
      unit_features_[2 * i] = re / norm;
      unit_features_[2 * i + 1] = im / norm;
    }
    if (RunNetwork(erb_features_.data(), unit_features_.data(), band_gains_.data())) {
      for (int i = 0; i < kBins; ++i)
        gains_[i] = band_gains_[bin_band_[i]];
    } else {
      VEK_LOG_INFERENCE_FAILED("ains model asr friendly inference error");
    }
  }

  float out_re[kBins], out_im[kBins], frame[kSize];
  // Gains from the newest features act on the spectrum from two hops ago, which gives the network
  // its look-ahead.
  for (int i = 0; i < kBins; ++i) {
    out_re[i] = h_re_[0][i] * gains_[i];
    out_im[i] = h_im_[0][i] * gains_[i];
  }
  VekFft_InverseSplit(fft_, out_re, out_im, frame, kSize);
  for (int i = 0; i < kSize; ++i)
    ola_[i] += frame[i];
  float enhanced[kHop];
  for (int i = 0; i < kHop; ++i)
    enhanced[i] = ola_[i] * 32768.0f;
  // The first half is complete and leaves; the second half waits for the next frame. Its old place
  // must be zeroed or it would be added twice.
  memmove(ola_.data(), ola_.data() + kHop, kHop * sizeof(float));
  std::fill(ola_.begin() + kHop, ola_.end(), 0.0f);
  VekDcRemover_Process(dc_, enhanced, kHop, enhanced);
  for (int i = 0; i < kHop; ++i)
    hop[i] = Saturate(enhanced[i]);
  Gate(hop);
}

// Takes the enhanced hop and leaves raw samples in its place, passed unchanged around speech and
// scaled down in pauses. If the delay line runs short, the enhanced hop stays.
void AinsFilterDf2AsrFriendly::Gate(int16_t* hop) {
  int16_t raw[kHop];
  if (!ReadHop(raw_delay_, raw)) {
    VEK_LOG(kVekLogDiagnostic, "read post process history buffer failed");
    return;
  }
  double sum = 0.0;
  for (int i = 0; i < kHop; ++i)
    sum += static_cast<double>(hop[i]) * hop[i];
  const float e = static_cast<float>(sqrt(sum / kHop)) / 32768.0f;
  // Only hops above -50 dBFS, an RMS of roughly 104 in 16-bit units, shape the mean level. The
  // test for zero keeps the logarithm finite.
  if (e > 0.0f && 20.0f * log10f(e) > -50.0f) {
    const int32_t n_old = count_++;
    // Dividing by the summed weights makes the mean right from the first hop: levels 0.1 then 0.2
    // give 0.2995 / 1.995, about 0.15. From the 200th counted hop on, the slower factor applies,
    // and the cap below keeps the counter at 200.
    const float a = n_old < 199 ? 0.995f : 0.9995f;
    level_sum_ = a * level_sum_ + e;
    weight_sum_ = a * weight_sum_ + 1.0f;
    mean_level_ = level_sum_ / weight_sum_;
    if (count_ == 201)
      count_ = 200;
  }
  // Speech means at most 20 dB below the mean level. Requiring one counted hop stops a mean of
  // zero from letting everything through.
  if (count_ >= 1 && e >= 0.1f * mean_level_) {
    hang_ = 20;
    memcpy(hop, raw, sizeof(raw));
    return;
  }
  // Keeps passing raw audio for 20 hops (200 ms) after the last speech hop, so word endings are
  // not cut.
  if (hang_ > 0) {
    --hang_;
    memcpy(hop, raw, sizeof(raw));
    return;
  }
  hang_ = 0;
  double raw_sum = 0.0;
  for (int i = 0; i < kHop; ++i)
    raw_sum += static_cast<double>(raw[i]) * raw[i];
  const float r = static_cast<float>(sqrt(raw_sum / kHop)) / 32768.0f + 1e-10f;
  // Raw RMS 0.01 with enhanced RMS 0.001 gives a gain of 0.1. The cap at 1 means the cast below
  // cannot overflow.
  const float g = std::min(e / r, 1.0f);
  for (int i = 0; i < kHop; ++i)
    hop[i] = static_cast<int16_t>(raw[i] * g);
}

void AinsFilterDf2AsrFriendly::Process32khz(int16_t* samples, int32_t length) {
  // Checked before the split, so a disabled filter or a wrong length leaves the samples untouched.
  if (!enable_ || !usable_ || !samples || length != 2 * kVekBandStride)
    return;
  int16_t bands[2 * kVekBandStride];
  VekBandSplitter_Split(splitter_, samples, length, bands);
  lowband_process(bands, length, kVekBandStride);
  VekBandSplitter_Merge(splitter_, bands, length, samples);
}

AinsFilter* CreateAinsFilterDf2AsrFriendly(NetFactory factory) {
  // Null only when this allocation fails. If an inner resource is missing, the caller gets an
  // object that leaves audio alone and answers SetModelFilePath with -13.
  return new (std::nothrow) AinsFilterDf2AsrFriendly(factory);
}
