/*
 * Turns each 640-sample hop into a 1280-point spectrum, asks a network for band gains and filter
 * taps, and rebuilds the hop by overlap-add. Process32khz drives the work: it derives two
 * normalised feature sets, Run feeds them to the network with the recurrent state, and Adaptive
 * may then put the raw spectrum back. The spectra in r_ and d_ form a short history, so a filtered
 * result belongs to the frame two calls back, and overlap-add delays it by one more hop. Until a
 * model is loaded, frames that reach the transform go through with their spectrum unchanged.
 */
#include "src/ains/df2/meeting/ains_filter_df2_meeting.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "src/common/audio_ring_buffer.h"
#include "src/common/vek_fft.h"
#include "src/common/vek_log.h"

namespace {

constexpr int32_t kGainsOutput = 79, kCoefOutput = 99, kCacheOutput = 92;
// The order matters: output i is written into states_[i], which Run feeds back as input 2 + i on
// the next frame.
constexpr int32_t kStateOutputs[3] = {45, 56, 85};
constexpr int kCoefs = 6 * AinsFilterDf2Meeting::kDeepBins;  // 3 taps, re + im

// Clamps before the cast, because converting an out-of-range float to int16_t is undefined. The
// cast then truncates toward zero, so 99.9 becomes 99.
int16_t Saturate(float v) {
  return static_cast<int16_t>(std::min(32767.0f, std::max(-32768.0f, v)));
}

}  // namespace

// Bins per band, from low to high. The widths sum to 641, which is kBins, so each bin falls in
// exactly one band; keep that sum when changing them.
const int AinsFilterDf2Meeting::kBandWidths[kBands] = {
    2, 2, 2, 2, 2, 2, 2, 3, 4, 5, 4, 6, 7, 7, 8, 10,
    11, 12, 15, 16, 19, 21, 25, 28, 31, 37, 41, 48, 54, 62, 71, 82};

AinsFilterDf2Meeting::AinsFilterDf2Meeting(NetFactory factory) {
  holder_.reset(new (std::nothrow) InferenceHolder);
  if (holder_ && factory)
    holder_->net = factory(holder_.get());
  fft_ = VekFft_Create(kSize, kHop, 1);
  // A null network does not count here: the object stays usable and passes audio, but Load fails.
  // When this is false the vectors stay empty, so the methods that touch them return early.
  usable_ = holder_ && fft_;
  if (!usable_)
    return;
  analysis_.assign(kSize, 0.0f);
  ola_.assign(kSize, 0.0f);
  for (int k = 0; k < 3; ++k) {
    r_[k].assign(kBins, 0.0f);
    d_[k].assign(kBins, 0.0f);
  }
  erb_state_.assign(kBands, 0.0f);
  unit_state_.assign(kDeepBins, 0.0f);
  cache_store_.assign(kCache, 0.0f);
  prev_coefs_.assign(kCoefs, 0.0f);
  gains_.assign(kBins, 1.0f);
  bin_band_.assign(kBins, kBands - 1);
  for (int b = 0, bin = 0; b < kBands; ++b)
    for (int w = 0; w < kBandWidths[b] && bin < kBins; ++w)
      bin_band_[bin++] = b;
  Reset();
}

AinsFilterDf2Meeting::~AinsFilterDf2Meeting() {
  VekFft_Free(fft_);
  VekRingBuffer_Free(delay_);
}

void AinsFilterDf2Meeting::ClearSnr() {
  snr_ = -90.3f;
  low_snr_ = false;
  low_count_ = high_count_ = 0;
}

