/*
 * Estimates the pitch contour of a signal with the Harvest method. EstimateF0Harvest decimates the
 * input, runs it through a bank of band-pass channels, and turns zero-crossing intervals into raw
 * candidates; Refine corrects and scores these by spectrum, and the later steps link them into one
 * contour and smooth it. Internal frames are 1 ms apart, and the caller's frame period matters
 * only when the result is sampled at the end. A value of 0 marks an unvoiced frame throughout. The
 * stages share the workspace's buffers, so which real[] slot is free at each stage matters.
 */
#include "sdk/voxcore/tts/offline/internal/vocoder/harvest_f0.h"

#include <math.h>

#include <algorithm>
#include <complex>
#include <deque>
#include <map>
#include <memory>

#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

namespace voxcore {
namespace offline {

namespace {

using Pair = std::pair<double, double>;

// Neighbouring channels differ by a factor of 2^(1/40), about 1.0175.
constexpr int kChannelsPerOctave = 40;
// A range of 71 to 800 Hz takes 152 channels, so one full set fits. A second signal length with
// another FFT size needs its own 152 entries and pushes out the oldest.
constexpr size_t kFilterCacheEntries = 256;
constexpr int kMinimumRun = 10;
constexpr int kNeighbourFrames = 3;
constexpr int kMaxHarmonics = 6;
constexpr double kMinScore = 2.5;
constexpr double kUnreliableError = 0.05;
constexpr double kContinuityError = 0.008;
constexpr int kShortSection = 5;
constexpr int kExtensionFrames = 100;
constexpr double kExtensionError = 0.18;
// Misses in a row that an extension survives; the fourth ends it.
constexpr int kExtensionMisses = 3;
constexpr int kLongestGap = 8;
// Frames of constant value on both sides of a section, which give the smoothing filter time to
// settle before the section begins.
constexpr int kSmoothingPad = 300;

// Third-order low-pass of the decimation, by ratio 2 .. 12: a1, a2, a3, b1,
// b2.
constexpr double kDecimationFilters[11][5] = {
    {0.04115673456775719, -0.42599112459189636, 0.041037215479961225,
     0.16797464681802227, 0.5039239404540667},
    {0.9503937898323742, -0.6742914674152679, 0.15412211621346475,
     0.07122194517117864, 0.2136658355135359},
    {1.4499664446880227, -0.9894349708095058, 0.24578252340690215,
     0.03671075033932261, 0.11013225101796784},
    {1.7610939654280557, -1.2554914843859768, 0.3237186507788215,
     0.021334858522387423, 0.06400457556716227},
    {1.971535274951214, -1.4686795689225347, 0.3893908434965701,
     0.013469181309343825, 0.040407543928031475},
    {2.1225239019534703, -1.6395144861046302, 0.44469707800587366,
     0.009036688268160842, 0.027110064804482525},
    {2.2357462340187593, -1.7780899984041358, 0.4915255536596869,
     0.006352276340711199, 0.019056829022133598},
    {2.323600349175958, -1.8921545617463598, 0.5314892813372907,
     0.004633116404138937, 0.013899349212416812},
    {2.3936475118069387, -1.9873904075111861, 0.5658879979027055,
     0.0034818622251927556, 0.010445586675578267},
    {2.450743295230728, -2.06794904601978, 0.595747744383321,
     0.0026822508007163792, 0.008046752402149138},
    {2.4981398605924205, -2.1368928194784025, 0.6218751381622148,
     0.0021097275904709, 0.0063291827714127},
};

int64_t Nearest(double v) {
  return llround(v);
}

// Doubles |minimum|, which must be a positive power of two for the result to be one: (123, 32)
// gives 128. Growth stops at 2^30 even if |at_least| is larger.
int NextPowerOfTwo(int64_t at_least, int minimum) {
  int64_t n = minimum;
  while (n < at_least && n < (int64_t{1} << 30))
    n *= 2;
  return static_cast<int>(n);
}

// One channel's filter spectrum, cached per thread.
struct FilterEntry {
  // Size, rate and frequency form the lookup key and are compared exactly. That works because the
  // same inputs go through the same formula and give the same bits.
  int size;
  double rate;
  double frequency;
  Spectrum spectrum;
};

// The per-thread cache of channel filter spectra, oldest first.
std::deque<FilterEntry>& FilterCache() {
  // Being thread-local, the cache needs no lock, and it outlives a call, so later signals of the
  // same FFT size and rate reuse the spectra.
  thread_local std::deque<FilterEntry> cache;
  return cache;
}

// The falling zero crossings of |v| (into |falling|) and of -|v| (into
// |rising|), as interval (location s, frequency) pairs. Negating both sides
// of the crossing formula changes no bit, so one pass serves both.
void Intervals(const double* v, size_t n, double fs, std::vector<Pair>* falling,
               std::vector<Pair>* rising) {
  falling->clear();
  rising->clear();
  double previous_falling = 0.0, previous_rising = 0.0;
  bool have_falling = false, have_rising = false;
  for (size_t i = 0; i + 1 < n; i++) {
    const double a = v[i], b = v[i + 1];
    // The strict test on one side and the loose one on the other count a sample of exactly 0 once:
    // the pair ending in it matches, the pair starting with it does not.
    if (a > 0.0 && b <= 0.0) {
      // Positions count from 1: a = 1 and b = -1 at i = 9 give 10.5. With the next falling
      // crossing at 50.5 and fs = 8000, the pair is (61 / 16000 s, 8000 / 40 = 200 Hz).
      const double e = static_cast<double>(i + 1) - a / (b - a);
      if (have_falling)
        falling->push_back({(previous_falling + e) / (2.0 * fs), fs / (e - previous_falling)});
      previous_falling = e;
      have_falling = true;
    } else if (a < 0.0 && b >= 0.0) {
      const double e = static_cast<double>(i + 1) - a / (b - a);
      if (have_rising)
        rising->push_back({(previous_rising + e) / (2.0 * fs), fs / (e - previous_rising)});
      previous_rising = e;
      have_rising = true;
    }
  }
}

// Linear interpolation on segment [i, i + 1] of the interval list at |t|
// (extrapolating beyond the outermost points).
double InterpolateSegment(const std::vector<Pair>& p, size_t i, double t) {
  const double x0 = p[i].first, x1 = p[i + 1].first;
  const double y0 = p[i].second, y1 = p[i + 1].second;
  // Two points at the same time would divide by zero. The caller must make sure that point i + 1
  // exists.
  if (x1 == x0)
    return y0;
  return y0 + (y1 - y0) * (t - x0) / (x1 - x0);
}

// Refines candidate |f| at time |t|; (0, 0) when it does not hold up.
bool Refine(const std::vector<double>& y, double fs, double f, double t,
            double floor_hz, double ceiling_hz, VocoderWorkspace* workspace,
            Pair* out) {
  *out = {0.0, 0.0};
  // The window covers about three periods: f = 200 at fs = 8000 gives half = 61, span = 123 and,
  // with the doubling below, an FFT of 256 points. False is kept for FFT failures; a rejected
  // candidate returns true with (0, 0).
  const int half = static_cast<int>(1.5 * fs / f + 1.0);
  const int span = 2 * half + 1;
  const double window_s = span / fs;
  const int q_size = 2 * NextPowerOfTwo(span, 32);
  RealFft* fft = workspace->Real(q_size);
  if (!fft->ready())
    return false;
  // Counts from 1, like the sample positions in Intervals; the 0.001 tips near-ties upwards. For t
  // = 0.1 in the example above, b = 800 - 61 = 739, and the first sample read is y[738].
  const int64_t b = Nearest(fs * (t - half / fs) + 0.001);
  const int64_t ny = static_cast<int64_t>(y.size());
  std::vector<double>& w = workspace->real[3];
  std::vector<double>& main_in = workspace->real[1];
  std::vector<double>& diff_in = workspace->real[2];
  w.resize(span);
  // The window's angle 2 pi tau / W_t is theta_0 + 2 pi m / span: its
  // cosine from theta_0's and a table of the span's turns.
  const double start = 2.0 * kVocoderPi * (static_cast<double>(b - 1) / fs - t) / window_s;
  const double start_cos = cos(start), start_sin = sin(start);
  const double* turns = workspace->Turns(span);
  for (int m = 0; m < span; m++) {
    const double c = start_cos * turns[2 * m] - start_sin * turns[2 * m + 1];
    // A Blackman window; 2c^2 - 1 is the cosine of the doubled angle, which saves a second table.
    w[m] = 0.42 + 0.5 * c + 0.08 * (2.0 * c * c - 1.0);
  }
  main_in.resize(span);
  diff_in.resize(span);
  for (int m = 0; m < span; m++) {
    // Beyond either end of the signal the edge sample is repeated, so frames near the borders
    // still fill the whole window.
    const int64_t at = std::max<int64_t>(0, std::min(b + m, ny) - 1);
    // The negated central difference of the window, with 0 assumed outside it. The spectrum taken
    // with this second window shows how far the true frequency lies from the bin's centre.
    double v;
    if (m == 0)
      v = -0.5 * (span > 1 ? w[1] : 0.0);
    else if (m == span - 1)
      v = 0.5 * w[span - 2];
    else
      v = -0.5 * (w[m + 1] - w[m - 1]);
    main_in[m] = y[at] * w[m];
    diff_in[m] = y[at] * v;
  }
  const int harmonics =
      std::min(static_cast<int>(fs / (2.0 * f)), kMaxHarmonics);
  // Only the harmonics' bins are read: those of A before D replaces them.
  int64_t bin[kMaxHarmonics + 1] = {};
  std::complex<double> a[kMaxHarmonics + 1];
  int usable = 0;
  for (int c = 1; c <= harmonics; c++, usable++) {
    // With f = 200, fs = 8000 and 256 points, harmonic 1 falls at 6.4 and uses bin 6, harmonic 2
    // at 12.8 and uses bin 13.
    bin[c] = Nearest(f * q_size / fs * c);
    if (bin[c] < 0 || bin[c] > q_size / 2)
      break;
  }
  if (!fft->ForwardPadded(main_in.data(), span))
    return false;
  for (int c = 1; c <= usable; c++)
    a[c] = fft->Bin(static_cast<int>(bin[c]));
  if (!fft->ForwardPadded(diff_in.data(), span))
    return false;
  double sum_af = 0.0, sum_ac = 0.0, sum_err = 0.0;
  for (int c = 1; c <= harmonics; c++) {
    // A harmonic without a bin inside the spectrum rejects the candidate, as |out| is still (0,
    // 0).
    if (c > usable)
      return true;
    const int64_t q = bin[c];
    const std::complex<double> aq = a[c], dq = fft->Bin(static_cast<int>(q));
    const double p = std::norm(aq);
    // Instantaneous frequency: the bin's own frequency plus a correction from both spectra. A bin
    // without power gives 0, which carries no weight in the average but adds a full error of 1 to
    // the score's sum.
    const double phi =
        p == 0.0 ? 0.0
                 : q * fs / q_size +
                       fs * (aq.real() * dq.imag() - aq.imag() * dq.real()) /
                           p / (2.0 * kVocoderPi);
    const double amp = sqrt(p);
    sum_af += amp * phi;
    sum_ac += amp * c;
    sum_err += fabs(phi / c - f) / f;
  }
  // Stronger harmonics weigh more, and dividing by amp * c brings them all back to the
  // fundamental. The score is the inverse of the mean relative deviation, so the minimum of 2.5
  // allows a mean deviation of about 0.4. The tiny terms and max() keep silence and a harmonic
  // count of 0 from dividing by zero.
  const double refined = sum_af / (sum_ac + 1e-12);
  const double score = 1.0 / (sum_err / std::max(harmonics, 1) + 1e-12);
  if (refined >= floor_hz && refined <= ceiling_hz && score >= kMinScore)
    *out = {refined, score};
  return true;
}

// Zero-phase second-order low-pass, forwards then backwards.
void FilterTwice(std::vector<double>* x) {
  for (int pass = 0; pass < 2; pass++) {
    double w1 = 0.0, w2 = 0.0;
    for (double& v : *x) {
      const double w = v + 1.7347257688092754 * w1 - 0.76600660094326412 * w2;
      v = 0.0078202080334971724 * w + 0.015640416066994345 * w1 +
          0.0078202080334971724 * w2;
      w2 = w1;
      w1 = w;
    }
    std::reverse(x->begin(), x->end());
  }
}

}  // namespace

namespace harvest_internal {

// Aims at a rate near 8 kHz: 16000 gives 2, 22050 gives 3, 48000 gives 6, and 11025 gives 1,
// meaning no decimation. The cap of 12 is the last ratio with a filter in the table.
int DecimationRatio(int32_t fs) {
  int64_t r = Nearest(static_cast<double>(fs) / 8000.0);
  r = std::min<int64_t>(r, 12);
  return r < 2 ? 1 : static_cast<int>(r);
}

// Channels run from just above 0.9 * floor to about 1.1 * ceiling. For 71 and 800 Hz, log2(880 /
// 63.9) * 40 is 151.3, so the count is 152.
int ChannelCount(double floor_hz, double ceiling_hz) {
  const double base = 0.9 * floor_hz;
  return 1 + static_cast<int>(log2(1.1 * ceiling_hz / base) * kChannelsPerOctave);
}

int CandidateLimit(int channels) {
  return static_cast<int>(Nearest(channels / 10.0));
}

// |x| and |y| must be different vectors, since |y| is cleared before |x| is read.
bool Decimate(const std::vector<double>& x, int r, std::vector<double>* y) {
  y->clear();
  const int64_t n = static_cast<int64_t>(x.size());
  if (n < 10 || r < 2 || r > 12)
    return false;
  // 140 rounded up to a multiple of r (r = 3 gives 141), so that lag / r below is the exact number
  // of output samples to skip.
  const int64_t lag = r * ((140 + r - 1) / r);
  std::vector<double> padded;
  padded.reserve(n + 2 * lag);
  padded.insert(padded.end(), lag, x.front());
  padded.insert(padded.end(), x.begin(), x.end());
  padded.insert(padded.end(), lag, x.back());
  const int64_t np = static_cast<int64_t>(padded.size());
  std::vector<double> u;
  u.reserve(np + 18);
  // Extends both ends by nine samples mirrored through the edge value. The padding is at least 140
  // samples long, so these reads stay within it.
  for (int i = 0; i < 9; i++)
    u.push_back(2.0 * padded[0] - padded[9 - i]);
  u.insert(u.end(), padded.begin(), padded.end());
  for (int i = 0; i < 9; i++)
    u.push_back(2.0 * padded[np - 1] - padded[np - 2 - i]);
  const double* k = kDecimationFilters[r - 2];
  // Forwards then backwards, as in FilterTwice, so the low-pass adds no delay that would move the
  // pitch marks in time.
  for (int pass = 0; pass < 2; pass++) {
    double w1 = 0.0, w2 = 0.0, w3 = 0.0;
    for (double& v : u) {
      const double w = v + k[0] * w1 + k[1] * w2 + k[2] * w3;
      v = k[3] * w + k[4] * w1 + k[4] * w2 + k[3] * w3;
      w3 = w2;
      w2 = w1;
      w1 = w;
    }
    std::reverse(u.begin(), u.end());
  }
  const int64_t n_out = (np - 1) / r + 1;
  // Places the picking grid so that it ends on the last sample. With n = 100 and r = 3 the output
  // is x[0], x[3] .. x[99] after filtering; with r = 2 it is x[1], x[3] .. x[99].
  const int64_t first = r - r * n_out + np;
  std::vector<double> picked;
  for (int64_t i = first; i < np + 9; i += r)
    picked.push_back(u[i + 8]);
  const int64_t ny = (n + r - 1) / r;
  const int64_t start = lag / r;
  if (start + ny > static_cast<int64_t>(picked.size()))
    return false;
  y->assign(picked.begin() + start, picked.begin() + start + ny);
  return true;
}

// Returns inclusive (first, last) pairs in rising order. The first and last frames are left out
// even when voiced: {0, 5, 5, 0, 7, 0} gives (1, 2) and (4, 4). Fewer than three frames give no
// section.
std::vector<std::pair<int, int>> VoicedSections(const std::vector<double>& f0) {
  std::vector<std::pair<int, int>> sections;
  const int t = static_cast<int>(f0.size());
  int k = 1;
  while (k <= t - 2) {
    if (!(f0[k] > 0.0)) {
      k++;
      continue;
    }
    const int a = k;
    while (k <= t - 2 && f0[k] > 0.0)
      k++;
    sections.push_back({a, k - 1});
  }
  return sections;
}

void RemoveShortSections(std::vector<double>* f0) {
  // The difference is one less than the length, so sections of up to six frames go and seven stay.
  for (const auto& s : VoicedSections(*f0))
    if (s.second - s.first <= kShortSection)
      std::fill(f0->begin() + s.first, f0->begin() + s.second + 1, 0.0);
}

void FillGaps(std::vector<double>* f0) {
  const auto sections = VoicedSections(*f0);
  for (size_t i = 0; i + 1 < sections.size(); i++) {
    const int e1 = sections[i].second;
    const int a2 = sections[i + 1].first;
    const int gap = a2 - e1 - 1;
    if (gap > kLongestGap)
      continue;
    // The line starts 1 Hz above the left edge and ends 1 Hz below the right one. Edges of 100 and
    // 110 with a gap of 4 fill in 102.6, 104.2, 105.8 and 107.4.
    const double left = (*f0)[e1] + 1.0;
    const double right = (*f0)[a2] - 1.0;
    for (int k = 1; k <= gap; k++)
      (*f0)[e1 + k] = left + (right - left) * k / (gap + 1);
  }
}

void RemoveUnreliable(std::vector<std::vector<Pair>>* lists) {
  // Comparing against a copy keeps a removal from affecting the next frame's test, so the result
  // does not depend on frame order.
  const std::vector<std::vector<Pair>> copy = *lists;
  const int t = static_cast<int>(lists->size());
  auto error_against = [&copy](double v, int frame) {
    double best = 1.0;
    for (const Pair& p : copy[frame])
      if (p.first > 0.0)
        best = std::min(best, fabs(v - p.first) / v);
    return best;
  };
  for (int k = 1; k <= t - 2; k++)
    for (Pair& p : (*lists)[k]) {
      if (!(p.first > 0.0))
        continue;
      // One close neighbour is enough: 200 Hz beside 209 differs by 4.5 percent and stays, beside
      // 211 by 5.5 percent and goes. A neighbour frame without candidates counts as an error of 1.
      // The outermost frames are not tested.
      const double e = std::min(error_against(p.first, k - 1),
                                error_against(p.first, k + 1));
      if (e > kUnreliableError)
        p = {0.0, 0.0};
    }
}

}  // namespace harvest_internal

bool EstimateF0Harvest(const std::vector<double>& x,
                       int32_t fs,
                       std::vector<double>* f0,
                       double frame_period_ms,
                       double floor_hz,
                       double ceiling_hz,
                       VocoderWorkspace* workspace) {
  using namespace harvest_internal;
  // The negated comparisons also reject NaN. These early failures leave |f0| untouched; later ones
  // leave it empty.
  if (!(ceiling_hz > floor_hz) || !(floor_hz > 0.0) ||
      !(frame_period_ms > 0.0) || f0 == nullptr || fs < 1 || x.empty())
    return false;
  std::unique_ptr<VocoderWorkspace> own;
  if (workspace == nullptr) {
    own = std::make_unique<VocoderWorkspace>();
    workspace = own.get();
  }
  f0->clear();
  const int r = DecimationRatio(fs);
  std::vector<double>& decimated = workspace->real[0];
  if (r > 1 && !Decimate(x, r, &decimated))
    return false;
  // y may refer to real[0] and is read until refinement ends, so no stage in between may use that
  // slot as scratch.
  const std::vector<double>& y = r > 1 ? decimated : x;
  const double rate = static_cast<double>(fs) / r;
  const int64_t ny = static_cast<int64_t>(y.size());

  double mean = 0.0;
  for (double v : y)
    mean += v;
  mean /= static_cast<double>(ny);
  const double base = 0.9 * floor_hz;
  const int channels = ChannelCount(floor_hz, ceiling_hz);
  // The half length of the longest filter, that of the lowest channel. Adding twice this to the
  // signal keeps the FFT's circular convolution from wrapping round: a rate of 8000 and a floor of
  // 71 give 246, and 8000 samples then need 16384 points.
  const int64_t reach =
      static_cast<int64_t>(2.0 * rate / base / pow(2.0, 1.0 / kChannelsPerOctave));
  const int size = NextPowerOfTwo(ny + 5 + 2 * reach, 32);
  RealFft& fft = *workspace->Real(size);
  std::vector<double>& padded = workspace->real[1];
  padded.assign(size, 0.0);
  // The mean is taken out for the filter bank alone; Refine reads y as it is.
  for (int64_t i = 0; i < ny; i++)
    padded[i] = y[i] - mean;
  Spectrum& spectrum = workspace->spectrum[0];
  if (!fft.Forward(padded, &spectrum))
    return false;

  const int frames =
      static_cast<int>(static_cast<double>(x.size()) * 1000.0 / fs) + 1;
  // Raw candidates, channel by channel.
  // Channel j's candidate at frame k is raw[k * channels + j], so that the
  // candidate scan below reads a frame's channels in a row.
  std::vector<double>& raw = workspace->real[5];
  raw.assign(static_cast<size_t>(channels) * frames, 0.0);
  std::deque<FilterEntry>& cache = FilterCache();
  // Shares its slot with |padded|, which is no longer needed once its spectrum exists.
  std::vector<double>& z = workspace->real[1];
  std::vector<double>& filter = workspace->real[2];
  std::vector<double>& c = workspace->real[3];
  std::vector<double>& d = workspace->real[4];
  filter.resize(size);
  c.resize(ny);
  d.resize(ny > 1 ? ny - 1 : 0);
  std::vector<Pair> lists[4];
  for (int j = 0; j < channels; j++) {
    const double fj = base * pow(2.0, (j + 1.0) / kChannelsPerOctave);
    // Half the filter's length, two periods of the channel's frequency.
    const int64_t h = Nearest(2.0 * rate / fj);
    const Spectrum* g = nullptr;
    for (const FilterEntry& e : cache)
      if (e.size == size && e.rate == rate && e.frequency == fj) {
        g = &e.spectrum;
        break;
      }
    if (g == nullptr) {
      std::fill(filter.begin(), filter.end(), 0.0);
      for (int64_t k = 0; k <= 2 * h && k < size; k++) {
        const double u = h == 0 ? 0.0 : static_cast<double>(k) / (2.0 * h);
        const double nuttall = 0.355768 - 0.487396 * cos(2.0 * kVocoderPi * u) +
                               0.144232 * cos(4.0 * kVocoderPi * u) -
                               0.012604 * cos(6.0 * kVocoderPi * u);
        // The cosine peaks at k = h, so the filter is symmetric and delays every frequency by h
        // samples.
        filter[k] = nuttall * cos(2.0 * kVocoderPi * fj * (k - h) / rate);
      }
      Spectrum computed;
      if (!fft.Forward(filter, &computed))
        return false;
      // Evicts before adding, so the pointer taken below refers to an entry that is still there
      // when it is used.
      if (cache.size() >= kFilterCacheEntries)
        cache.pop_front();
      cache.push_back({size, rate, fj, std::move(computed)});
      g = &cache.back().spectrum;
    }
    if (!fft.InverseOfProduct(spectrum, *g, &z))
      return false;
    for (int64_t l = 0; l < ny; l++)
      c[l] = h + 1 + l < size ? z[h + 1 + l] : 0.0;
    // Zero crossings of the difference are the peaks and dips of the channel's output, which gives
    // two more interval lists.
    for (int64_t l = 0; l + 1 < ny; l++)
      d[l] = c[l + 1] - c[l];
    Intervals(c.data(), c.size(), rate, &lists[0], &lists[1]);
    Intervals(d.data(), d.size(), rate, &lists[2], &lists[3]);
    bool enough = true;
    for (const auto& list : lists)
      enough = enough && list.size() >= 3;
    if (!enough)
      continue;
    // The frames move forwards, so each list's segment only moves forwards:
    // the segment of the last point at or before t (the first or last
    // segment outside the list's span).
    size_t segment[4] = {0, 0, 0, 0};
    for (int k = 0; k < frames; k++) {
      const double t = k / 1000.0;
      double sum = 0.0;
      for (int l = 0; l < 4; l++) {
        const std::vector<Pair>& list = lists[l];
        size_t& i = segment[l];
        while (i + 2 < list.size() && list[i + 1].first <= t)
          i++;
        sum += InterpolateSegment(list, i, t);
      }
      const double mean_f = sum / 4.0;
      // The four lists' average must lie within 10 percent of the channel's centre: 180 to 220 Hz
      // for a channel at 200.
      if (mean_f >= floor_hz && mean_f <= ceiling_hz && mean_f >= 0.9 * fj &&
          mean_f <= 1.1 * fj)
        raw[static_cast<size_t>(k) * channels + j] = mean_f;
    }
  }

  // Candidates: runs of at least 10 neighbouring channels.
  const int limit = CandidateLimit(channels);
  std::vector<std::vector<double>> candidates(frames);
  for (int k = 0; k < frames; k++) {
    const double* row = &raw[static_cast<size_t>(k) * channels];
    int j = 1;
    while (j <= channels - 2 &&
           static_cast<int>(candidates[k].size()) < limit) {
      if (!(row[j] > 0.0)) {
        j++;
        continue;
      }
      const int start = j;
      double sum = 0.0;
      while (j <= channels - 2 && row[j] > 0.0)
        sum += row[j++];
      // A steady tone f passes the 10 percent test in channels from f / 1.1 to f / 0.9, about 11.6
      // channel steps, so a real pitch fills a run of 10 while scattered hits do not. The
      // candidate is the run's average.
      if (j - start >= kMinimumRun)
        candidates[k].push_back(sum / (j - start));
    }
  }

  // Refinement of the neighbours' candidates at each frame.
  std::vector<std::vector<Pair>> refined(frames);
  for (int k = 0; k < frames; k++) {
    const double t = k / 1000.0;
    // Borrowing from three frames on either side lets a frame without a candidate of its own still
    // get one. The candidate is refined at this frame's time, not at its source's.
    for (int n = k - kNeighbourFrames; n <= k + kNeighbourFrames; n++) {
      if (n < 0 || n >= frames)
        continue;
      for (double f : candidates[n]) {
        Pair p;
        if (!Refine(y, rate, f, t, floor_hz, ceiling_hz, workspace, &p))
          return false;
        refined[k].push_back(p);
      }
    }
  }
  RemoveUnreliable(&refined);

  std::vector<double> contour(frames, 0.0);
  for (int k = 0; k < frames; k++) {
    double best = 0.0;
    for (const Pair& p : refined[k])
      if (p.second > best) {
        best = p.second;
        contour[k] = p.first;
      }
  }

  // Step 1: continuity.
  std::vector<double> s(frames, 0.0);
  // A value survives if it continues the line through the two before it or stays close to the last
  // one. 100, 102, 104 passes by the first test although the step is almost 2 percent. The first
  // two frames of a voiced stretch are dropped here; the extension may bring them back.
  for (int k = 0; k + 2 < frames; k++) {
    const double b0 = contour[k], b1 = contour[k + 1], b2 = contour[k + 2];
    if (!(b0 > 0.0 && b1 > 0.0 && b2 > 0.0))
      continue;
    const double predicted = 2.0 * b1 - b0;
    if (fabs(b2 - predicted) / fabs(predicted) <= kContinuityError ||
        fabs(b2 - b1) / b1 <= kContinuityError)
      s[k + 2] = b2;
  }
  // Step 2.
  RemoveShortSections(&s);
  // Step 3: extension from each section's ends along the refined lists.
  std::vector<double> extended = s;
  for (const auto& section : VoicedSections(s)) {
    for (int direction = 0; direction < 2; direction++) {
      const bool forwards = direction == 0;
      double reference = forwards ? s[section.second] : s[section.first];
      int misses = 0;
      const int from = forwards ? section.second + 1 : section.first - 1;
      const int to = forwards ? std::min(section.second + kExtensionFrames, frames - 2)
                              : std::max(1, section.first - kExtensionFrames);
      for (int k = from; forwards ? k <= to : k >= to; k += forwards ? 1 : -1) {
        double chosen = 0.0;
        double best = kExtensionError;
        bool found = false;
        for (const Pair& p : refined[k]) {
          if (!(p.first > 0.0))
            continue;
          const double e = fabs(p.first - reference) / reference;
          // Takes the candidate closest to the last accepted value, within 18 percent. The
          // reference then moves along, so the contour can drift far from where it started in
          // small steps.
          if (e <= best) {
            best = e;
            chosen = p.first;
            found = true;
          }
        }
        if (found) {
          extended[k] = chosen;
          reference = chosen;
          misses = 0;
        } else {
          // Missed frames keep what they had, often 0; FillGaps closes such holes afterwards.
          if (misses == kExtensionMisses)
            break;
          misses++;
        }
      }
    }
  }
  // Step 4.
  FillGaps(&extended);
  // Smoothing, section by section.
  std::vector<double> smoothed(frames, 0.0);
  std::vector<double> work(frames + 2 * kSmoothingPad);
  for (const auto& section : VoicedSections(extended)) {
    const int a = section.first, e = section.second;
    for (int i = 0; i < static_cast<int>(work.size()); i++) {
      const int frame = i - kSmoothingPad;
      // Holds the edge values outside the section, so the zeros of unvoiced frames do not pull its
      // ends down.
      work[i] = frame < a ? extended[a] : frame > e ? extended[e] : extended[frame];
    }
    FilterTwice(&work);
    for (int k = a; k <= e; k++)
      smoothed[k] = work[k + kSmoothingPad];
  }
  const int outputs =
      static_cast<int>(static_cast<double>(x.size()) * 1000.0 /
                       (fs * frame_period_ms)) +
      1;
  f0->resize(outputs);
  for (int m = 0; m < outputs; m++) {
    // Picks the nearest 1 ms frame: a period of 5 takes frames 0, 5, 10 and so on, 201 values for
    // one second. The limit covers a last position that rounds past the end.
    const int64_t at =
        std::min<int64_t>(Nearest(m * frame_period_ms), frames - 1);
    (*f0)[m] = smoothed[at];
  }
  return true;
}

}  // namespace offline
}  // namespace voxcore
