/*
 * Estimates the probability of voice from 16-bit audio in frames of 30 ms. Chunks are converted to
 * 16 kHz mono and gathered until 480 samples are there; features of three 10 ms subframes then go
 * to two Gaussian mixtures, one for noise and one for voice. Their verdict is combined with the
 * yes or no of the WebRTC detector. A history of recent results gives the prior of the next
 * subframe, so subframes must be handled in time order. Between full frames the last probability
 * is returned again.
 */
#include "src/vad/vek_vad.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "src/common/resample_core_ex.h"
#include "src/vad/vek_vad_features.h"
#include "src/vad/webrtc_vad.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSubframes = 3;
constexpr int kFrame = 480;  // 30 ms at 16 kHz
constexpr int kHistory = 500;
// Longest run of high values, in subframes, that counts as a burst between two low ones.
constexpr int kBurstWidth = 7;
constexpr double kBurstThreshold = 0.2;
constexpr double kInitialPrior = 0.3;
// Size of the stack array in VekGmm_Density; a model of higher dimension is refused there.
constexpr int kMaxDimension = 10;

// Mixture tables: log-weights with the normalisation folded in, means in
// feature order (log pitch gain, spectral peak Hz, pitch Hz), symmetric
// inverse covariances written out in full.
constexpr double kNoiseLogWeights[12] = {
    -1.09422832086193e+01,
    -1.10847897513425e+01,
    -1.36767587732187e+01,
    -1.79789356118641e+01,
    -1.42830169160894e+01,
    -1.56500228061379e+01,
    -1.83124990950113e+01,
    -1.69979436177477e+01,
    -1.12329424387828e+01,
    -1.41311785780639e+01,
    -1.47171861448585e+01,
    -1.35963362781839e+01,
};
constexpr double kNoiseMeans[12 * 3] = {
    -2.01386094766163e+00, 1.69702162045397e+02, 7.41715804872181e+01,
    -1.94684591777290e+00, 1.42398396732668e+02, 1.64186321157831e+02,
    -2.29319297562437e+00, 3.86415425589868e+02, 2.13452215267125e+02,
    -3.25487177070268e+00, 1.08668712553616e+03, 2.33119949467419e+02,
    -2.13159632447467e+00, 4.83821702557717e+03, 6.86786166673740e+01,
    -2.26171410780526e+00, 4.79420193982422e+03, 1.53222513286450e+02,
    -3.32166740703185e+00, 4.35161135834358e+03, 1.33206448431316e+02,
    -2.19290322814343e+00, 3.98325506609408e+03, 2.13249167359934e+02,
    -2.02898459255404e+00, 7.37039893155007e+03, 1.12518527491926e+02,
    -2.26150236399500e+00, 1.54896745196145e+03, 1.49717357868579e+02,
    -2.00417668301790e+00, 3.82434760310304e+03, 1.07438913004312e+02,
    -2.30193040814533e+00, 1.43953696546439e+03, 7.04085275122649e+01,
};
constexpr double kNoiseInverseCovariances[12 * 9] = {
    7.36219567592941e+00, 4.83060785179861e-03, 1.23335151497610e-02,
    4.83060785179861e-03, 1.65289507047817e-04, -2.41490588169997e-04,
    1.23335151497610e-02, -2.41490588169997e-04, 6.59472060689382e-03,
    8.70265239309140e+00, -5.30636201431086e-04, 5.44014966585347e-03,
    -5.30636201431086e-04, 3.11095453521008e-04, -1.86287206836035e-04,
    5.44014966585347e-03, -1.86287206836035e-04, 6.29493388790744e-04,
    4.53467851955055e+00, -3.92977536695197e-03, -2.46521420693317e-03,
    -3.92977536695197e-03, 4.94650752632750e-05, -1.08587438501826e-05,
    -2.46521420693317e-03, -1.08587438501826e-05, 9.28793975422261e-05,
    9.26817997114275e-01, -4.03976069276753e-04, -3.56441427392165e-03,
    -4.03976069276753e-04, 2.51976251631430e-06, 1.46914206734572e-07,
    -3.56441427392165e-03, 1.46914206734572e-07, 8.19914567685373e-05,
    7.61715986787441e+00, -1.54889041216888e-04, 2.41756280071656e-02,
    -1.54889041216888e-04, 3.50282550461672e-07, -6.27251196972490e-06,
    2.41756280071656e-02, -6.27251196972490e-06, 1.45061847649872e-02,
    8.31193642663158e+00, -3.84070508164323e-04, -3.09750630821876e-02,
    -3.84070508164323e-04, 3.80433432277336e-07, -1.14321142836636e-06,
    -3.09750630821876e-02, -1.14321142836636e-06, 8.35091486289997e-04,
    9.67283151270894e-01, 5.82465812445039e-05, -3.18350798617053e-03,
    5.82465812445039e-05, 2.23762672000318e-07, -7.74196587408623e-07,
    -3.18350798617053e-03, -7.74196587408623e-07, 3.85120938338325e-04,
    8.28066236985388e+00, 5.87634508319763e-05, 6.99303090891743e-03,
    5.87634508319763e-05, 2.93746018618058e-07, 3.40843332882272e-07,
    6.99303090891743e-03, 3.40843332882272e-07, 1.99379171190344e-04,
    6.07488998675646e+00, -1.11494526618473e-02, 5.10013111123381e-03,
    -1.11494526618473e-02, 6.99238879921751e-04, 5.36718550370870e-05,
    5.10013111123381e-03, 5.36718550370870e-05, 5.26909853276753e-04,
    6.90492021419175e+00, 4.20639355257863e-04, -2.38612752336481e-03,
    4.20639355257863e-04, 3.31246767338153e-06, -2.42052288150859e-08,
    -2.38612752336481e-03, -2.42052288150859e-08, 4.46608368363412e-04,
    1.31069150869715e+01, -1.73718583865670e-04, -1.97591814508578e-02,
    -1.73718583865670e-04, 2.80451716300124e-07, 9.96570755379865e-07,
    -1.97591814508578e-02, 9.96570755379865e-07, 2.41361900868847e-03,
    4.69566344239814e+00, -2.61077567563690e-04, 5.26359000761433e-03,
    -2.61077567563690e-04, 1.82420859823767e-06, -7.83645887541601e-07,
    5.26359000761433e-03, -7.83645887541601e-07, 1.33586288288802e-02,
};
constexpr double kVoiceLogWeights[12] = {
    -1.39789694361035e+01,
    -1.19527720202104e+01,
    -1.32396317929055e+01,
    -1.09436815209238e+01,
    -1.13440027478149e+01,
    -1.12200721834504e+01,
    -1.02537324043693e+01,
    -1.60789861938302e+01,
    -1.03394494048344e+01,
    -1.83207938586818e+01,
    -1.31186044948288e+01,
    -9.52479998673554e+00,
};
constexpr double kVoiceMeans[12 * 3] = {
    -2.15020241646536e+00, 4.97079062999877e+02, 4.77078119504505e+02,
    -8.92097680029190e-01, 5.92064964199921e+02, 1.81045145941059e+02,
    -1.29435784144398e+00, 4.98450293410611e+02, 1.71991263804064e+02,
    -1.03925228397884e+00, 4.99511274321571e+02, 1.05838336539105e+02,
    -1.29229047206129e+00, 4.15026762566707e+02, 1.12861119017125e+02,
    -7.88748114599810e-01, 4.48739336688113e+02, 1.89784216956337e+02,
    -8.77777402332642e-01, 4.86620285054533e+02, 1.13477708016491e+02,
    -2.06465957063057e+00, 6.33385049870607e+02, 2.32758546796149e+02,
    -6.98893789231685e-01, 5.93622051503385e+02, 1.92536982473203e+02,
    -2.55901217508894e+00, 1.55914919756205e+03, 1.39769980835570e+02,
    -1.92070024165837e+00, 4.87983940444185e+02, 1.02745468128289e+02,
    -7.29187507662854e-01, 5.22717685022855e+02, 1.16377942283991e+02,
};
constexpr double kVoiceInverseCovariances[12 * 9] = {
    1.83673825579513e+00, -8.09791637570095e-04, 4.60106414365986e-03,
    -8.09791637570095e-04, 8.89351738394608e-04, -9.80188953277734e-04,
    4.60106414365986e-03, -9.80188953277734e-04, 1.38706060206582e-03,
    6.76228912850703e+01, -1.98893120119660e-02, -3.53548357253551e-03,
    -1.98893120119660e-02, 3.96216858500530e-05, -4.08492938394097e-05,
    -3.53548357253551e-03, -4.08492938394097e-05, 9.31864352856416e-04,
    9.98612435944558e+00, -5.27880954316893e-03, -6.30342541619017e-03,
    -5.27880954316893e-03, 4.54359480225226e-05, 6.30804591626044e-05,
    -6.30342541619017e-03, 6.30804591626044e-05, 5.36466441382942e-04,
    3.39917474216349e+01, -1.56213579433191e-03, -4.01459014990225e-02,
    -1.56213579433191e-03, 6.40415424897724e-05, 6.20076342427833e-05,
    -4.01459014990225e-02, 6.20076342427833e-05, 3.51199070103063e-03,
    1.34545062271428e+01, -7.94513610147144e-03, -5.34401019341728e-02,
    -7.94513610147144e-03, 1.16511820098649e-04, 4.66063702069293e-05,
    -5.34401019341728e-02, 4.66063702069293e-05, 2.72354323774163e-03,
    1.08557844314806e+02, -1.54885805673668e-02, -1.88029692674851e-02,
    -1.54885805673668e-02, 1.16404042786406e-04, 6.45579292702802e-06,
    -1.88029692674851e-02, 6.45579292702802e-06, 4.32330478391416e-04,
    8.22940066541450e+01, -1.15903110231303e-02, -4.92166764865343e-02,
    -1.15903110231303e-02, 7.42510742165261e-05, 3.73007314191290e-06,
    -4.92166764865343e-02, 3.73007314191290e-06, 3.64005221593244e-03,
    2.31133605685660e+00, -7.83261568950254e-04, 7.45744012346313e-04,
    -7.83261568950254e-04, 1.29460648214142e-05, -2.22774455093730e-06,
    7.45744012346313e-04, -2.22774455093730e-06, 1.05117294093010e-04,
    3.78767849189611e+02, 1.57759761011568e-03, -2.08551217988774e-02,
    1.57759761011568e-03, 4.76066236886865e-05, -2.33977412299324e-05,
    -2.08551217988774e-02, -2.33977412299324e-05, 5.24261005371196e-04,
    6.98580096506135e-01, -5.13850255217378e-04, -4.01124551717056e-04,
    -5.13850255217378e-04, 1.40501021984840e-06, -2.09496928716569e-06,
    -4.01124551717056e-04, -2.09496928716569e-06, 2.82879357740037e-04,
    2.62770945162399e+00, -2.31825753241430e-03, -5.30447217466318e-03,
    -2.31825753241430e-03, 4.59108572227649e-05, 7.67631886355405e-05,
    -5.30447217466318e-03, 7.67631886355405e-05, 2.28521601674098e-03,
    1.89940391362152e+02, -4.23280856852379e-03, -2.70608873541399e-02,
    -4.23280856852379e-03, 6.77547582742563e-05, 2.69154203800467e-05,
    -2.70608873541399e-02, 2.69154203800467e-05, 3.88574543373470e-03,
};

