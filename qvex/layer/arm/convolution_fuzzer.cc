// Fuzzes the arm convolution with what model files and callers hand it:
// the bytes choose the parameters (kernel, stride, dilation, pads, channel
// counts, activation), the option switches (packing, Winograd variants,
// matrix multiply, bfloat16), the thread counts at create_pipeline and at
// forward, and the input's shape and values. Every step must end in 0, -1
// or -100; when the forward succeeds in single precision or bfloat16, its
// output must equal the generic Convolution's within a rounding bound. The
// last bytes may turn the layer into an int8 one (int8_scale_term 1 or
// 101, float or int8 weights, scales that may be zero, negative, NaN or
// infinite): its output must then equal the generic int8 layer's (float
// outputs within a rounding bound, int8 outputs within one step).
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "qvex/allocator.h"
#include "qvex/layer/arm/convolution_arm.h"
#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace {

void Quiet(int, const char*, va_list) {}

// Past this an allocation fails as it would on a device.
void* LimitedMalloc(size_t size) {
  return size > (16u << 20) ? nullptr : malloc(size);
}

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  int Small(int lo, int hi) { return lo + Byte() % (hi - lo + 1); }
  bool Bit() { return Byte() & 1; }
  // Multiples of 1/32 in -4 .. 4: sums of few products stay exact.
  float Value() { return (static_cast<int>(Byte()) - 128) / 32.f; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// The scalars of a 3-D float tensor of any packing, channel-major.
std::vector<float> Scalars(const qvex::Tensor& t) {
  std::vector<float> v;
  const int p = t.elempack;
  for (int q = 0; q < t.c * p; q++)
    for (int i = 0; i < t.w * t.h; i++)
      v.push_back(t.channel_ptr<const float>(q / p)[i * p + q % p]);
  return v;
}

int Load(qvex::Layer* layer,
         const qvex::ParamDict& pd,
         const std::vector<qvex::Tensor>& weights,
         const qvex::Option& opt) {
  int status = layer->load_param(pd);
  if (status == 0) {
    qvex::ModelBinFromTensorArray mb(weights.data(), weights.size());
    status = layer->load_model(mb);
  }
  if (status == 0)
    status = layer->create_pipeline(opt);
  return status;
}

void Check(int status) {
  if (status != 0 && status != -1 && status != -100)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  qvex::set_memory_hooks(LimitedMalloc, free);
  Bytes in(data, size);
  const int cin = in.Small(1, 17), cout = in.Small(1, 17);
  const int kw = in.Small(1, 7), kh = in.Bit() ? kw : in.Small(1, 7);
  const int stride = in.Small(1, 4), dilation = in.Small(1, 3);
  const int pad = in.Byte() % 8 == 0 ? -233 : in.Small(0, 2);
  int act = in.Small(0, 6);
  const bool bias = in.Bit();
  qvex::ParamDict pd;
  pd.set_int(0, cout);
  pd.set_int(1, kw);
  pd.set_int(11, kh);
  pd.set_int(2, dilation);
  pd.set_int(3, stride);
  pd.set_int(4, pad);
  pd.set_int(5, bias);
  pd.set_int(6, cin * cout * kw * kh);
  pd.set_int(9, act);
  qvex::Tensor params;
  params.create_1d(2, 4u, nullptr);
  if (params.empty())
    return 0;
  params.ptr<float>()[0] = act == 3 ? -2.f : 0.125f;
  params.ptr<float>()[1] = act == 3 ? 3.f : 0.5f;
  pd.set_array(10, params);

  std::vector<qvex::Tensor> weights(bias ? 2 : 1);
  weights[0].create_1d(cin * cout * kw * kh, 4u, nullptr);
  if (bias)
    weights[1].create_1d(cout, 4u, nullptr);
  for (qvex::Tensor& t : weights) {
    if (t.empty())
      return 0;
    for (int i = 0; i < t.w; i++)
      t.ptr<float>()[i] = in.Value();
  }

  qvex::Option opt;
  opt.num_threads = in.Small(0, 4);
  opt.use_packing_layout = in.Bit();
  opt.use_winograd_convolution = in.Bit();
  opt.use_winograd23_convolution = in.Bit();
  opt.use_winograd43_convolution = in.Bit();
  opt.use_winograd63_convolution = in.Bit();
  opt.use_sgemm_convolution = in.Bit();
  opt.use_bf16_storage = in.Byte() % 4 == 0;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_int8_inference = false;
  qvex::Option call = opt;
  call.num_threads = in.Small(0, 4);

  const int w = in.Small(1, 20), h = in.Small(1, 20);
  // Mostly the channel count the weights want, sometimes another.
  const int c = in.Byte() % 8 == 0 ? in.Small(1, 17) : cin;
  qvex::Tensor x;
  x.create_3d(w, h, c, 4u, nullptr);
  if (x.empty())
    return 0;
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++)
      x.channel_ptr<float>(q)[i] = in.Value();

  // int8: 0 off, 1 float output, 2 int8 output.
  const int int8_mode = in.Byte() % 3;
  if (int8_mode != 0) {
    const bool int8_weights = in.Bit();
    if (int8_weights) {
      qvex::Tensor q;
      q.create_1d(weights[0].w, 1u, nullptr);
      if (q.empty())
        return 0;
      for (int i = 0; i < q.w; i++)
        q.ptr<int8_t>()[i] =
            static_cast<int8_t>(lrintf(weights[0].ptr<float>()[i] * 31.f));
      weights[0] = q;
    }
    auto scale = [&in]() {
      switch (in.Byte() % 8) {
        case 0:
          return 0.f;
        case 1:
          return -4.f;
        case 2:
          return NAN;
        case 3:
          return INFINITY;
        default:
          return static_cast<float>(in.Small(1, 64)) / 4.f;
      }
    };
    qvex::Tensor ws, is, os;
    ws.create_1d(cout, 4u, nullptr);
    is.create_1d(1, 4u, nullptr);
    os.create_1d(1, 4u, nullptr);
    if (ws.empty() || is.empty() || os.empty())
      return 0;
    for (int q = 0; q < cout; q++)
      ws.ptr<float>()[q] = scale();
    is.ptr<float>()[0] = scale();
    os.ptr<float>()[0] = scale();
    weights.push_back(ws);
    weights.push_back(is);
    if (int8_mode == 2)
      weights.push_back(os);
    pd.set_int(8, int8_mode == 2 ? 101 : 1);
    opt.use_int8_inference = true;
    opt.use_bf16_storage = false;
    call.use_int8_inference = true;
    call.use_bf16_storage = false;
    // The arm layer's activations may round differently from the generic
    // per-value ones; compare the piecewise-linear ones only.
    if (act > 3) {
      pd.set_int(9, 0);
      act = 0;
    }
  }

  qvex::ConvolutionArm arm;
  int status = Load(&arm, pd, weights, opt);
  Check(status);
  if (status == 0) {
    qvex::Tensor input = x;
    if (opt.use_packing_layout && c % 4 == 0 && in.Byte() % 8 != 0)
      qvex::convert_packing(x, input, 4, opt);
    const bool bf16 = opt.use_bf16_storage;
    if (bf16) {
      qvex::Tensor narrowed;
      qvex::cast_float32_to_bfloat16(input, narrowed, opt);
      input = narrowed;
    }
    qvex::Tensor out;
    status = input.empty() ? -100 : arm.forward(input, out, call);
    Check(status);
    if (status == 0 && int8_mode != 0) {
      qvex::Convolution generic;
      qvex::Option plain = opt;
      plain.use_packing_layout = false;
      qvex::Tensor want;
      if (Load(&generic, pd, weights, plain) == 0 &&
          generic.forward(x, want, plain) == 0) {
        std::vector<float> a, b;
        for (const qvex::Tensor* t : {&out, &want}) {
          std::vector<float>& v = t == &out ? a : b;
          const int p = t->elempack;
          for (int q = 0; q < t->c * p; q++)
            for (int i = 0; i < t->w * t->h; i++)
              v.push_back(
                  int8_mode == 2
                      ? t->channel_ptr<const int8_t>(q / p)[i * p + q % p]
                      : t->channel_ptr<const float>(q / p)[i * p + q % p]);
        }
        if (a.size() != b.size())
          abort();
        for (size_t i = 0; i < a.size(); i++) {
          // A NaN (from NaN or infinite scales) meets the activations
          // differently: the generic ReLU and clip give 0 or a bound, the
          // layers keep NaN. Without an activation both keep it.
          if (isnan(a[i]) || isnan(b[i])) {
            if (act == 0 && isnan(a[i]) != isnan(b[i]))
              abort();
            continue;
          }
          const float bound =
              int8_mode == 2 ? 1.f : 1e-5f * (1.f + fabsf(b[i]));
          if (!(a[i] == b[i] || fabsf(a[i] - b[i]) <= bound))
            abort();
        }
      }
    } else if (status == 0) {
      if (bf16) {
        qvex::Tensor wide;
        qvex::cast_bfloat16_to_float32(out, wide, opt);
        out = wide;
      }
      qvex::Convolution generic;
      qvex::Option plain = opt;
      plain.use_packing_layout = false;
      qvex::Tensor want;
      if (Load(&generic, pd, weights, plain) == 0 &&
          generic.forward(x, want, plain) == 0 && !out.empty()) {
        const std::vector<float> a = Scalars(out), b = Scalars(want);
        if (a.size() != b.size())
          abort();
        // Values within 4 in magnitude, products within 16: a sum's
        // rounding (and Winograd's, and bfloat16's 8 bits) stays below this.
        const float bound =
            16.f * cin * kw * kh * (bf16 ? 1.f / 64 : 1e-4f) + 1e-3f;
        for (size_t i = 0; i < a.size(); i++)
          if (!(fabsf(a[i] - b[i]) <= bound * (1.f + fabsf(b[i]))))
            abort();
      }
    }
    arm.destroy_pipeline(opt);
  }
  return 0;
}