void AinsFilterDf2Meeting::Reset() {
  if (!usable_)
    return;
  holder_->ZeroMats();
  // The starting levels run linearly from -60 for band 0 to about -90 for band 31; the loop below
  // likewise goes from 0.001 down to about 0.0001 at bin 199.
  for (int b = 0; b < kBands; ++b)
    erb_state_[b] = -60.0f - b * 0.9677419f;
  for (int i = 0; i < kDeepBins; ++i)
    unit_state_[i] = 0.001f - i * 4.5226134e-6f;
  std::fill(gains_.begin(), gains_.end(), 1.0f);
  for (int k = 0; k < 3; ++k) {
    std::fill(r_[k].begin(), r_[k].end(), 0.0f);
    std::fill(d_[k].begin(), d_[k].end(), 0.0f);
  }
  std::fill(analysis_.begin(), analysis_.end(), 0.0f);
  std::fill(ola_.begin(), ola_.end(), 0.0f);
  // Zeroing the mats is not enough for the cache, since Run overwrites that mat from cache_store_
  // before each inference.
  std::fill(cache_store_.begin(), cache_store_.end(), 0.0f);
  std::fill(prev_coefs_.begin(), prev_coefs_.end(), 0.0f);
  speech_ = true;
  speech_count_ = non_speech_count_ = 0;
  activated_ = false;
  activation_count_ = 0;
  ClearSnr();
  recent_.clear();
  speech_queue_.clear();
  noise_queue_.clear();
  frame_id_ = 0;
  if (delay_)
    VekRingBuffer_Clear(delay_);
}

int32_t AinsFilterDf2Meeting::SetModelFilePath(const char* first_path,
                                               const char* second_path) {
  if (!usable_)
    return -13;
  if (paths_.Differ(first_path, second_path)) {
    // The arguments swap places: the caller gives the weights first, while Load and LoadModel take
    // the structure first.
    loaded_ = Load(second_path, first_path);
    if (loaded_) {
      VEK_LOG(kVekLogDiagnostic, "ains MeetingNS load model successful");
    } else {
      VEK_LOG(kVekLogModelLoadFailed, "ains MeetingNS load model failed");
    }
    // Stored after a failure too, so repeating the same pair returns -21 at once without another
    // load attempt.
    paths_.Store(first_path, second_path);
  }
  return loaded_ ? 0 : -21;
}

// Drops the old mats first, then creates the new ones. Each step runs only if the one before it
// succeeded, so true means that every mat Run uses exists.
bool AinsFilterDf2Meeting::Load(const char* structure, const char* weights) {
  holder_->NewFrame();
  holder_->ClearMats();
  if (!holder_->net ||
      holder_->net->LoadModel(structure ? structure : "", weights ? weights : "") != 0)
    return false;
  bool ok = (erb_history_ = holder_->AddMat(kBands, 3)) &&
            (spectrum_history_ = holder_->AddMat(2 * kDeepBins, 3));
  for (int i = 0; i < 3 && ok; ++i)
    ok = (states_[i] = holder_->AddMat(192, 1));
  ok = ok && (cache_ = holder_->AddMat(200, 2, 32));
  for (int i = 0; i < 3 && ok; ++i)
    ok = (outputs_[i] = holder_->AddMat(0));
  return ok;
}

// Runs one inference. False means that gains and coefs may be only partly written, so the caller
// must not use them.
bool AinsFilterDf2Meeting::Run(const float* erb, const float* unit,
                               float* gains, float* coefs) {
  holder_->NewFrame();
  InferenceExtractor* ex = holder_->NewExtractor();
  if (!ex || erb_history_->Size() < 3 * kBands ||
      spectrum_history_->Size() < 6 * kDeepBins ||
      !InferenceHolder::Put(cache_, cache_store_.data(), kCache))
    return false;
  float* e = erb_history_->Data();
  // Drops the oldest of three frames and appends the newest at offset 64 (800 for the spectrum).
  // The ranges overlap, hence memmove.
  memmove(e, e + kBands, 2 * kBands * sizeof(float));
  memcpy(e + 2 * kBands, erb, kBands * sizeof(float));
  float* s = spectrum_history_->Data();
  memmove(s, s + 2 * kDeepBins, 4 * kDeepBins * sizeof(float));
  memcpy(s + 4 * kDeepBins, unit, 2 * kDeepBins * sizeof(float));
  if (ex->Input(0, erb_history_) != 0 || ex->Input(1, spectrum_history_) != 0 ||
      ex->Input(2, states_[0]) != 0 || ex->Input(3, states_[1]) != 0 ||
      ex->Input(4, states_[2]) != 0 || ex->Input(5, cache_) != 0)
    return false;
  if (ex->Extract(kGainsOutput, outputs_[0]) != 0 ||
      !InferenceHolder::Copy(outputs_[0], kBands, gains) ||
      ex->Extract(kCoefOutput, outputs_[1]) != 0 ||
      !InferenceHolder::Copy(outputs_[1], kCoefs, coefs) ||
      ex->Extract(kCacheOutput, outputs_[2]) != 0 ||
      !InferenceHolder::Copy(outputs_[2], kCache, cache_store_.data()))
    return false;
  for (int i = 0; i < 3; ++i) {
    // Extracted straight into the mats that served as inputs, so the next call continues from this
    // frame's state.
    if (ex->Extract(kStateOutputs[i], states_[i]) != 0)
      return false;
  }
  return true;
}

