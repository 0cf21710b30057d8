/*
 * Turns a signal into per-frame vocoder features: F0, a smoothed power envelope and an
 * aperiodicity row. AnalyzeVocoderFeatures estimates F0 first, because the window lengths and
 * smoothing widths of the later steps follow from it. It then computes an envelope for each frame,
 * tests the voiced frames by their low-band energy, and runs the band analysis on those that pass.
 * The envelope and voicing passes share the workspace's buffers one after the other. The dither
 * comes from one random stream, so the number and order of draws affect the output.
 */
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_analysis.h"

#include <math.h>

#include <algorithm>
#include <complex>
#include <memory>

#include "sdk/voxcore/tts/offline/internal/vocoder/harvest_f0.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_fft.h"
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

namespace voxcore {
namespace offline {

namespace {

// Lower bound for divisors and for arguments of log, so that silence gives finite values.
constexpr double kTiny = 1e-18;
// Both the spacing of the aperiodicity bands and the half-width of the window around each band
// centre.
constexpr double kBandHz = 3000.0;
constexpr double kVoicingThreshold = 0.85;

// Starts at 32, the smallest size RealFft accepts, and doubles: 1201 gives 2048. The stop at 2^30
// keeps the result within int32_t, so a larger n gets a size below n.
int32_t PowerOfTwoAtLeast(int64_t n) {
  int64_t size = 32;
  while (size < n && size < (int64_t{1} << 30))
    size *= 2;
  return static_cast<int32_t>(size);
}

std::vector<double> Power(const Spectrum& s) {
  std::vector<double> p(s.size());
  for (size_t i = 0; i < s.size(); i++)
    p[i] = std::norm(s[i]);
  return p;
}

// SmoothSpectrumLinear into |out| (which may be |s|), |cumulative| being
// scratch.
void SmoothInto(const std::vector<double>& s, int32_t fs, int32_t size,
                double width_hz, bool floor, std::vector<double>* cumulative,
                std::vector<double>* out);

// The buffers one frame's envelope works in.
struct EnvelopeScratch {
  // Borrowed pointers into the workspace. They must name distinct buffers, since several are in
  // use at once; SmoothInto, for one, reads |power| while it fills |cumulative|.
  std::vector<double>* window;
  std::vector<double>* segment;
  std::vector<double>* power;
  std::vector<double>* cumulative;
  std::vector<double>* cepstrum;
  Spectrum* spectrum;
  Spectrum* log_spectrum;
};

// One frame's envelope into |out| (size / 2 + 1 values).
bool EnvelopeFrame(const std::vector<double>& x, int32_t fs, double t,
                   double f0, RealFft* fft, const EnvelopeScratch& scratch,
                   double* out) {
  const int32_t size = fft->size();
  const int64_t n = static_cast<int64_t>(x.size());
  // The lowest F0 whose three-period window still fits the FFT: there h is size / 2 - 1 and the
  // span size - 1. At 16000 Hz and size 1024 it is about 47 Hz. Unvoiced frames, with F0 0, fall
  // below it and are analysed as if at 500 Hz, a span of 97 samples.
  const double floor_hz = 3.0 * fs / (size - 3.0);
  const double f = f0 > floor_hz ? f0 : 500.0;
  const int64_t h = static_cast<int64_t>(1.5 * fs / f + 0.5);
  const int64_t span = 2 * h + 1;
  if (span > size)
    return false;
  std::vector<double>& w = *scratch.window;
  w.resize(span);
  double energy = 0.0;
  // The Hann angle pi f (k - h) / (1.5 fs), rotated sample by sample.
  PhaseRotator angle(kVocoderPi * f * static_cast<double>(-h) / (1.5 * fs),
                     kVocoderPi * f / (1.5 * fs));
  for (int64_t k = 0; k < span; k++, angle.Advance()) {
    w[k] = 0.5 * angle.cos() + 0.5;
    energy += w[k] * w[k];
  }
  // Scaling the window to unit energy keeps the envelope's level from changing with the window
  // length, and so with F0.
  const double norm = sqrt(energy);
  double weight = 0.0;
  for (double& v : w) {
    v /= norm;
    weight += v;
  }
  // The window is centred on the sample nearest to t. The slight excess over 0.5 still rounds up a
  // product that came out a hair below a half.
  const int64_t a = static_cast<int64_t>(fs * t + 0.501) - h;
  std::vector<double>& g = *scratch.segment;
  g.assign(size, 0.0);
  double sum = 0.0;
  for (int64_t k = 0; k < span; k++) {
    // Indices beyond either end are clamped, so the first or last sample is repeated there.
    g[k] = w[k] * x[std::max<int64_t>(0, std::min(a + k, n - 1))];
    sum += g[k];
  }
  // Subtracting the mean in the window's own shape makes the segment sum to zero and leaves no
  // step at its edges.
  const double dc = sum / std::max(weight, kTiny);
  for (int64_t k = 0; k < span; k++)
    g[k] -= w[k] * dc;
  Spectrum& spectrum = *scratch.spectrum;
  if (!fft->Forward(g, &spectrum))
    return false;
  std::vector<double>& p = *scratch.power;
  p.resize(spectrum.size());
  for (size_t j = 0; j < spectrum.size(); j++)
    p[j] = std::norm(spectrum[j]);
  // The mirror must come before smoothing, which would otherwise spread the dip near 0 Hz into the
  // bins around it.
  AddDcMirror(&p, f, fs, size);
  // Smoothing over two thirds of F0 flattens the harmonics. The floor keeps the values positive
  // for the log below.
  SmoothInto(p, fs, size, 2.0 * f / 3.0, true, scratch.cumulative, &p);
  Spectrum& log_spectrum = *scratch.log_spectrum;
  log_spectrum.resize(p.size());
  for (size_t j = 0; j < p.size(); j++)
    log_spectrum[j] = log(std::max(p[j], kTiny));
  std::vector<double>& cepstrum = *scratch.cepstrum;
  if (!fft->Inverse(log_spectrum, &cepstrum))
    return false;
  // The lifter depends on min(k, S - k) only; its angle pi f q, q = k / fs,
  // is rotated, and cos(2 pi f q) = 1 - 2 sin^2(pi f q).
  PhaseRotator lifter_angle(0.0, kVocoderPi * f / fs);
  // The sine quotient is zero at q = 1 / f, one pitch period, which removes the remaining harmonic
  // ripple: at 200 Hz and 16000 Hz that is k = 80. The second factor, 1.3 - 0.3 cos(2 pi f q),
  // makes up for some of the smoothing. At k = 0 both are 1, so the mean log level is kept.
  // Dividing by size undoes the unscaled transform pair.
  for (int32_t k = 0; k <= size / 2; k++, lifter_angle.Advance()) {
    const double q = k / static_cast<double>(fs);
    const double s = lifter_angle.sin();
    const double lifter = k == 0 ? 1.0 : s / (kVocoderPi * f * q);
    const double factor = lifter * (1.3 - 0.3 * (1.0 - 2.0 * s * s)) / size;
    cepstrum[k] *= factor;
    // Both halves must get the same factor, or the spectrum would not stay real. Bins 0 and size /
    // 2 are their own mirror images and must not be scaled twice.
    if (k > 0 && k < size - k)
      cepstrum[size - k] *= factor;
  }
  if (!fft->Forward(cepstrum, &spectrum))
    return false;
  for (int32_t j = 0; j <= size / 2; j++)
    out[j] = exp(spectrum[j].real());
  return true;
}

// Gives, per bin, power times group delay in samples. With a the spectrum of the segment and b
// that of the segment weighted by sample index, this is the real part of b times the conjugate of
// a. The segment covers four periods and is first scaled to unit energy, so that the early and
// late centroids weigh alike. Cutting it advances |random| by one draw per window sample.
bool BandCentroid(const std::vector<double>& x, int32_t fs, RealFft* fft,
                  VocoderRandom* random, double t, double f,
                  std::vector<double>* centroid) {
  std::vector<double> segment;
  if (!CutWindowedSegment(x, fs, SegmentWindow::kBlackman, fft->size(), random,
                          t, f, 4.0, &segment))
    return false;
  double energy = 0.0;
  for (double v : segment)
    energy += v * v;
  const double scale = 1.0 / sqrt(std::max(energy, kTiny));
  for (double& v : segment)
    v *= scale;
  Spectrum a, b;
  if (!fft->Forward(segment, &a))
    return false;
  for (size_t i = 0; i < segment.size(); i++)
    segment[i] *= static_cast<double>(i + 1);
  if (!fft->Forward(segment, &b))
    return false;
  centroid->resize(a.size());
  for (size_t j = 0; j < a.size(); j++)
    (*centroid)[j] = b[j].real() * a[j].real() + b[j].imag() * a[j].imag();
  return true;
}

// The band pass of one marked frame: its aperiodicity row (envelope bins).
bool BandFrame(const std::vector<double>& x, int32_t fs, int32_t bands,
               int32_t envelope_size, RealFft* fft, VocoderRandom random,
               double t, double f0, double* out) {
  const int32_t size = fft->size();
  // BandFftSize allows for four periods of 47 Hz, so a lower F0 is raised to that to keep the
  // window within the FFT.
  const double f = std::max(f0, 47.0);
  std::vector<double> early, late;
  // The two centres lie half a period apart. The early one must come first, as both draw from the
  // same random stream.
  if (!BandCentroid(x, fs, fft, &random, t - 0.25 / f, f, &early) ||
      !BandCentroid(x, fs, fft, &random, t + 0.25 / f, f, &late))
    return false;
  std::vector<double> centroid(early.size());
  for (size_t j = 0; j < early.size(); j++)
    centroid[j] = early[j] + late[j];
  AddDcMirror(&centroid, f, fs, size);

  std::vector<double> segment;
  if (!CutWindowedSegment(x, fs, SegmentWindow::kHann, size, &random, t, f,
                          4.0, &segment))
    return false;
  Spectrum spectrum;
  if (!fft->Forward(segment, &spectrum))
    return false;
  std::vector<double> power = Power(spectrum);
  AddDcMirror(&power, f, fs, size);
  power = SmoothSpectrumLinear(power, fs, size, f, true);

  // Dividing the summed centroid by the smoothed power leaves a delay curve. The power was
  // floored, so weak bins do not divide by zero.
  std::vector<double> delay(centroid.size());
  for (size_t j = 0; j < delay.size(); j++)
    delay[j] = centroid[j] / std::max(power[j], kTiny);
  const std::vector<double> d1 = SmoothSpectrumLinear(delay, fs, size, f / 2.0, false);
  const std::vector<double> d2 = SmoothSpectrumLinear(d1, fs, size, f, false);
  // Taking away the more heavily smoothed copy removes the slow trend and leaves the variation on
  // the scale of the harmonics.
  for (size_t j = 0; j < delay.size(); j++)
    delay[j] = d1[j] - d2[j];

  // At 16000 Hz with size 2048, k_half is 384 and length 769. The guard below matters because
  // |band| has |size| elements and is written up to length - 1.
  const int64_t k_half = static_cast<int64_t>(kBandHz * size / fs);
  const int64_t length = 2 * k_half + 1;
  if (size < length)
    return false;
  std::vector<double> nuttall(length);
  for (int64_t m = 0; m < length; m++) {
    const double u = k_half == 0 ? 0.0 : static_cast<double>(m) / (2.0 * k_half);
    nuttall[m] = 0.355768 - 0.487396 * cos(2.0 * kVocoderPi * u) +
                 0.144232 * cos(4.0 * kVocoderPi * u) - 0.012604 * cos(6.0 * kVocoderPi * u);
  }
  const int64_t boundary = static_cast<int64_t>(size * 8.0 / length + 0.5);
  const int64_t half = size / 2;
  std::vector<double> coarse(bands);
  std::vector<double> band(size);
  for (int32_t b = 0; b < bands; b++) {
    std::fill(band.begin(), band.end(), 0.0);
    // First bin of the window centred on band b: 0 for the first band in the example above. Bins
    // outside 0 .. half are skipped and stay zero.
    const int64_t s = static_cast<int64_t>(kBandHz * (b + 1) * size / fs) - k_half;
    for (int64_t m = 0; m < length; m++)
      if (s + m >= 0 && s + m < half + 1)
        band[m] = delay[s + m] * nuttall[m];
    if (!fft->Forward(band, &spectrum))
      return false;
    std::vector<double> p = Power(spectrum);
    // Sorting and then summing makes p[i] the total of the i + 1 weakest bins, with the full
    // energy in p[half].
    std::sort(p.begin(), p.end());
    for (size_t i = 1; i < p.size(); i++)
      p[i] += p[i - 1];
    // The share left when the boundary + 1 strongest bins are excluded. With size 2048 and length
    // 769, boundary is 21 and at is 1002, so 22 of 1025 bins are left out. Energy gathered in a
    // few bins therefore gives a low value, and energy spread evenly one near 0 dB.
    const int64_t e = half + 1 - boundary;
    const int64_t at = e < 3 ? 0 : e - 2;
    double value = 10.0 * log10(std::max(p[at] / std::max(p[half], kTiny), kTiny));
    // The correction grows with pitch: 200 Hz adds 2 dB and 50 Hz takes away 1. The cap keeps
    // aperiodicity from exceeding 1.
    coarse[b] = std::min(value + (f - 100.0) / 50.0, 0.0);
  }

  // The coarse axis in dB: -60 at 0 Hz, the bands, ~0 at fs / 2.
  std::vector<double> axis, db;
  // ApeBands keeps the top band at least 3000 Hz below fs / 2, so the axis rises strictly.
  axis.push_back(0.0);
  db.push_back(-60.0);
  for (int32_t b = 0; b < bands; b++) {
    axis.push_back(kBandHz * (b + 1));
    db.push_back(coarse[b]);
  }
  axis.push_back(fs / 2.0);
  db.push_back(-1e-12);
  for (int32_t j = 0; j <= envelope_size / 2; j++) {
    const double freq = static_cast<double>(fs) * j / envelope_size;
    size_t i = 0;
    // Stops at the last interval at the latest, so axis[i + 1] exists even for fs / 2.
    while (i + 2 < axis.size() && axis[i + 1] < freq)
      i++;
    const double width = axis[i + 1] - axis[i];
    const double value =
        width == 0.0 ? db[i] : db[i] + (db[i + 1] - db[i]) * (freq - axis[i]) / width;
    // Interpolation is in dB and the output is an amplitude ratio: halfway between -60 and -20 dB
    // gives -40 dB, or 0.01.
    out[j] = pow(10.0, value / 20.0);
  }
  return true;
}

}  // namespace

// Approximates a normal deviate by adding twelve uniform values from a xorshift generator and
// subtracting their mean, 6; the variance is close to 1. Each term has 28 bits, so the sum stays
// below 12 * 2^28 and cannot overflow 32 bits. One call steps the generator twelve times.
double VocoderRandom::Next() {
  uint32_t sum = 0;
  for (int i = 0; i < 12; i++) {
    const uint32_t t = x_ ^ (x_ << 11);
    x_ = y_;
    y_ = z_;
    z_ = w_;
    w_ = w_ ^ (w_ >> 19) ^ t ^ (t >> 8);
    sum += w_ >> 4;
  }
  return static_cast<double>(sum) * (1.0 / 268435456.0) - 6.0;
}

// Linear interpolation with the ends held: for {10, 20}, u = 0.25 gives 12.5 and u = 3 gives 20.
// SmoothInto and AddDcMirror rely on the clamping for positions past the ends.
double InterpolateAtIndex(const std::vector<double>& v, double u) {
  if (v.empty())
    return 0.0;
  const double last = static_cast<double>(v.size() - 1);
  u = std::min(std::max(u, 0.0), last);
  const size_t k = static_cast<size_t>(u);
  const size_t next = std::min(k + 1, v.size() - 1);
  return v[k] + (v[next] - v[k]) * (u - static_cast<double>(k));
}

// Adds to each bin from 0 Hz up to F0 the value found at F0 minus its frequency, filling in the
// region below the first harmonic. At 200 Hz, 16000 Hz and size 1024, u is 12.8: bin 0 gains the
// value at 12.8 and bin 12 that at 0.8. The copy is needed because these positions overlap the
// bins being changed.
void AddDcMirror(std::vector<double>* s, double f0, int32_t fs, int32_t size) {
  const double u = f0 * size / fs;
  const int64_t whole = static_cast<int64_t>(u);
  if (whole < 0)
    return;
  const std::vector<double> copy = *s;
  const int64_t count = std::min<int64_t>(whole + 1, static_cast<int64_t>(s->size()));
  for (int64_t i = 0; i < count; i++)
    (*s)[i] += InterpolateAtIndex(copy, u - static_cast<double>(i));
}

std::vector<double> SmoothSpectrumLinear(const std::vector<double>& s,
                                         int32_t fs,
                                         int32_t size,
                                         double width_hz,
                                         bool floor) {
  std::vector<double> out, cumulative;
  SmoothInto(s, fs, size, width_hz, floor, &cumulative, &out);
  return out;
}

namespace {

// Moving average over |width_hz|, taken as the difference of a running integral at the two edges,
// so the cost does not grow with the width. A spectrum that is too short or a width that is not
// positive gives zeros. |cumulative| must be neither |s| nor |out|.
void SmoothInto(const std::vector<double>& s, int32_t fs, int32_t size,
                double width_hz, bool floor, std::vector<double>* cumulative,
                std::vector<double>* out) {
  const int64_t half = size / 2;
  if (static_cast<int64_t>(s.size()) < half + 1 || width_hz <= 0.0) {
    out->assign(half + 1, 0.0);
    return;
  }
  const double delta = static_cast<double>(fs) / size;
  // Margin in bins on either side, enough for half the width to stay inside the integral: 133.3 Hz
  // at 15.625 Hz per bin gives 9.
  const int64_t b = static_cast<int64_t>(width_hz / delta) + 1;
  const int64_t total = half + 2 * b + 1;
  auto at = [&s, half](int64_t i) { return s[std::min(std::max<int64_t>(i, 0), half)]; };
  std::vector<double>& c = *cumulative;
  c.resize(total);
  double running = 0.0;
  for (int64_t k = 0; k < total; k++) {
    double m;
    // The spectrum is reflected about bin 0 and bin |half| without repeating those bins, so the
    // edges are averaged over real neighbours and not over zeros.
    if (k < b)
      m = at(b - k);
    else if (k < b + half)
      m = at(k - b);
    else
      m = at(half - (k - b - half));
    running += delta * m;
    c[k] = running;
  }
  // |s| is read no more: |out| may be it.
  out->resize(half + 1);
  // c[k] is the integral up to the upper edge of its bin, half a bin above the centre. This is the
  // frequency of that edge for k = 0, and it turns a frequency into an index of c. Without the
  // half bin the result would shift.
  const double origin = -delta * (b - 0.5);
  for (int64_t j = 0; j <= half; j++) {
    const double f = j * delta;
    const double low = InterpolateAtIndex(c, (f - width_hz / 2.0 - origin) / delta);
    const double high = InterpolateAtIndex(c, (f + width_hz / 2.0 - origin) / delta);
    double diff = high - low;
    if (floor)
      diff = std::max(diff, kTiny);
    (*out)[j] = diff / width_hz;
  }
}

}  // namespace

// Cuts |ratio| periods of |f0| around time t, windows them and pads with zeros to |size|; 3
// periods of 200 Hz at 16000 Hz are 241 samples. |f0| must be positive. The faint noise keeps
// digital silence from giving an all-zero segment. A successful cut draws one random value per
// window sample, a refused one draws none, and AnalyzeVocoderFeatures counts on that number.
bool CutWindowedSegment(const std::vector<double>& x,
                        int32_t fs,
                        SegmentWindow window,
                        int32_t size,
                        VocoderRandom* random,
                        double t,
                        double f0,
                        double ratio,
                        std::vector<double>* segment) {
  const int64_t h = static_cast<int64_t>(fs * ratio / f0 * 0.5 + 0.5);
  const int64_t span = 2 * h + 1;
  if (size < span || x.empty())
    return false;
  const int64_t n = static_cast<int64_t>(x.size());
  const int64_t a = static_cast<int64_t>(t * fs + 0.501) - h;
  segment->assign(size, 0.0);
  std::vector<double> w(span);
  double sum = 0.0, weight = 0.0;
  // The angle pi tau f0, tau = (i - h) 2 / ratio / fs, rotated sample by
  // sample; cos(2 pi tau f0) = 2 cos^2(pi tau f0) - 1.
  PhaseRotator angle(kVocoderPi * (static_cast<double>(-h) * 2.0 / ratio / fs) * f0,
                     kVocoderPi * (2.0 / ratio / fs) * f0);
  for (int64_t i = 0; i < span; i++, angle.Advance()) {
    const double c = angle.cos();
    w[i] = window == SegmentWindow::kHann ? 0.5 * c + 0.5
                                          : 0.42 + 0.5 * c + 0.08 * (2.0 * c * c - 1.0);
    const double sample = x[std::max<int64_t>(0, std::min(a + i, n - 1))];
    (*segment)[i] = w[i] * (sample + 1e-6 * random->Next());
    sum += (*segment)[i];
    weight += w[i];
  }
  const double dc = sum / std::max(weight, kTiny);
  for (int64_t i = 0; i < span; i++)
    (*segment)[i] -= w[i] * dc;
  return true;
}

namespace vocoder_internal {

// Room for three periods of the lowest F0, and at least 25 ms: at 16000 Hz and 71 Hz the need is
// 677 and the size 1024. The 25 ms also cover EnvelopeFrame's 500 Hz fallback.
int32_t EnvelopeFftSize(int32_t fs, double floor_hz) {
  const int64_t need = std::max<int64_t>(
      {static_cast<int64_t>(ceil(3.0 * fs / floor_hz)),
       static_cast<int64_t>(0.025 * fs), 1});
  return PowerOfTwoAtLeast(need);
}

// Bands are centred on multiples of 3000 Hz, five at most: 1 at 16000 Hz, 5 at 48000 Hz and 0
// below 12000 Hz.
int32_t ApeBands(int32_t fs) {
  return static_cast<int32_t>(std::min(fs / 2.0 - kBandHz, 15000.0) / kBandHz);
}

// Three periods of 40 Hz, matching the ratio and lower F0 limit in the voicing pass; change them
// together.
int32_t VoicingFftSize(int32_t fs) {
  return PowerOfTwoAtLeast(static_cast<int64_t>(3.0 * fs / 40.0 + 1.0));
}

int32_t BandFftSize(int32_t fs) {
  return PowerOfTwoAtLeast(static_cast<int64_t>(4.0 * fs / 47.0 + 1.0));
}

bool NeedsBandAnalysis(double ratio) {
  return ratio > kVoicingThreshold;
}

}  // namespace vocoder_internal

// Once the arguments are accepted, |features| is overwritten, so after a later failure it may be
// partly filled. Rows are stored one after another, size / 2 + 1 values per frame.
bool AnalyzeVocoderFeatures(const std::vector<double>& x,
                            int32_t fs,
                            const VocoderAnalysisSettings& settings,
                            VocoderFeatures* features,
                            VocoderWorkspace* workspace) {
  using namespace vocoder_internal;
  const double period = settings.frame_period_ms;
  // The negated comparisons also reject NaN settings.
  if (features == nullptr || fs < 1 || x.empty() || !std::isfinite(period) ||
      period <= 0.0 || !(settings.floor_hz > 0.0) ||
      !(settings.ceiling_hz > settings.floor_hz))
    return false;
  std::unique_ptr<VocoderWorkspace> own;
  if (workspace == nullptr) {
    own = std::make_unique<VocoderWorkspace>();
    workspace = own.get();
  }
  // Cleared field by field: a caller that analyses region after region into
  // one record keeps its capacity.
  features->f0.clear();
  features->envelope.clear();
  features->aperiodicity.clear();
  features->hop = 0;
  features->fft_size = 0;
  features->frame_period_ms = period;
  // Truncated, so 5 ms at 22050 Hz gives 110 rather than 110.25. Frame times below come from the
  // period, not from the hop, and do not drift.
  features->hop = std::max<int32_t>(1, static_cast<int32_t>(period / 1000.0 * fs));
  const int32_t size = EnvelopeFftSize(fs, settings.floor_hz);
  features->fft_size = size;
  if (!EstimateF0Harvest(x, fs, &features->f0, period, settings.floor_hz,
                         settings.ceiling_hz, workspace))
    return false;
  const size_t frames = static_cast<size_t>(
                            static_cast<double>(x.size()) * 1000.0 / (period * fs)) +
                        1;
  // F0 is indexed by the same frame number as the rows below, so the two counts have to agree.
  if (features->f0.size() != frames || frames == 0)
    return false;
  const size_t bins = static_cast<size_t>(size / 2 + 1);

  RealFft& fft = *workspace->Real(size);
  if (!fft.ready())
    return false;
  features->envelope.assign(frames * bins, 0.0);
  const EnvelopeScratch scratch = {&workspace->real[0], &workspace->real[1],
                                   &workspace->real[2], &workspace->real[3],
                                   &workspace->real[4], &workspace->spectrum[0],
                                   &workspace->spectrum[1]};
  for (size_t i = 0; i < frames; i++)
    if (!EnvelopeFrame(x, fs, i * period / 1000.0, features->f0[i], &fft, scratch,
                       &features->envelope[i * bins]))
      return false;

  // Frames that are unvoiced or fail the voicing test keep this value, as does the whole signal
  // when the rate leaves no room for a band.
  features->aperiodicity.assign(frames * bins, kFullyAperiodic);
  const int32_t bands = ApeBands(fs);
  if (bands < 1)
    return true;
  RealFft& voicing_fft = *workspace->Real(VoicingFftSize(fs));
  RealFft& band_fft = *workspace->Real(BandFftSize(fs));
  if (!voicing_fft.ready() || !band_fft.ready())
    return false;
  const int32_t sl = voicing_fft.size();
  // At 16000 Hz and size 2048 these are 13, 512 and 1012. The upper two are held to sl / 2, the
  // last bin of the spectrum.
  const int64_t b0 = static_cast<int64_t>(ceil(100.0 * sl / fs));
  const int64_t b1 = std::min<int64_t>(static_cast<int64_t>(ceil(4000.0 * sl / fs)), sl / 2);
  const int64_t b2 = std::min<int64_t>(static_cast<int64_t>(ceil(7900.0 * sl / fs)), sl / 2);
  VocoderRandom random;
  struct Marked {
    size_t frame;
    VocoderRandom state;
  };
  std::vector<Marked> marked;
  // Reuses buffers of the envelope pass, which has finished with them by now.
  std::vector<double>& segment = workspace->real[0];
  Spectrum& spectrum = workspace->spectrum[0];
  for (size_t k = 0; k < frames; k++) {
    const double f0 = features->f0[k];
    if (!(f0 > 0.0))
      continue;
    const double t = k * period / 1000.0;
    // A segment that cannot be cut or transformed leaves the frame fully aperiodic and does not
    // fail the analysis.
    if (!CutWindowedSegment(x, fs, SegmentWindow::kBlackman, sl, &random, t,
                            std::max(f0, 40.0), 3.0, &segment) ||
        !voicing_fft.Forward(segment, &spectrum))
      continue;
    double e1 = 0.0, e2 = 0.0;
    for (int64_t j = b0 + 1; j <= b2; j++) {
      const double p = std::norm(spectrum[j]);
      if (j <= b1)
        e1 += p;
      e2 += p;
    }
    // The share of the energy between 100 and 7900 Hz that lies below 4000 Hz; it must exceed
    // 0.85. Silence gives about 0 thanks to the floor on e2.
    if (!NeedsBandAnalysis(e1 / std::max(e2, kTiny)))
      continue;
    // The generator is saved as it stands after the voicing draws, which is where BandFrame has to
    // start.
    marked.push_back({k, random});
    const int64_t h4 =
        static_cast<int64_t>(0.5 + 0.5 * 4.0 * fs / std::max(f0, 47.0));
    // Skips what BandFrame will draw from its copy: two centroid segments and one Hann segment,
    // each 2 * h4 + 1 values. At 200 Hz and 16000 Hz, h4 is 160 and 963 calls are skipped. Later
    // frames thus get the same noise as if the band pass ran here; a change to BandFrame's windows
    // must be matched in this count.
    for (int64_t i = 0; i < 3 * (2 * h4 + 1); i++)
      random.Next();
  }
  // Each frame brings its own generator state, so its noise does not depend on the order of this
  // loop.
  for (const Marked& m : marked) {
    if (!BandFrame(x, fs, bands, size, &band_fft, m.state,
                   m.frame * period / 1000.0, features->f0[m.frame],
                   &features->aperiodicity[m.frame * bins]))
      return false;
  }
  return true;
}

}  // namespace offline
}  // namespace voxcore