// The last two numbers are the dimension and the mixture count. They must agree with the table
// sizes, 12 * 3 means and 12 * 9 matrix entries, because the density loop indexes by them without
// another check.
constexpr VekGmm kNoiseModel = {kNoiseLogWeights, kNoiseMeans,
                                kNoiseInverseCovariances, 3, 12};
constexpr VekGmm kVoiceModel = {kVoiceLogWeights, kVoiceMeans,
                                kVoiceInverseCovariances, 3, 12};

double Clamp(double x, double lo, double hi) {
  return x < lo ? lo : (x > hi ? hi : x);
}

}  // namespace

const VekGmm& VekGmm_NoiseModel() { return kNoiseModel; }
const VekGmm& VekGmm_VoiceModel() { return kVoiceModel; }

// Sums exp(log weight - q / 2) over the mixtures, where q is the squared distance of x from the
// mean, scaled by the inverse covariance. A result of -1 marks a dimension that is too large; a
// real density is never negative.
double VekGmm_Density(const VekGmm& model, const double* x) {
  const int dim = model.dimension;
  if (dim > kMaxDimension)
    return -1.0;
  double density = 0.0;
  for (int m = 0; m < model.mixtures; ++m) {
    double v[kMaxDimension];
    for (int i = 0; i < dim; ++i)
      v[i] = x[i] - model.means[m * dim + i];
    const double* c = model.inverse_covariances + m * dim * dim;
    // q = v' C v, built one matrix row at a time. At a mean q is 0, so the last voice mixture adds
    // exp(-9.5248), about 7.3e-5.
    double q = 0.0;
    for (int i = 0; i < dim; ++i) {
      double row = 0.0;
      for (int j = 0; j < dim; ++j)
        row += c[i * dim + j] * v[j];
      q += v[i] * row;
    }
    density += exp(model.log_weights[m] - 0.5 * q);
  }
  return density;
}

