/*
 * Renders a waveform pulse by pulse. SampleF0 spreads the frame F0 over the samples, PlacePulses
 * turns it into pulse positions, and each pulse then reads the envelope and aperiodicity
 * interpolated at its own time. The squared aperiodicity splits the envelope's power between a
 * periodic response and filtered noise; both go through MinimumPhaseInto and are added into the
 * output around the pulse. The workspace's vectors and spectra are scratch, with one slot per
 * purpose within a call.
 */
#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_synthesis.h"

#include <math.h>

#include <algorithm>
#include <complex>
#include <memory>

#include "sdk/voxcore/tts/offline/internal/vocoder/vocoder_workspace.h"

namespace voxcore {
namespace offline {

namespace {

constexpr double kTwoPi = 2.0 * kVocoderPi;
// Unvoiced stretches need pulses too, to carry their noise; at 16 kHz this puts them 32 samples
// apart.
constexpr double kUnvoicedHz = 500.0;

struct Pulse {
  size_t index;
  // Seconds after the sample.
  double shift;
};

// Accumulates phase and places a pulse wherever the phase modulo 2 pi drops by more than pi, which
// marks a completed cycle. This relies on steps below pi, that is, F0 below fs / 2. Fewer than two
// samples give no pulse.
std::vector<Pulse> PlacePulses(const std::vector<double>& f, int32_t fs) {
  std::vector<Pulse> pulses;
  if (f.empty())
    return pulses;
  double phase = f[0] * kTwoPi / fs;
  double wrapped = fmod(phase, kTwoPi);
  for (size_t i = 1; i < f.size(); i++) {
    phase += f[i] * kTwoPi / fs;
    const double next = fmod(phase, kTwoPi);
    if (fabs(next - wrapped) > kVocoderPi) {
      // Zero crossing of the line from wrapped - 2 pi to next, as a fraction of a sample: wrapped
      // 6.2 and next 0.2 give 0.083 / 0.283, about 0.29.
      const double shift =
          std::min(std::max(-(wrapped - kTwoPi) / (next - (wrapped - kTwoPi)), 0.0), 1.0);
      pulses.push_back({i - 1, shift / fs});
    }
    wrapped = next;
  }
  return pulses;
}

}  // namespace

namespace vocoder_internal {

// Voicing is interpolated as 0 or 1 between frames and must exceed one half, so a border falls
// midway. Between 100 Hz and an unvoiced frame, kappa 0.4 still gives a voiced 60 Hz, while kappa
// 0.5 gives the unvoiced default.
void SampleF0(const std::vector<double>& f0, int32_t fs, size_t n,
              double period_ms, int32_t fft_size, std::vector<double>* f,
              std::vector<uint8_t>* voiced) {
  f->assign(n, kUnvoicedHz);
  voiced->assign(n, 0);
  if (f0.empty())
    return;
  const size_t frames = f0.size();
  // Keeps a voiced period shorter than the transform: at 16 kHz and size 1024, the limit of 16.625
  // Hz is about 962 samples.
  const double lowest = static_cast<double>(fs) / fft_size + 1.0;
  for (size_t i = 0; i < n; i++) {
    const double u = static_cast<double>(i) / fs / (period_ms / 1000.0);
    const size_t k = std::min(static_cast<size_t>(u), frames - 1);
    const size_t k2 = std::min(k + 1, frames - 1);
    const double kappa = k == k2 ? 0.0 : u - static_cast<double>(k);
    double g = f0[k], h = f0[k2];
    if (g < lowest)
      g = 0.0;
    if (h < lowest)
      h = 0.0;
    const double vg = g > 0.0 ? 1.0 : 0.0, vh = h > 0.0 ? 1.0 : 0.0;
    if (vg * (1.0 - kappa) + vh * kappa > 0.5) {
      (*voiced)[i] = 1;
      (*f)[i] = g + (h - g) * kappa;
    }
  }
}

std::vector<size_t> PulseIndices(const std::vector<double>& f, int32_t fs) {
  std::vector<size_t> out;
  for (const Pulse& p : PlacePulses(f, fs))
    out.push_back(p.index);
  return out;
}

}  // namespace vocoder_internal

namespace {

// MinimumPhaseSpectrum over caller-held buffers.
bool MinimumPhaseInto(const double* power, RealFft* fft, Spectrum* log_half,
                      std::vector<double>* c, Spectrum* folded, Spectrum* out) {
  const int32_t size = fft->size();
  const int32_t half = size / 2;
  log_half->resize(half + 1);
  // Half the log power is the log magnitude; the floor keeps the logarithm finite for empty bins.
  for (int32_t m = 0; m <= half; m++)
    (*log_half)[m] = log(std::max(power[m], 1e-18)) / 2.0;
  if (!fft->Inverse(*log_half, c))
    return false;
  std::vector<double>& cepstrum = *c;
  // Folding the cepstrum onto positive quefrencies keeps the log magnitude as the real part of its
  // transform and makes the imaginary part the minimum phase. Entries 0 and half are their own
  // mirror images, so they are scaled but not doubled.
  cepstrum[0] /= size;
  cepstrum[half] /= size;
  for (int32_t n = 1; n < half; n++)
    cepstrum[n] *= 2.0 / size;
  for (int32_t n = half + 1; n < size; n++)
    cepstrum[n] = 0.0;
  if (!fft->Forward(cepstrum, folded))
    return false;
  out->resize(half + 1);
  for (int32_t m = 0; m <= half; m++) {
    const double magnitude = exp((*folded)[m].real());
    const double angle = (*folded)[m].imag();
    (*out)[m] = std::complex<double>(magnitude * cos(angle), magnitude * sin(angle));
  }
  return true;
}

}  // namespace

bool MinimumPhaseSpectrum(const std::vector<double>& power,
                          RealFft* fft,
                          Spectrum* out) {
  // MinimumPhaseInto takes a bare pointer and reads size / 2 + 1 values, so the length has to be
  // checked here.
  if (static_cast<int32_t>(power.size()) != fft->size() / 2 + 1)
    return false;
  Spectrum log_half, folded;
  std::vector<double> c;
  return MinimumPhaseInto(power.data(), fft, &log_half, &c, &folded, out);
}

bool SynthesizeFromFeatures(const VocoderFeatures& features,
                            const std::vector<double>& f0,
                            int32_t fs,
                            size_t n,
                            std::vector<double>* out,
                            VocoderWorkspace* workspace) {
  const int32_t size = features.fft_size;
  const size_t frames = features.f0.size();
  const double period = features.frame_period_ms;
  if (fs <= 0 || out == nullptr || f0.empty() || f0.size() != frames ||
      size <= 0)
    return false;
  const size_t bins = static_cast<size_t>(size / 2 + 1);
  if (features.envelope.size() != frames * bins ||
      features.aperiodicity.size() != frames * bins || !(period > 0.0))
    return false;
  // Pulses are added into this buffer, so it must start at zero; without pulses it stays silent.
  out->assign(n, 0.0);
  if (n < 2)
    return true;
  std::unique_ptr<VocoderWorkspace> own;
  if (workspace == nullptr) {
    own = std::make_unique<VocoderWorkspace>();
    workspace = own.get();
  }

  std::vector<double>& f = workspace->real[0];
  std::vector<uint8_t>& voiced = workspace->bytes;
  vocoder_internal::SampleF0(f0, fs, n, period, size, &f, &voiced);
  const std::vector<Pulse> pulses = PlacePulses(f, fs);
  if (pulses.empty())
    return true;
  RealFft& fft = *workspace->Real(size);
  if (!fft.ready())
    return false;
  const int32_t half = size / 2;

  std::vector<double>& dc_window = workspace->real[1];
  dc_window.resize(size);
  double window_sum = 0.0;
  for (int32_t j = 0; j < half; j++) {
    const double v = 0.5 - 0.5 * cos(kTwoPi * (j + 1.0) / (size + 1.0));
    dc_window[j] = dc_window[size - 1 - j] = v;
  }
  // Scaling the window to sum 1 lets dc times the window remove exactly dc in total.
  for (double v : dc_window)
    window_sum += v;
  for (double& v : dc_window)
    v /= window_sum;

  // Every pulse's noise is drawn before any is rendered: pulse l's values
  // are noise[noise_start[l] .. noise_start[l + 1]).
  VocoderRandom random;
  std::vector<double>& noise = workspace->real[2];
  std::vector<size_t> noise_start(pulses.size() + 1, 0);
  noise.clear();
  size_t previous_length = 1;
  for (size_t l = 0; l < pulses.size(); l++) {
    size_t length;
    // The noise lasts until the next pulse. The last pulse repeats the previous length, and a lone
    // pulse has no neighbour to measure, so it gets 2 ms.
    if (pulses.size() == 1)
      length = std::max<size_t>(1, static_cast<size_t>(fs / 500));
    else if (l + 1 < pulses.size())
      length = std::max<size_t>(1, pulses[l + 1].index - pulses[l].index);
    else
      length = previous_length;
    previous_length = length;
    const size_t count = std::min<size_t>(static_cast<size_t>(size), length);
    noise_start[l] = noise.size();
    double mean = 0.0;
    for (size_t i = 0; i < count; i++) {
      const double v = random.Next();
      noise.push_back(v);
      mean += v;
    }
    // length is at least 1, so this never divides by zero; a single draw becomes 0 once its mean
    // is removed.
    mean /= static_cast<double>(count);
    for (size_t i = noise_start[l]; i < noise.size(); i++)
      noise[i] -= mean;
  }
  noise_start[pulses.size()] = noise.size();

  std::vector<double>& envelope = workspace->real[3];
  std::vector<double>& ratio = workspace->real[4];
  std::vector<double>& shaped = workspace->real[5];
  std::vector<double>& padded = workspace->real[6];
  std::vector<double>& p = workspace->real[7];
  std::vector<double>& q = workspace->real[8];
  std::vector<double>& cepstrum = workspace->real[9];
  Spectrum& z = workspace->spectrum[0];
  Spectrum& periodic = workspace->spectrum[1];
  Spectrum& aperiodic = workspace->spectrum[2];
  Spectrum& log_half = workspace->spectrum[3];
  Spectrum& folded = workspace->spectrum[4];
  envelope.resize(bins);
  ratio.resize(bins);
  shaped.resize(bins);
  padded.resize(size);
  for (size_t l = 0; l < pulses.size(); l++) {
    const size_t k_index = pulses[l].index;
    const double b = static_cast<double>(k_index) / fs / (period / 1000.0);
    const size_t c0 = std::min(static_cast<size_t>(floor(b)), frames - 1);
    const size_t c1 = std::min(c0 + 1, frames - 1);
    const double rho = c0 == c1 ? 0.0 : b - static_cast<double>(c0);
    const double* e0 = &features.envelope[c0 * bins];
    const double* e1 = &features.envelope[c1 * bins];
    const double* ap0 = &features.aperiodicity[c0 * bins];
    const double* ap1 = &features.aperiodicity[c1 * bins];
    for (size_t m = 0; m < bins; m++) {
      envelope[m] = e0[m] + (e1[m] - e0[m]) * rho;
      const double a0 = std::min(std::max(ap0[m], 1e-12), kFullyAperiodic);
      const double a1 = std::min(std::max(ap1[m], 1e-12), kFullyAperiodic);
      const double a = a0 + (a1 - a0) * rho;
      // Squaring turns an amplitude share into a power share: 0.5 leaves 0.25 of the envelope to
      // noise and 0.75 to the periodic part.
      ratio[m] = a * a;
    }
    const bool is_voiced = voiced[k_index] != 0;
    // The lowest bin decides: a voiced pulse in a fully aperiodic frame is rendered from noise
    // alone.
    const bool has_periodic = is_voiced && ratio[0] <= 0.999;

    const size_t first = noise_start[l], count = noise_start[l + 1] - first;
    std::copy(noise.begin() + first, noise.begin() + first + count, padded.begin());
    std::fill(padded.begin() + count, padded.end(), 0.0);
    if (!fft.Forward(padded, &z))
      return false;

    double dc = 0.0;
    if (has_periodic) {
      for (size_t m = 0; m < bins; m++)
        shaped[m] = envelope[m] * (1.0 - ratio[m]) + 1e-12;
      if (!MinimumPhaseInto(shaped.data(), &fft, &log_half, &cepstrum, &folded, &periodic))
        return false;
      // The delay's phase -2 pi shift fs / S m, rotated bin by bin.
      PhaseRotator delay(0.0, -kTwoPi * pulses[l].shift * fs / size);
      for (size_t m = 0; m < bins; m++, delay.Advance())
        periodic[m] *= std::complex<double>(delay.cos(), delay.sin());
      if (!fft.Inverse(periodic, &p))
        return false;
      for (int32_t j = 0; j < half; j++)
        dc += p[j];
    }
    // An unvoiced pulse gives the noise the whole envelope, whatever the analysed aperiodicity,
    // since the caller's F0 may silence voicing in a periodic frame.
    for (size_t m = 0; m < bins; m++)
      shaped[m] = is_voiced ? envelope[m] * ratio[m] : envelope[m];
    if (!MinimumPhaseInto(shaped.data(), &fft, &log_half, &cepstrum, &folded, &aperiodic))
      return false;
    for (size_t m = 0; m < bins; m++)
      aperiodic[m] *= z[m];
    if (!fft.Inverse(aperiodic, &q))
      return false;

    // A burst of count unit-variance values has energy near count, so the single periodic impulse
    // is raised by its square root to match.
    const double gain = sqrt(static_cast<double>(count));
    for (int32_t big_l = 0; big_l < size; big_l++) {
      // Signed, because the span can start before sample 0. With size 1024, big_l 512 reads j = 0
      // at k_index + 1, and big_l 0 reads j = 512 at k_index - 511.
      const int64_t o = static_cast<int64_t>(k_index) + big_l - half + 1;
      if (o < 0 || o >= static_cast<int64_t>(n))
        continue;
      const int32_t j = big_l < half ? half + big_l : big_l - half;
      // Only the first half of p is used, and dc is its sum, so the windowed correction brings the
      // periodic part's total to zero. Dividing by size below supplies the 1/n that Inverse omits.
      double periodic_value = 0.0;
      if (has_periodic)
        periodic_value = big_l < half ? -dc * dc_window[big_l]
                                      : p[j] - dc * dc_window[big_l];
      (*out)[o] += (periodic_value * gain + q[j]) / size;
    }
  }
  return true;
}

}  // namespace offline
}  // namespace voxcore
