/*
 * Splits frames of 16-bit samples into two or three frequency bands and joins them again. Split
 * derives the band count from the frame length, replaces the filter bank when that length changes
 * and runs the analysis; Merge runs the matching synthesis on the bank that Split left. Two bands
 * go through integer all-pass chains, three through float sparse filters weighted by cosines.
 * Analysis and synthesis keep separate histories in the bank, so successive frames must pass
 * through one splitter in order.
 */
#include "src/common/band_splitter.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>


#include "src/common/vek_fft.h"
#include "src/common/vek_math.h"

namespace {

constexpr int kMaxBandLength = 320;

// --- Two bands: all-pass polyphase quadrature mirror filters (Q10 data, Q16
// coefficients).

constexpr uint16_t kAllPassA[3] = {6418, 36982, 57261};
constexpr uint16_t kAllPassB[3] = {21333, 49062, 63010};

// The difference of two int32_t values can need 33 bits, so it is formed in 64 and clipped:
// 2000000000 - (-2000000000) gives 2147483647 instead of overflowing.
int32_t SaturatingSub32(int32_t a, int32_t b) {
  const int64_t d = static_cast<int64_t>(a) - b;
  if (d > INT32_MAX)
    return INT32_MAX;
  if (d < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(d);
}

int16_t Saturate16(int64_t v) {
  if (v > 32767)
    return 32767;
  if (v < -32768)
    return -32768;
  return static_cast<int16_t>(v);
}

// Three first-order all-pass sections run one after another over the block,
// in place. |state| holds each section's last input and last output.
void AllPassChain(int32_t* data, int n, const uint16_t* coefficients,
                  int32_t* state) {
  for (int s = 0; s < 3; ++s) {
    const int64_t a = coefficients[s];
    int32_t previous_in = state[2 * s];
    int32_t previous_out = state[2 * s + 1];
    for (int i = 0; i < n; ++i) {
      const int32_t x = data[i];
      const int32_t d = SaturatingSub32(x, previous_out);
      // y = previous_in + floor(d x a / 65536), with d cut into its upper and lower 16 bits. For d
      // = 98304 and a = 6418 the upper part gives 1 x 6418 and the lower 32768 x 6418 >> 16 =
      // 3209, together 9627. For negative d the upper half rounds down and the lower half stays
      // positive, so the sum is still the floor.
      const int64_t low = (static_cast<int64_t>(static_cast<uint32_t>(d) & 0xFFFFu) * a) >> 16;
      const int64_t y = static_cast<int64_t>(previous_in) + (d >> 16) * a + low;
      previous_in = x;
      previous_out = static_cast<int32_t>(y);
      data[i] = previous_out;
    }
    state[2 * s] = previous_in;
    state[2 * s + 1] = previous_out;
  }
}

// Six values are three sections with two values each. Zeros mean silence before the first sample,
// so clearing the struct is a full restart.
struct QmfState {
  int32_t analysis_odd[6];
  int32_t analysis_even[6];
  int32_t synthesis_sum[6];
  int32_t synthesis_diff[6];
};

void TwoBandAnalysis(QmfState* qmf, const int16_t* in, int half,
                     int16_t* low, int16_t* high) {
  int32_t odd[kMaxBandLength];
  int32_t even[kMaxBandLength];
  for (int i = 0; i < half; ++i) {
    odd[i] = static_cast<int32_t>(in[2 * i + 1]) * 1024;
    even[i] = static_cast<int32_t>(in[2 * i]) * 1024;
  }
  AllPassChain(odd, half, kAllPassA, qmf->analysis_odd);
  AllPassChain(even, half, kAllPassB, qmf->analysis_even);
  for (int i = 0; i < half; ++i) {
    // The shift by 11 removes the 10 fractional bits and halves the sum; 1024 rounds to nearest.
    // Two branch values of 1024000 give low = 2049024 >> 11 = 1000 and high = 1024 >> 11 = 0.
    low[i] = Saturate16((static_cast<int64_t>(odd[i]) + even[i] + 1024) >> 11);
    high[i] = Saturate16((static_cast<int64_t>(odd[i]) - even[i] + 1024) >> 11);
  }
}

void TwoBandSynthesis(QmfState* qmf, const int16_t* low, const int16_t* high,
                      int half, int16_t* out) {
  int32_t sum[kMaxBandLength];
  int32_t diff[kMaxBandLength];
  for (int i = 0; i < half; ++i) {
    sum[i] = (static_cast<int32_t>(low[i]) + high[i]) * 1024;
    diff[i] = (static_cast<int32_t>(low[i]) - high[i]) * 1024;
  }
  // The coefficient sets are swapped against the analysis. The sum restores the odd branch, which
  // has been through set A, and now takes set B; the difference restores the even branch and takes
  // set A. Both halves have then passed the same two chains and line up again.
  AllPassChain(sum, half, kAllPassB, qmf->synthesis_sum);
  AllPassChain(diff, half, kAllPassA, qmf->synthesis_diff);
  for (int i = 0; i < half; ++i) {
    // The analysis has already halved, so the shift is only 10 here. Even samples come from the
    // difference, odd ones from the sum.
    out[2 * i] = Saturate16((static_cast<int64_t>(diff[i]) + 512) >> 10);
    out[2 * i + 1] = Saturate16((static_cast<int64_t>(sum[i]) + 512) >> 10);
  }
}

// --- Three bands: cosine-modulated bank of sparse FIR filters.

constexpr int kBands = 3;
constexpr int kPhases = 4;
constexpr int kFilters = kBands * kPhases;
constexpr int kSparsity = 4;
constexpr int kTaps = 4;
// The most past inputs a filter keeps: the largest phase plus the span of its
// taps.
constexpr int kMaxFilterState = (kPhases - 1) + kSparsity * (kTaps - 1);

// Row p = 3 q + b: phase q, band-phase b.
constexpr float kThreeBandCoefficients[kFilters][kTaps] = {
    {-0.00047749f, -0.00496888f, +0.16547118f, +0.00425496f},
    {-0.00173287f, -0.01585778f, +0.14989004f, +0.00994113f},
    {-0.00304815f, -0.02536082f, +0.12154542f, +0.01157993f},
    {-0.00383509f, -0.02982767f, +0.08543175f, +0.00983212f},
    {-0.00346946f, -0.02587886f, +0.04760441f, +0.00607594f},
    {-0.00154717f, -0.01136076f, +0.01387458f, +0.00186353f},
    {+0.00186353f, +0.01387458f, -0.01136076f, -0.00154717f},
    {+0.00607594f, +0.04760441f, -0.02587886f, -0.00346946f},
    {+0.00983212f, +0.08543175f, -0.02982767f, -0.00383509f},
    {+0.01157993f, +0.12154542f, -0.02536082f, -0.00304815f},
    {+0.00994113f, +0.14989004f, -0.01585778f, -0.00173287f},
    {+0.00425496f, +0.16547118f, -0.00496888f, -0.00047749f},
};

struct VekSparseFirFilter {
  int offset;                     // phase q
  const float* coefficients;      // kTaps values
  float state[kMaxFilterState];   // the last offset + 12 inputs, oldest first
};

int StateLength(const VekSparseFirFilter& f) {
  return f.offset + kSparsity * (kTaps - 1);
}

// Computes out[i] as the sum over t of coefficients[t] x input[i - offset - 4 t], reaching into
// the kept inputs where the index is negative. |n| may not exceed kMaxBandLength, the room set
// aside in |line|.
void SparseFirFilter(VekSparseFirFilter* f, const float* in, int n,
                     float* out) {
  const int state_length = StateLength(*f);
  // The kept inputs and the new ones in one line, so that every tap reads
  // without asking where its sample lives.
  float line[kMaxFilterState + kMaxBandLength];
  memcpy(line, f->state, state_length * sizeof(float));
  memcpy(line + state_length, in, n * sizeof(float));
  // x[0] is the input |offset| samples before in[0]. With offset 2 the state holds 14 values, x
  // starts at line[12], and the oldest tap of the first output reads x[-12], which is line[0].
  const float* x = line + state_length - f->offset;
  const float c0 = f->coefficients[0];
  const float c1 = f->coefficients[1];
  const float c2 = f->coefficients[2];
  const float c3 = f->coefficients[3];
  static_assert(kTaps == 4, "the loop below names each tap");
  for (int i = 0; i < n; ++i) {
    float acc = 0.0f;
    acc += c0 * x[i];
    acc += c1 * x[i - kSparsity];
    acc += c2 * x[i - 2 * kSparsity];
    acc += c3 * x[i - 3 * kSparsity];
    out[i] = acc;
  }
  memcpy(f->state, line + n, state_length * sizeof(float));
}

// The two buffers are scratch for the input and output of one filter run and carry nothing between
// calls, so analysis and synthesis can share them. The histories are in the filters.
struct VekThreeBandFilterBank {
  VekFloatBuffer in_buffer;   // frame length / 3 floats
  VekFloatBuffer out_buffer;  // frame length / 3 floats
  VekSparseFirFilter analysis[kFilters];
  VekSparseFirFilter synthesis[kFilters];
  float modulation[kFilters][kBands];
};

VekThreeBandFilterBank* CreateThreeBandBank(int band_length) {
  VekThreeBandFilterBank* bank = static_cast<VekThreeBandFilterBank*>(
      calloc(1, sizeof(VekThreeBandFilterBank)));
  if (!bank)
    return nullptr;
  bank->in_buffer.data =
      static_cast<float*>(calloc(band_length, sizeof(float)));
  bank->out_buffer.data =
      static_cast<float*>(calloc(band_length, sizeof(float)));
  if (!bank->in_buffer.data || !bank->out_buffer.data) {
    free(bank->in_buffer.data);
    free(bank->out_buffer.data);
    free(bank);
    return nullptr;
  }
  bank->in_buffer.length = bank->out_buffer.length = band_length;
  bank->in_buffer.owned = bank->out_buffer.owned = 1;
  for (int p = 0; p < kFilters; ++p) {
    bank->analysis[p].offset = p / kBands;
    bank->analysis[p].coefficients = kThreeBandCoefficients[p];
    bank->synthesis[p].offset = p / kBands;
    bank->synthesis[p].coefficients = kThreeBandCoefficients[p];
    for (int b = 0; b < kBands; ++b) {
      // The gain is 2 cos(2 pi p (2 b + 1) / 12): for band 0, p = 0 gives 2, p = 2 gives 1 and p =
      // 6 gives -2.
      bank->modulation[p][b] =
          2.0f * cosf(2.0f * static_cast<float>(M_PI) * static_cast<float>(p) *
                      static_cast<float>(2 * b + 1) / 12.0f);
    }
  }
  return bank;
}

void FreeThreeBandBank(VekThreeBandFilterBank* bank) {
  if (!bank)
    return;
  free(bank->in_buffer.data);
  free(bank->out_buffer.data);
  free(bank);
}

// |in| holds 3 M samples, |bands| 3 planes of M at stride |stride|.
void ThreeBandAnalysis(VekThreeBandFilterBank* bank, const float* in, int m,
                       float* bands, int stride) {
  float* decimated = bank->in_buffer.data;
  float* filtered = bank->out_buffer.data;
  // Each of the twelve filters adds its share to all three bands, so the planes must start at
  // zero.
  for (int k = 0; k < kBands; ++k)
    memset(bands + k * stride, 0, m * sizeof(float));
  for (int b = 0; b < kBands; ++b) {
    // Phase b takes input 3 n + 2 - b: phase 0 gets samples 2, 5, 8 and so on, phase 2 gets 0, 3,
    // 6.
    for (int n = 0; n < m; ++n)
      decimated[n] = in[kBands * n + (kBands - 1 - b)];
    for (int q = 0; q < kPhases; ++q) {
      const int p = b + kBands * q;
      SparseFirFilter(&bank->analysis[p], decimated, m, filtered);
      for (int k = 0; k < kBands; ++k) {
        const float gain = bank->modulation[p][k];
        float* band = bands + k * stride;
        for (int n = 0; n < m; ++n)
          band[n] += gain * filtered[n];
      }
    }
  }
}

void ThreeBandSynthesis(VekThreeBandFilterBank* bank, const float* bands,
                        int stride, int m, float* out) {
  float* modulated = bank->in_buffer.data;
  float* filtered = bank->out_buffer.data;
  memset(out, 0, kBands * m * sizeof(float));
  for (int b = 0; b < kBands; ++b) {
    for (int q = 0; q < kPhases; ++q) {
      const int p = b + kBands * q;
      for (int n = 0; n < m; ++n) {
        float v = 0.0f;
        for (int k = 0; k < kBands; ++k)
          v += bank->modulation[p][k] * bands[k * stride + n];
        modulated[n] = v;
      }
      SparseFirFilter(&bank->synthesis[p], modulated, m, filtered);
      // The result goes to every third place, starting at b. The four filters that feed one place
      // add up to about a third of the level, which the factor 3 makes good.
      for (int n = 0; n < m; ++n)
        out[kBands * n + b] += 3.0f * filtered[n];
    }
  }
}

}  // namespace

struct VekSplittingFilter {
  int64_t band_count;
  int64_t frame_length;
  int64_t band_length;
  int64_t channel_count;
  QmfState qmf;
  VekThreeBandFilterBank* three_band[1];
};

// frame_length is that of the last accepted Split, 0 before the first. The splitter owns |bank|,
// which is null for one-band frames.
struct VekBandSplitter {
  int32_t band_length;
  int32_t frame_length;
  VekSplittingFilter* bank;
};

namespace {

void FreeSplittingFilter(VekSplittingFilter* filter) {
  if (!filter)
    return;
  FreeThreeBandBank(filter->three_band[0]);
  free(filter);
}

VekSplittingFilter* CreateSplittingFilter(int bands, int frame_length,
                                          int band_length) {
  VekSplittingFilter* filter =
      static_cast<VekSplittingFilter*>(calloc(1, sizeof(VekSplittingFilter)));
  if (!filter)
    return nullptr;
  filter->band_count = bands;
  filter->frame_length = frame_length;
  filter->band_length = band_length;
  filter->channel_count = 1;
  if (bands == 3) {
    filter->three_band[0] = CreateThreeBandBank(band_length);
    if (!filter->three_band[0]) {
      free(filter);
      return nullptr;
    }
  }
  return filter;
}

// Band count of a frame this splitter accepts, or 0.
int BandCount(const VekBandSplitter* splitter, int frame_length) {
  // With bands of 320, 960 gives 3, 500 leaves a remainder and 1280 would give 4, so the last two
  // are refused. The sign test is needed because -640 also divides evenly.
  if (frame_length <= 0 || frame_length % splitter->band_length != 0)
    return 0;
  const int bands = frame_length / splitter->band_length;
  return bands <= kBands ? bands : 0;
}

}  // namespace

VekBandSplitter* VekBandSplitter_Create(int band_length) {
  if (band_length <= 0 || band_length > kMaxBandLength)
    return nullptr;
  VekBandSplitter* splitter =
      static_cast<VekBandSplitter*>(calloc(1, sizeof(VekBandSplitter)));
  if (!splitter)
    return nullptr;
  splitter->band_length = band_length;
  return splitter;
}

void VekBandSplitter_Free(VekBandSplitter* splitter) {
  if (!splitter)
    return;
  FreeSplittingFilter(splitter->bank);
  free(splitter);
}

void VekBandSplitter_Reset(VekBandSplitter* splitter) {
  if (!splitter || !splitter->bank)
    return;
  VekSplittingFilter* bank = splitter->bank;
  // Only histories are cleared; coefficients, offsets and gains stay. The stored frame length
  // stays too, so the next Split of that length does not rebuild.
  memset(&bank->qmf, 0, sizeof(bank->qmf));
  VekThreeBandFilterBank* three = bank->three_band[0];
  if (!three)
    return;
  for (int p = 0; p < kFilters; ++p) {
    memset(three->analysis[p].state, 0, sizeof(three->analysis[p].state));
    memset(three->synthesis[p].state, 0, sizeof(three->synthesis[p].state));
  }
}

void VekBandSplitter_Split(VekBandSplitter* splitter, const int16_t* frame,
                           int frame_length, int16_t* bands) {
  if (!splitter || !frame || !bands)
    return;
  const int band_count = BandCount(splitter, frame_length);
  if (band_count == 0)
    return;
  // Refused lengths have returned before this point, so they leave the bank and its history alone.
  // A one-band frame drops the bank, and a later frame of 640 starts from silence.
  if (frame_length != splitter->frame_length) {
    splitter->frame_length = frame_length;
    FreeSplittingFilter(splitter->bank);
    splitter->bank = nullptr;
    if (band_count >= 2) {
      splitter->bank = CreateSplittingFilter(band_count, frame_length,
                                             splitter->band_length);
    }
  }
  if (band_count < 2) {
    memcpy(bands, frame, frame_length * sizeof(int16_t));
    return;
  }
  VekSplittingFilter* bank = splitter->bank;
  if (!bank)
    return;
  const int m = splitter->band_length;
  if (band_count == 2) {
    TwoBandAnalysis(&bank->qmf, frame, m, bands, bands + kVekBandStride);
    return;
  }
  float in[kBands * kMaxBandLength];
  float out[kBands * kVekBandStride];
  for (int i = 0; i < frame_length; ++i)
    in[i] = frame[i];
  ThreeBandAnalysis(bank->three_band[0], in, m, out, kVekBandStride);
  // Only the first m samples of each plane were written and only those are converted; the rest of
  // |out| is uninitialized when m is below the stride.
  for (int b = 0; b < kBands; ++b) {
    VekMath_FloatToInt16(bands + b * kVekBandStride, out + b * kVekBandStride,
                         m, 1.0f);
  }
}

void VekBandSplitter_Merge(VekBandSplitter* splitter, const int16_t* bands,
                           int frame_length, int16_t* frame) {
  if (!splitter || !bands || !frame)
    return;
  const int band_count = BandCount(splitter, frame_length);
  if (band_count == 0)
    return;
  if (band_count < 2) {
    memcpy(frame, bands, frame_length * sizeof(int16_t));
    return;
  }
  VekSplittingFilter* bank = splitter->bank;
  // A bank made for another length has the wrong filters for this frame: after a Split of 640,
  // three_band[0] is null and a merge of 960 would have nothing to run on.
  if (!bank || frame_length != splitter->frame_length)
    return;
  const int m = splitter->band_length;
  if (band_count == 2) {
    TwoBandSynthesis(&bank->qmf, bands, bands + kVekBandStride, m, frame);
    return;
  }
  float in[kBands * kVekBandStride];
  float out[kBands * kMaxBandLength];
  for (int b = 0; b < kBands; ++b)
    for (int i = 0; i < m; ++i)
      in[b * kVekBandStride + i] = bands[b * kVekBandStride + i];
  ThreeBandSynthesis(bank->three_band[0], in, kVekBandStride, m, out);
  VekMath_FloatToInt16(frame, out, frame_length, 1.0f);
}