// ---------------------------------------------------------------------------

struct VekProbHistory {
  double* values;
  // Set once the ring has wrapped; from then on every slot holds a value.
  int full;
  // Slot the next insert writes. Until the ring has wrapped it is also the number of values held.
  int write;
  int capacity;
  // Running sum of the values held, which makes the mean independent of the capacity. Each change
  // of a held value has to go through Insert or SetSlot to keep it right.
  double sum;
};

// Returns null for a capacity below one or when memory runs out. The caller owns the result and
// releases it with VekProbHistory_Free.
VekProbHistory* VekProbHistory_Create(int capacity) {
  if (capacity <= 0)
    return nullptr;
  VekProbHistory* h =
      static_cast<VekProbHistory*>(calloc(1, sizeof(VekProbHistory)));
  if (!h)
    return nullptr;
  h->values = static_cast<double*>(calloc(capacity, sizeof(double)));
  if (!h->values) {
    free(h);
    return nullptr;
  }
  h->capacity = capacity;
  return h;
}

// The values themselves may stay: with full and write at zero, Slot refuses them and Insert
// overwrites them without subtracting.
void VekProbHistory_Clear(VekProbHistory* h) {
  if (!h)
    return;
  h->full = 0;
  h->write = 0;
  h->sum = 0.0;
}