int32_t AinsFilterDf2Meeting::GetBufferedFrameCount() {
  return delay_ ? static_cast<int32_t>(VekRingBuffer_AvailableToRead(delay_) / kHop) : 0;
}

void AinsFilterDf2Meeting::Process32khz(int16_t* samples, int32_t length) {
  if (!usable_ || !samples || length != kHop)
    return;
  if (enable_ && !activated_) {
    if (noise_level_ > -40.0f && noise_level_ < 0.0f) {
      // The old count is compared, so the 25th frame in a row activates. Activation then holds
      // until Reset, whatever the noise level does.
      if (activation_count_++ >= 24)
        activated_ = true;
    } else {
      activation_count_ = 0;
    }
  }
  bool process;
  if (adaptive_) {
    if (!delay_)
      delay_ = VekRingBuffer_Create(kDelayRoom, sizeof(int16_t));
    if (delay_) {
      // While frames are being processed nobody reads this ring, so a full one must lose its
      // oldest hop to make room for the new one.
      if (VekRingBuffer_AvailableToWrite(delay_) < static_cast<size_t>(kHop))
        VekRingBuffer_MoveReadPointer(delay_, kHop);
      VekRingBuffer_WriteAudioData(delay_, samples, kHop);
    }
    ++frame_id_;
    process = enable_ && activated_;
  } else {
    ++frame_id_;
    process = enable_ != 0;
  }
  if (!process) {
    // Reads only from a full ring of four hops, which gives back audio 1920 samples late, the same
    // delay as the filtered path. Before that, or with no ring, the output is silence.
    if (delay_ && VekRingBuffer_AvailableToRead(delay_) > kDelayRoom - 1)
      VekRingBuffer_ReadAudioData(delay_, samples, kHop);
    else
      memset(samples, 0, kHop * sizeof(int16_t));
    return;
  }

  memmove(analysis_.data(), analysis_.data() + kHop, kHop * sizeof(float));
  for (int i = 0; i < kHop; ++i)
    analysis_[kHop + i] = samples[i] * (1.0f / 32768.0f);
  float re[kBins], im[kBins];
  VekFft_ForwardSplit(fft_, analysis_.data(), re, im, kSize);
  Spectrum x(kBins);
  for (int i = 0; i < kBins; ++i)
    x[i] = {re[i], im[i]};
  r_[2] = x;

  if (loaded_) {
    const float kScale = 35.77709f;
    float energy[kBands] = {};
    for (int i = 0; i < kBins; ++i)
      energy[bin_band_[i]] += std::norm(x[i] * kScale);
    float erb[kBands], mean = 0.0f;
    float db[kBands];
    for (int b = 0; b < kBands; ++b) {
      // Mean power per bin in dB. The 1e-10 keeps the logarithm finite, so digital silence gives
      // -100 dB.
      db[b] = 10.0f * log10f(energy[b] / kBandWidths[b] + 1e-10f);
      erb_state_[b] = 0.99f * erb_state_[b] + 0.01f * db[b];
      mean += erb_state_[b];
    }
    mean /= kBands;
    // One mean over all bands is subtracted, not each band's own level, which keeps the spectral
    // shape. A band 40 dB above the mean becomes 1.0.
    for (int b = 0; b < kBands; ++b)
      erb[b] = (db[b] - mean) * 0.025f;
    float unit[2 * kDeepBins];
    for (int i = 0; i < kDeepBins; ++i) {
      const std::complex<float> xs = x[i] * kScale;
      // The smoothed value is a magnitude, not a power, and its square root is the divisor: a
      // steady magnitude of 4 is divided by 2. kScale affects only the features; x keeps its own
      // scale.
      unit_state_[i] = 0.98f * unit_state_[i] + 0.02f * std::abs(xs);
      const float norm = sqrtf(unit_state_[i] + 1e-10f);
      unit[2 * i] = xs.real() / norm;
      unit[2 * i + 1] = xs.imag() / norm;
    }
    float band_gains[kBands];
    std::vector<float> coefs(kCoefs);
    if (!Run(erb, unit, band_gains, coefs.data())) {
      VEK_LOG_INFERENCE_FAILED("ains model MeetingNS inference error");
    } else {
      // The two swaps rotate the history: the oldest spectrum ends up in d_[2], where the loop
      // below overwrites it without a new allocation.
      std::swap(d_[0], d_[1]);
      std::swap(d_[1], d_[2]);
      for (int i = 0; i < kBins; ++i) {
        gains_[i] = band_gains[bin_band_[i]];
        d_[2][i] = gains_[i] * r_[1][i];
      }
      // d_[1] holds the frame two calls back. The upper bins keep just their band gain; the lowest
      // 200 are replaced by a sum over the frames before, at and after it.
      x = d_[1];
      for (int i = 0; i < kDeepBins; ++i) {
        std::complex<float> sum = 0.0f;
        for (int k = 0; k < 3; ++k) {
          // Taps from the previous successful run are used, and this run's are saved below for the
          // next one. Each bin has six floats: re and im for each tap.
          const std::complex<float> c(prev_coefs_[6 * i + 2 * k],
                                      prev_coefs_[6 * i + 2 * k + 1]);
          sum += c * d_[k][i];
        }
        x[i] = sum;
      }
      prev_coefs_ = coefs;
      if (adaptive_)
        Adaptive(&x);
    }
  }
  // Must follow Adaptive, which needs r_[0] to be the raw frame matching x in time. It also runs
  // when inference fails.
  r_[0] = r_[1];
  r_[1] = r_[2];

  for (int i = 0; i < kBins; ++i) {
    re[i] = x[i].real();
    im[i] = x[i].imag();
  }
  float frame[kSize];
  VekFft_InverseSplit(fft_, re, im, frame, kSize);
  for (int i = 0; i < kSize; ++i)
    ola_[i] += frame[i];
  // The first half now has both overlapping frames and is final; the second half waits for the
  // next call.
  for (int i = 0; i < kHop; ++i)
    samples[i] = Saturate(ola_[i] * 32768.0f);
  memmove(ola_.data(), ola_.data() + kHop, kHop * sizeof(float));
  std::fill(ola_.begin() + kHop, ola_.end(), 0.0f);
}

