// Test support for the recurrent layers: seeded weight images in the model
// file's format, the layers built from them, and textbook references in
// double precision written from the equations (not from the layers' loops).
#ifndef QVEX_LAYER_RECURRENT_TESTING_H_
#define QVEX_LAYER_RECURRENT_TESTING_H_

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "qvex/data_reader.h"
#include "qvex/layer.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace recurrent_testing {

enum Kind { kRNN, kLSTM, kGRU };

// One layer's sizes: N outputs per direction, H cell units (LSTM; N
// elsewhere), I inputs, direction mode.
struct Shape {
  Kind kind;
  int N, H, I, mode;
  bool int8 = false;
  int D() const { return mode == 2 ? 2 : 1; }
  int gates() const { return kind == kRNN ? 1 : kind == kLSTM ? 4 : 3; }
  int units() const { return kind == kLSTM ? H : N; }
};

// The weights of every direction as the layer's blobs hold them (for int8
// GRU weights: the quantized values and their scales besides).
struct Weights {
  std::vector<float> wx, bias, wh, proj;
  std::vector<int8_t> qx, qh;
  std::vector<float> sx, sh;
};

inline Weights MakeWeights(const Shape& s, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.9f, 0.9f);
  auto fill = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v)
      x = u(rng);
    return v;
  };
  const size_t D = s.D(), G = s.gates(), U = s.units();
  Weights w;
  w.wx = fill(D * G * U * s.I);
  w.bias = fill(D * (s.kind == kGRU ? 4 : G) * U);
  w.wh = fill(D * G * U * s.N);
  if (s.kind == kLSTM && s.N != s.H)
    w.proj = fill(D * s.N * s.H);
  if (s.int8) {
    std::uniform_int_distribution<int> q(-127, 127);
    std::uniform_real_distribution<float> sc(40.f, 160.f);
    auto quant = [&](size_t n, std::vector<float>& out) {
      std::vector<int8_t> v(n);
      for (int8_t& x : v)
        x = static_cast<int8_t>(q(rng));
      out.resize(n);
      return v;
    };
    w.qx = quant(w.wx.size(), w.wx);
    w.qh = quant(w.wh.size(), w.wh);
    w.sx.resize(D * G * U);
    w.sh.resize(D * G * U);
    for (float& x : w.sx)
      x = sc(rng);
    for (float& x : w.sh)
      x = sc(rng);
    // The values the layer multiplies: (1 / scale) x q, the reciprocal first.
    const size_t rows = D * G * U;
    for (size_t r = 0; r < rows; r++) {
      for (int i = 0; i < s.I; i++)
        w.wx[r * s.I + i] = (1.f / w.sx[r]) * static_cast<float>(w.qx[r * s.I + i]);
      for (int i = 0; i < s.N; i++)
        w.wh[r * s.N + i] = (1.f / w.sh[r]) * static_cast<float>(w.qh[r * s.N + i]);
    }
  }
  return w;
}

inline std::string WeightImage(const Shape& s, const Weights& w) {
  testing::WeightWriter ww;
  if (s.int8)
    ww.AddInt8(w.qx);
  else
    ww.AddFloat32(w.wx);
  ww.AddFloat32(w.bias);
  if (s.int8)
    ww.AddInt8(w.qh);
  else
    ww.AddFloat32(w.wh);
  if (!w.proj.empty())
    ww.AddFloat32(w.proj);
  if (s.int8) {
    ww.AddRaw(w.sx);
    ww.AddRaw(w.sh);
  }
  return ww.Bytes();
}

inline const char* TypeName(Kind k) {
  return k == kRNN ? "RNN" : k == kLSTM ? "LSTM" : "GRU";
}

inline void Params(const Shape& s, ParamDict& pd) {
  pd.set_int(0, s.N);
  pd.set_int(1, s.D() * s.gates() * s.units() * s.I);
  pd.set_int(2, s.mode);
  if (s.kind == kLSTM)
    pd.set_int(3, s.H);
  if (s.int8)
    pd.set_int(8, 1);
}

// A layer and the weight image it may point into (single-precision blobs
// are read in place).
struct LoadedLayer {
  std::shared_ptr<const std::string> image;
  std::unique_ptr<Layer> layer;
  Layer* operator->() const { return layer.get(); }
  Layer* get() const { return layer.get(); }
  explicit operator bool() const { return layer != nullptr; }
};

// Loads |image| into a layer of |s|'s type; the optimised class when
// |optimised|. Empty when a step fails (|*ret| holds its code).
inline LoadedLayer Build(const Shape& s, const std::string& image, bool optimised,
                         int* ret = nullptr) {
  const LayerRegistryEntry& e = layer_registry()[layer_to_index(TypeName(s.kind))];
  LoadedLayer out;
  out.image = std::make_shared<const std::string>(image);
  out.layer.reset((optimised ? e.optimised_creator : e.creator)(nullptr));
  ParamDict pd;
  Params(s, pd);
  int r = out.layer->load_param(pd);
  if (r == 0) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(out.image->data());
    DataReaderFromMemory dr(cursor, out.image->size());
    ModelBinFromDataReader mb(dr);
    r = out.layer->load_model(mb);
  }
  if (ret)
    *ret = r;
  if (r != 0)
    out.layer.reset();
  return out;
}