void VekProbHistory_Free(VekProbHistory* h) {
  if (!h)
    return;
  free(h->values);
  free(h);
}

void VekProbHistory_Insert(VekProbHistory* h, double value) {
  // In a full ring the slot about to be written holds the oldest value, so that value leaves the
  // sum first. Before the first wrap the slot holds nothing that was counted.
  if (h->full)
    h->sum -= h->values[h->write];
  h->sum += value;
  h->values[h->write] = value;
  if (++h->write == h->capacity) {
    h->full = 1;
    h->write = 0;
  }
}

// Divides by the number of values held, and returns 0 for an empty history instead of dividing by
// zero.
double VekProbHistory_Mean(const VekProbHistory* h) {
  if (h->full)
    return h->sum / h->capacity;
  if (h->write > 0)
    return h->sum / h->write;
  return 0.0;
}

namespace {

// Slot of a logical position (0 the newest), or -1 when it is invalid.
int Slot(const VekProbHistory* h, int position) {
  if (position < 0 || position >= h->capacity ||
      (!h->full && position >= h->write))
    return -1;
  // The newest value sits just behind the write slot. With a capacity of 500 and write at 0 after
  // a wrap, position 0 gives -1, which becomes slot 499.
  int slot = h->write - 1 - position;
  if (slot < 0)
    slot += h->capacity;
  return slot;
}

// Replaces a held value and moves the sum by the difference. The slot must come from a successful
// Slot call.
void SetSlot(VekProbHistory* h, int slot, double value) {
  h->sum += value - h->values[slot];
  h->values[slot] = value;
}

}  // namespace

