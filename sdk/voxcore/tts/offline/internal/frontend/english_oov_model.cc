/*
 * Predicts phonemes for a word by running its letters through one GRU and decoding from the
 * resulting state with a second one. Attach checks the resources and keeps a pointer to them;
 * Predict then resolves the tensors by name, encodes, and picks the highest-scoring phoneme at
 * each step, feeding it back as the next input. Both networks and the output layer share one
 * matrix-vector routine, whose variant is chosen once per process. Numeric trouble or an unusable
 * symbol ends as "no prediction" with status 0, so the caller can fall back to another reading.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/english_oov_model.h"

#include <math.h>

#include <cmath>

#include <array>
#include <string>

#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// The weights stack three blocks of 256 rows, 768 in all: reset gate, update gate, then candidate
// state. GruStep indexes them in that order.
constexpr size_t kGates = 3 * kOovHiddenSize;
// Letters follow these reserved ids, so "a" is 3 and "z" is 28.
constexpr uint16_t kGraphemeUnknown = 1;
constexpr uint16_t kGraphemeEnd = 2;
constexpr uint16_t kPhonemeStart = 2;
constexpr uint16_t kPhonemeEnd = 3;

// Borrowed pointers into the tensor data: each matrix is read as 768 rows of 256 and each bias as
// 768 values. The ih pair acts on the input, the hh pair on the hidden state.
struct GruWeights {
  const float* w_ih;
  const float* w_hh;
  const float* b_ih;
  const float* b_hh;
};

// out[r] = bias[r] + RowDot(row r of |w|, x) for |rows| rows of 256. Four
// rows run side by side so that their chains overlap; each row still adds
// its products first to last, so the result equals RowDot's.
template <typename Fma>
inline void MatVecRows(const float* w, const float* x, const float* bias,
                       size_t rows, float* out, Fma fma) {
  constexpr size_t H = kOovHiddenSize;
  size_t r = 0;
  // A row count that is not a multiple of four leaves its last rows to RowDot; 74 rows, for
  // example, make 18 groups and two single rows.
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * H;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (size_t j = 0; j < H; ++j) {
      a0 = fma(w0[j], x[j], a0);
      a1 = fma(w0[H + j], x[j], a1);
      a2 = fma(w0[2 * H + j], x[j], a2);
      a3 = fma(w0[3 * H + j], x[j], a3);
    }
    out[r] = bias[r] + a0;
    out[r + 1] = bias[r + 1] + a1;
    out[r + 2] = bias[r + 2] + a2;
    out[r + 3] = bias[r + 3] + a3;
  }
  for (; r < rows; ++r)
    out[r] = bias[r] + RowDot(w + r * H, x, H);
}

void MatVecPortable(const float* w, const float* x, const float* bias,
                    size_t rows, float* out) {
  MatVecRows(w, x, bias, rows, out,
             [](float a, float b, float c) { return std::fma(a, b, c); });
}

#if defined(__x86_64__)
// The same arithmetic with the fused multiply-add as an instruction rather
// than a library call; chosen at run time on CPUs that have it. A fused
// multiply-add rounds once either way, so both give the same bits.
__attribute__((target("fma"))) void MatVecFma(const float* w, const float* x,
                                              const float* bias, size_t rows,
                                              float* out) {
  MatVecRows(w, x, bias, rows, out,
             [](float a, float b, float c) { return __builtin_fmaf(a, b, c); });
}
#endif

using MatVecFn = void (*)(const float*, const float*, const float*, size_t,
                          float*);

MatVecFn SelectMatVec() {
#if defined(__x86_64__)
  // The fma variant must not run on a CPU without that instruction, hence the check before its
  // address is handed out.
  if (__builtin_cpu_supports("fma"))
    return MatVecFma;
#endif
  return MatVecPortable;
}

void MatVec(const float* w, const float* x, const float* bias, size_t rows,
            float* out) {
  // A local static is initialised once even when several threads arrive together, which keeps
  // concurrent Predict calls possible.
  static const MatVecFn fn = SelectMatVec();
  fn(w, x, bias, rows, out);
}

// One GRU step; false (and |h| unchanged) when the new state is not finite.
bool GruStep(const float* x, const GruWeights& w, std::array<float, kOovHiddenSize>* h) {
  std::array<float, kGates> gi, gh;
  MatVec(w.w_ih, x, w.b_ih, kGates, gi.data());
  MatVec(w.w_hh, h->data(), w.b_hh, kGates, gh.data());
  // The new state is built apart from |h|, so an early return halfway through leaves the old state
  // whole.
  std::array<float, kOovHiddenSize> next;
  constexpr size_t H = kOovHiddenSize;
  for (size_t i = 0; i < H; ++i) {
    const float r = 1.0f / (1.0f + expf(-(gi[i] + gh[i])));
    const float z = 1.0f / (1.0f + expf(-(gi[H + i] + gh[H + i])));
    // The reset gate scales the finished hidden-state product, bias included, rather than the
    // state before the multiplication. Weights trained for the other GRU form would give different
    // results.
    const float n = tanhf(gi[2 * H + i] + r * gh[2 * H + i]);
    // The update gate weighs the old state, not the new one: with z = 0.25, n = 0.8 and an old
    // value of 0.4, the result is 0.6 + 0.1 = 0.7.
    next[i] = (1.0f - z) * n + z * (*h)[i];
    if (!isfinite(next[i]))
      return false;
  }
  *h = next;
  return true;
}

const EnglishOovTensor* FindTensor(const EnglishOovResources& res,
                                   const char* name) {
  for (const EnglishOovTensor& t : res.tensors) {
    if (t.name == name)
      return &t;
  }
  return nullptr;
}

}  // namespace

// The order of the additions affects rounding, so this loop and the four-row loop in MatVecRows
// have to change together.
float RowDot(const float* row, const float* v, size_t n) {
  float acc = 0.0f;
  for (size_t i = 0; i < n; ++i)
    acc = std::fma(row[i], v[i], acc);
  return acc;
}

// The pointer is stored only after all checks pass, so a failed call leaves an earlier attachment
// in place. Tensor names and sizes are not checked here but on every Predict.
int EnglishOovModel::Attach(const EnglishOovResources& resources) {
  if (resources.graphemes.size() != kEnglishGraphemeCount ||
      resources.phonemes_vocabulary.size() != kEnglishPhonemeCount ||
      resources.tensors.size() != kEnglishOovTensorCount) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English OOV resources are incomplete");
    return -1;
  }
  for (const EnglishOovTensor& t : resources.tensors) {
    for (float v : t.data) {
      if (!isfinite(v)) {
        OFFLINE_TTS_LOG(kOfflineTtsError,
                        "English OOV tensor contains NaN or infinity");
        return -1;
      }
    }
  }
  resources_ = &resources;
  return 0;
}

int EnglishOovModel::Predict(std::string_view word,
                             std::vector<uint16_t>* ids,
                             bool* predicted) const {
  if (ids == nullptr || predicted == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English OOV outputs must not be null");
    return -1;
  }
  ids->clear();
  *predicted = false;
  if (resources_ == nullptr) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "English OOV model is not initialized");
    return -1;
  }
  // An empty or overlong word is no error: the call returns 0 with no ids and |*predicted| false.
  if (word.empty() || word.size() > kOovMaxWordBytes)
    return 0;
  // Filled in the order of kEnglishOovTensorSpecs, whatever order the resources use. The fixed
  // indices below rely on that order, so the two must change together.
  const float* t[kEnglishOovTensorCount];
  for (size_t i = 0; i < kEnglishOovTensorCount; ++i) {
    const EnglishOovTensor* tensor =
        FindTensor(*resources_, kEnglishOovTensorSpecs[i].name);
    // A column count of 0 marks a vector and counts as 1, so 768 rows with 0 columns expect 768
    // values. The loops below read raw pointers with fixed dimensions, so this comparison is what
    // ties them to the real data size.
    size_t expected = kEnglishOovTensorSpecs[i].rows *
                      size_t{kEnglishOovTensorSpecs[i].columns ? kEnglishOovTensorSpecs[i].columns : 1u};
    if (tensor == nullptr || tensor->data.size() != expected) {
      OFFLINE_TTS_LOG(kOfflineTtsError, "English OOV tensor lookup failed");
      return -1;
    }
    t[i] = tensor->data.data();
  }
  const float* enc_emb = t[0];
  const GruWeights encoder = {t[1], t[2], t[3], t[4]};
  const float* dec_emb = t[5];
  const GruWeights decoder = {t[6], t[7], t[8], t[9]};
  const float* fc_w = t[10];
  const float* fc_b = t[11];

  std::array<float, kOovHiddenSize> h{};
  // Runs one step past the last letter to feed the end marker: "ab" enters as 3, 4, 2. Bytes
  // outside "a" to "z", capitals included, enter as the unknown id.
  for (size_t i = 0; i <= word.size(); ++i) {
    uint16_t id = kGraphemeEnd;
    if (i < word.size()) {
      const char c = word[i];
      id = (c >= 'a' && c <= 'z') ? static_cast<uint16_t>(c - 94)
                                  : kGraphemeUnknown;
    }
    if (!GruStep(enc_emb + id * kOovHiddenSize, encoder, &h))
      return 0;
  }
  // The decoder continues from the encoder's final |h|, which is all it learns about the word.
  uint16_t symbol = kPhonemeStart;
  // If no end symbol turns up within 20 steps, the ids gathered so far still count as a
  // prediction.
  for (size_t step = 0; step < kOovMaxDecoderSteps; ++step) {
    if (!GruStep(dec_emb + symbol * kOovHiddenSize, decoder, &h)) {
      ids->clear();
      return 0;
    }
    std::array<float, kEnglishPhonemeCount> logits;
    MatVec(fc_w, h.data(), fc_b, kEnglishPhonemeCount, logits.data());
    uint16_t best = 0;
    float best_logit = 0;
    for (uint16_t k = 0; k < kEnglishPhonemeCount; ++k) {
      const float logit = logits[k];
      if (!isfinite(logit)) {
        ids->clear();
        return 0;
      }
      // The first entry seeds the maximum, so logits that are all negative work too; the strict
      // comparison gives a tie to the lower id.
      if (k == 0 || logit > best_logit) {
        best = k;
        best_logit = logit;
      }
    }
    // Tested before the lower bound below, which would otherwise treat the end symbol as unusable
    // and discard a finished word. An end symbol on the very first step leaves |ids| empty and so
    // counts as no prediction.
    if (best == kPhonemeEnd) {
      *predicted = !ids->empty();
      return 0;
    }
    // A reserved symbol in the middle of a word voids the whole result; the ids already collected
    // are dropped rather than returned as a partial reading.
    if (best < kFirstEnglishPhonemeId) {
      ids->clear();
      return 0;
    }
    ids->push_back(best);
    symbol = best;
  }
  *predicted = !ids->empty();
  return 0;
}

}  // namespace offline
}  // namespace voxcore