void AinsFilterDf2Meeting::Adaptive(Spectrum* xp) {
  Spectrum& x = *xp;
  const Spectrum& raw = r_[0];
  double out_energy = 0.0, raw_energy = 0.0;
  // Leaves out the five lowest bins, those below 125 Hz at 25 Hz per bin. The ratio is one of
  // amplitudes: a quarter of the energy left gives 0.5, which counts as non-speech.
  for (int i = 5; i < kBins; ++i) {
    out_energy += std::norm(x[i]);
    raw_energy += std::norm(raw[i]);
  }
  const float q = raw_energy > 0.0 ? static_cast<float>(sqrt(out_energy / raw_energy)) : 0.0f;
  if (q > 0.5f) {
    const int32_t previous = speech_count_++;
    non_speech_count_ = 0;
    // Speech returns on the 10th frame in a row (200 ms) but is given up only on the 100th (2 s),
    // so short pauses do not switch the output.
    if (!speech_ && previous > 8)
      speech_ = true;
  } else {
    const int32_t previous = non_speech_count_++;
    speech_count_ = 0;
    if (speech_ && previous >= 99)
      speech_ = false;
  }
  if (far_field_ > 0.7f) {
    ClearSnr();
  } else {
    double e = 0.0;
    for (int i = 0; i < kBins; ++i)
      e += std::norm(raw[i]);
    recent_.push_back({static_cast<float>(e), q, frame_id_});
    if (recent_.size() > 10)
      recent_.pop_front();
    if (recent_.size() == 10) {
      bool all_high = true, all_low = true;
      for (const Entry& r : recent_) {
        all_high = all_high && r.ratio > 0.5f;
        all_low = all_low && r.ratio < 0.2f;
      }
      // The oldest of the ten entries is kept only when it and the nine after it agree, so frames
      // near a change of state join neither queue.
      if (all_high)
        speech_queue_.push_back(recent_.front());
      else if (all_low)
        noise_queue_.push_back(recent_.front());
      while (speech_queue_.size() > 100) speech_queue_.pop_front();
      while (noise_queue_.size() > 100) noise_queue_.pop_front();
    }
    for (std::deque<Entry>* queue : {&speech_queue_, &noise_queue_}) {
      // Ids grow towards the back, so checking the front is enough. Entries expire after 1501
      // frames, about 30 s.
      while (!queue->empty() && frame_id_ - queue->front().id >= 1501)
        queue->pop_front();
    }
    if (speech_queue_.size() >= 100 && noise_queue_.size() >= 100) {
      // Averages in dB and converts back, a geometric mean that a few loud frames cannot dominate.
      auto level = [](const std::deque<Entry>& queue) {
        double sum = 0.0;
        for (const Entry& e2 : queue) sum += 10.0 * log10(e2.energy + 1e-10);
        return pow(10.0, sum / queue.size() / 10.0);
      };
      const double s = level(speech_queue_), n = level(noise_queue_);
      // Speech frames contain noise too, so n is subtracted first: s = 11 and n = 1 give 10 dB.
      // The test keeps the logarithm and the division valid.
      if (s - n > 0.0 && n > 0.0) {
        snr_ = static_cast<float>(10.0 * log10((s - n) / n));
        // Between 25 and 30 dB neither counter moves, which gives hysteresis: low_snr_ changes
        // only after 100 counted frames beyond one limit with none beyond the other.
        if (snr_ > -90.3f && snr_ < 25.0f) {
          const int32_t previous = low_count_++;
          high_count_ = 0;
          if (!low_snr_ && previous >= 99) low_snr_ = true;
        } else if (snr_ > 30.0f) {
          const int32_t previous = high_count_++;
          low_count_ = 0;
          if (low_snr_ && previous >= 99) low_snr_ = false;
        }
      } else {
        snr_ = -90.3f;
      }
    } else {
      snr_ = -90.3f;
    }
  }
  if ((speech_ && !low_snr_) || far_field_ >= 0.7f) {
    x = raw;
    return;
  }
  const float floor2 = powf(10.0f, -17.0f / 10.0f);
  for (int i = 0; i < kBins; ++i) {
    // Raises a bin to about 0.02 of the raw power and keeps its phase. Raw power 1 and output
    // 0.0002 give a factor near 10. A zero bin is skipped, as p is the divisor.
    const float p = std::norm(x[i]), limit = floor2 * std::norm(raw[i]);
    if (p > 0.0f && p < limit)
      x[i] *= sqrtf(limit / p);
  }
}

AinsFilter* CreateAinsFilterDf2Meeting(NetFactory factory) {
  return new (std::nothrow) AinsFilterDf2Meeting(factory);
}