inline std::vector<float> Seq(int n, uint32_t seed, float scale = 1.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v)
    x = u(rng);
  return v;
}

inline Tensor ToTensor(const std::vector<float>& v, int w, int h) {
  Tensor t;
  t.create_2d(w, h, 4u, nullptr);
  memcpy(t.data, v.data(), v.size() * 4);
  return t;
}

inline std::vector<float> FromTensor(const Tensor& t) {
  const float* p = t.ptr<const float>();
  return std::vector<float>(p, p + static_cast<size_t>(t.w) * t.h);
}

// Result of a reference run: the output rows and the final states
// (hidden, then cell for LSTM), each D rows.
struct RefResult {
  std::vector<double> out, hidden, cell;
};

inline double Sigmoid(double x) { return 1.0 / (1.0 + exp(-x)); }

// The textbook recurrences in double. |h0| and |c0| hold D rows of initial
// state (zeros when empty); |restart_reverse| starts the reverse direction
// from zeros whatever |h0| holds (the single-blob form).
inline RefResult Reference(const Shape& s, const Weights& w, const std::vector<float>& x,
                           int T, const std::vector<float>& h0 = {},
                           const std::vector<float>& c0 = {}) {
  const int D = s.D(), N = s.N, I = s.I, U = s.units(), G = s.gates();
  RefResult res;
  res.out.assign(static_cast<size_t>(T) * N * D, 0.0);
  res.hidden.assign(static_cast<size_t>(N) * D, 0.0);
  res.cell.assign(static_cast<size_t>(U) * D, 0.0);
  for (int d = 0; d < D; d++) {
    const bool reverse = D == 2 ? d == 1 : s.mode == 1;
    std::vector<double> h(N, 0.0), c(U, 0.0);
    for (int j = 0; j < N && !h0.empty(); j++)
      h[j] = h0[static_cast<size_t>(d) * N + j];
    for (int j = 0; j < U && !c0.empty(); j++)
      c[j] = c0[static_cast<size_t>(d) * U + j];
    const float* wx = w.wx.data() + static_cast<size_t>(d) * G * U * I;
    const float* wh = w.wh.data() + static_cast<size_t>(d) * G * U * N;
    const float* b = w.bias.data() + static_cast<size_t>(d) * (s.kind == kGRU ? 4 : G) * U;
    // Dot product of gate row |row| with x (input side) or h (recurrent).
    auto dx = [&](int row, const float* xt) {
      double acc = 0;
      for (int i = 0; i < I; i++)
        acc += static_cast<double>(wx[static_cast<size_t>(row) * I + i]) * xt[i];
      return acc;
    };
    auto dh = [&](int row) {
      double acc = 0;
      for (int j = 0; j < N; j++)
        acc += static_cast<double>(wh[static_cast<size_t>(row) * N + j]) * h[j];
      return acc;
    };
    for (int step = 0; step < T; step++) {
      const int t = reverse ? T - 1 - step : step;
      const float* xt = x.data() + static_cast<size_t>(t) * I;
      std::vector<double> hn(N);
      if (s.kind == kRNN) {
        for (int q = 0; q < N; q++)
          hn[q] = tanh(b[q] + dx(q, xt) + dh(q));
      } else if (s.kind == kGRU) {
        for (int q = 0; q < N; q++) {
          const double r = Sigmoid(b[q] + dx(q, xt) + dh(q));
          const double z = Sigmoid(b[N + q] + dx(N + q, xt) + dh(N + q));
          const double n =
              tanh(r * (b[3 * N + q] + dh(2 * N + q)) + b[2 * N + q] + dx(2 * N + q, xt));
          hn[q] = (1 - z) * n + z * h[q];
        }
      } else {
        std::vector<double> y(U);
        for (int q = 0; q < U; q++) {
          double a[4];
          for (int k = 0; k < 4; k++)
            a[k] = b[k * U + q] + dx(k * U + q, xt) + dh(k * U + q);
          c[q] = Sigmoid(a[1]) * c[q] + Sigmoid(a[0]) * tanh(a[3]);
          y[q] = Sigmoid(a[2]) * tanh(c[q]);
        }
        if (N == U) {
          hn = y;
        } else {
          const float* p = w.proj.data() + static_cast<size_t>(d) * N * U;
          for (int j = 0; j < N; j++) {
            double acc = 0;
            for (int q = 0; q < U; q++)
              acc += static_cast<double>(p[static_cast<size_t>(j) * U + q]) * y[q];
            hn[j] = acc;
          }
        }
      }
      h = hn;
      for (int j = 0; j < N; j++)
        res.out[(static_cast<size_t>(t) * D + d) * N + j] = h[j];
    }
    for (int j = 0; j < N; j++)
      res.hidden[static_cast<size_t>(d) * N + j] = h[j];
    for (int j = 0; j < U; j++)
      res.cell[static_cast<size_t>(d) * U + j] = c[j];
  }
  return res;
}

}  // namespace recurrent_testing
}  // namespace qvex

#endif  // QVEX_LAYER_RECURRENT_TESTING_H_