// Returns false and leaves the output alone when the position is negative or nothing is held there
// yet.
bool VekProbHistory_At(const VekProbHistory* h, int position, double* value) {
  const int slot = Slot(h, position);
  if (slot < 0)
    return false;
  *value = h->values[slot];
  return true;
}

// When the newest value is low, looks back over width + 1 values for another low one and zeroes
// everything from there on, so a short burst stops raising the mean. Returns -1 only when a
// position cannot be read.
int VekProbHistory_ZeroShortBurst(VekProbHistory* h, int width,
                                  double threshold) {
  // Positions 0 to width + 1 must all exist; a width of 7 needs nine values.
  if (!h->full && h->write < width + 2)
    return 0;
  const int newest = Slot(h, 0);
  if (newest < 0)
    return -1;
  // A burst can be judged only once it has ended, so a high newest value changes nothing.
  if (h->values[newest] >= threshold)
    return 0;
  SetSlot(h, newest, 0.0);
  int found = 0;
  // Goes from the oldest candidate to the newest, so the longest stretch wins. With width 7 and
  // low values at 8 and 0, all of 8 to 0 are zeroed; if the only other low value is at 4,
  // positions 4 to 0 are, and 5 to 8 stay. With no low value among them found remains 0, and the
  // run is kept as too long for a burst.
  for (int k = width + 1; k >= 1; --k) {
    const int slot = Slot(h, k);
    if (slot < 0)
      return -1;
    if (h->values[slot] < threshold) {
      found = k;
      break;
    }
  }
  for (int k = found; k >= 1; --k)
    SetSlot(h, Slot(h, k), 0.0);
  return 0;
}

// ---------------------------------------------------------------------------

struct VekPitchGmmVad {
  // Copies of the model descriptors; the tables they point to are constants, so Free has nothing
  // to release for them.
  VekGmm noise;
  VekGmm voice;
  // Probability of voice assumed before the next subframe is seen, held within 0.01 to 0.99 after
  // each update.
  double prior;
  VekProbHistory* history;
};

VekPitchGmmVad* VekPitchGmmVad_Create() {
  VekPitchGmmVad* s =
      static_cast<VekPitchGmmVad*>(calloc(1, sizeof(VekPitchGmmVad)));
  if (!s)
    return nullptr;
  s->history = VekProbHistory_Create(kHistory);
  if (!s->history) {
    free(s);
    return nullptr;
  }
  s->noise = kNoiseModel;
  s->voice = kVoiceModel;
  s->prior = kInitialPrior;
  return s;
}

void VekPitchGmmVad_Free(VekPitchGmmVad* s) {
  if (!s)
    return;
  VekProbHistory_Free(s->history);
  free(s);
}

// Returns to the state after Create: the starting prior and an empty history, whose mean would
// otherwise carry the old signal forward.
void VekPitchGmmVad_Reset(VekPitchGmmVad* s) {
  if (!s)
    return;
  s->prior = kInitialPrior;
  VekProbHistory_Clear(s->history);
}

double VekPitchGmmVad_Prior(const VekPitchGmmVad* s) { return s->prior; }

// On entry prob holds another detector's probability per subframe, on return the combined one.
// Each subframe changes the prior used for the one after it, so the loop cannot be reordered. If
// it returns -1, the later entries still hold their input values.
int VekPitchGmmVad_Combine(VekPitchGmmVad* s, const double* log_gains,
                           const double* peaks_hz, const double* pitch_hz,
                           int n, double* prob) {
  for (int i = 0; i < n; ++i) {
    const double x[3] = {log_gains[i], peaks_hz[i], pitch_hz[i]};
    // The densities are overruled at clear features: a peak outside 200 to 2000 Hz or a log gain
    // below -2 makes voice negligible, and otherwise a log gain above -0.9 does the same to noise.
    // Scaling the other density, and not setting zero, keeps the ratio below defined as long as
    // that density is above zero.
    double pv = VekGmm_Density(s->voice, x);
    double pn = VekGmm_Density(s->noise, x);
    // Written so that a NaN fails the range test.
    if (!(peaks_hz[i] >= 200.0 && peaks_hz[i] <= 2000.0 &&
          log_gains[i] >= -2.0))
      pv = 1e-12 * pn;
    else if (log_gains[i] > -0.9)
      pn = 1e-12 * pv;
    // Bayes' rule with the running prior: equal densities give back the prior, 0.3 at the start.
    double p = s->prior * pv / (pv * s->prior + pn * (1.0 - s->prior));
    // Two densities that underflow to zero give 0 / 0; the NaN is the one value unequal to itself
    // and counts as no voice. The limits keep p off 0 and 1, where the other detector could no
    // longer move the result.
    p = p != p ? 0.01 : Clamp(p, 0.01, 0.99);
    const double q = prob[i];
    // Joins two independent opinions. With q = 0.5 the result is p itself; p = 0.99 against q =
    // 0.01 ends at 0.5.
    prob[i] = p * q / (p * q + (1.0 - p) * (1.0 - q));
    VekProbHistory_Insert(s->history, prob[i]);
    // Runs after the insert and before the mean, so the new prior already leaves out a burst that
    // has just ended. The value in prob[i] is not changed by it.
    if (VekProbHistory_ZeroShortBurst(s->history, kBurstWidth,
                                      kBurstThreshold) < 0)
      return -1;
    // Without the lower limit a long silence would bring the prior to almost zero, and voice would
    // then need a huge density ratio to be recognised.
    s->prior = Clamp(VekProbHistory_Mean(s->history), 0.01, 0.99);
  }
  return 0;
}

// ---------------------------------------------------------------------------

struct VekVad {
  int rate;
  int subframes;
  // Answer for calls that complete no frame. It is 1 after Create and Reset, so audio counts as
  // voice until the first full frame is judged.
  float last_probability;
  int capacity;
  // Samples gathered in frame so far, at 16 kHz mono.
  int fill;
  int mode;
  int16_t* frame;
  ResampleCoreEx* resampler;
  VekVadFeatures* features;
  VadInst* frame_vad;
  VekPitchGmmVad* voicing;
};

namespace {

// The mode has to be set after Init, since Init puts the detector back to its default mode.
bool ResetFrameVad(VadInst* vad, int mode) {
  return WebRtcVad_Init(vad) == 0 && WebRtcVad_set_mode(vad, mode) == 0;
}

// The most 16 kHz mono samples a chunk can convert to.
long LongestConversion(int rate, int samples_per_channel) {
  if (rate == kRate)
    return samples_per_channel;
  // Rounded down, plus one for a sample the resampler may give on top: 441 samples at 44100 Hz
  // give 160 + 1 = 161. Audio already at 16 kHz keeps its length.
  return static_cast<long>(samples_per_channel) * kRate / rate + 1;
}

}  // namespace

// Takes modes 0 to 3, the WebRTC detector's range from least to most aggressive. Returns null for
// another mode or when a part cannot be made; the caller frees the result with VekVad_Free.
VekVad* VekVad_Create(int mode) {
  if (mode < 0 || mode > 3)
    return nullptr;
  VekVad* vad = static_cast<VekVad*>(calloc(1, sizeof(VekVad)));
  if (!vad)
    return nullptr;
  vad->rate = kRate;
  vad->subframes = kSubframes;
  vad->capacity = kFrame;
  vad->mode = mode;
  vad->frame = static_cast<int16_t*>(calloc(kFrame, sizeof(int16_t)));
  // Each part is made only if the one before it exists. As calloc left the pointers null, a
  // failure anywhere leaves voicing null, and the single test at the end covers them all.
  if (vad->frame)
    vad->resampler = ResampleCoreEx_Create();
  if (vad->resampler)
    vad->features = VekVadFeatures_Create(kRate, kFrame / kSubframes, kSubframes);
  if (vad->features)
    vad->frame_vad = WebRtcVad_Create();
  if (vad->frame_vad && ResetFrameVad(vad->frame_vad, mode))
    vad->voicing = VekPitchGmmVad_Create();
  if (!vad->voicing) {
    // Releases whichever parts were made before the failure.
    VekVad_Free(vad);
    return nullptr;
  }
  vad->last_probability = 1.0f;
  VekVadFeatures_Reset(vad->features);
  VekPitchGmmVad_Reset(vad->voicing);
  return vad;
}

void VekVad_Free(VekVad* vad) {
  if (!vad)
    return;
  VekPitchGmmVad_Free(vad->voicing);
  if (vad->frame_vad)
    WebRtcVad_Free(vad->frame_vad);
  VekVadFeatures_Free(vad->features);
  ResampleCoreEx_Free(vad->resampler);
  free(vad->frame);
  free(vad);
}

// Starts a new signal: the partial frame is discarded, and the features, the frame detector and
// the voicing prior start over, with the mode chosen at creation set again.
void VekVad_Reset(VekVad* vad) {
  if (!vad)
    return;
  vad->last_probability = 1.0f;
  memset(vad->frame, 0, kFrame * sizeof(int16_t));
  vad->fill = 0;
  VekVadFeatures_Reset(vad->features);
  ResetFrameVad(vad->frame_vad, vad->mode);
  VekPitchGmmVad_Reset(vad->voicing);
}

// Returns a probability, or -1 for bad arguments, a chunk too long or a failing frame detector. A
// chunk that doesn't complete a frame returns the previous answer.
float VekVad_Process(VekVad* vad, const int16_t* pcm, int rate, int channels,
                     int samples_per_channel) {
  if (!vad || !pcm || rate <= 0 || channels < 1 || channels > 2 ||
      samples_per_channel <= 0)
    return -1.0f;
  // Checked before converting, because scratch has room for one frame and one sample only.
  if (LongestConversion(rate, samples_per_channel) > kFrame)
    return -1.0f;
  int16_t scratch[kFrame + 1];
  const int n = ResampleCoreEx_Process(vad->resampler, pcm, rate, channels,
                                       samples_per_channel, kRate, 1, scratch);
  if (n <= 0 || n > kFrame)
    return vad->last_probability;
  // Frames are never split across a chunk: with 400 samples held and 160 arriving, the 400 go and
  // the new 160 start the next frame. Chunks whose converted lengths add up to exactly 480, such
  // as three of 160, lose nothing.
  if (vad->fill + n > kFrame)
    vad->fill = 0;  // the partial frame is dropped
  memcpy(vad->frame + vad->fill, scratch, n * sizeof(int16_t));
  vad->fill += n;
  if (vad->fill < kFrame)
    return vad->last_probability;

  double gains[kSubframes], pitch[kSubframes], peaks[kSubframes];
  if (VekVadFeatures_Extract(vad->features, vad->frame, gains, pitch,
                             peaks) == 1) {
    // This answer skips both detectors, so the history and the prior stay as they were. The fill
    // count stays at 480, and the overflow test above sets it to zero when the next chunk arrives.
    vad->last_probability = 0.01f;
    return 0.01f;
  }
  const int decision = WebRtcVad_Process(vad->frame_vad, kRate, vad->frame,
                                         kFrame);
  if (decision < 0)
    return -1.0f;
  double prob[kSubframes];
  // A frame without activity pulls each subframe down with 0.01, while an active one gives the
  // neutral 0.5 and leaves the choice to the mixtures. The decision covers the whole frame, so all
  // three subframes get the same value.
  for (int i = 0; i < kSubframes; ++i)
    prob[i] = decision == 0 ? 0.01 : 0.5;
  // The frame can be cleared only now, since both the features and the frame detector read it.
  memset(vad->frame, 0, kFrame * sizeof(int16_t));
  vad->fill = 0;
  VekPitchGmmVad_Combine(vad->voicing, gains, peaks, pitch, kSubframes, prob);
  // The last subframe is the most recent 10 ms, and its value already reflects the prior updated
  // by the two before it.
  vad->last_probability = static_cast<float>(prob[kSubframes - 1]);
  return vad->last_probability;
}
