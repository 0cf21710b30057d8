// Fuzzes the convolution variants with what model files and graphs hand
// them: the bytes choose one of the twelve layer types, its parameters
// (small values, the automatic pad codes or any integer), a short weight
// image (floats, or int8 with scales), and the shapes and values of the
// input, dynamic-weight, offset and mask blobs. Loading, create_pipeline
// and forward must end in 0, -1 or -100, never in a sanitizer report. The
// optimised classes also get their option switches and thread counts
// (changed at times between create_pipeline and forward) and packed or
// 16-bit inputs, and on 0 their result must match the generic class's
// within the storage's rounding.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qvex/allocator.h"
#include "qvex/layer.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/option.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"

namespace {

void Quiet(int, const char*, va_list) {}

// Past this an allocation fails as it would on a device, and the layers
// must report it.
void* LimitedMalloc(size_t size) {
  return size > (16u << 20) ? nullptr : malloc(size);
}

const int kTypes[] = {8, 42, 51, 81, 83, 84, 85, 88, 89, 90, 91, 93};

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  int Small(int lo, int hi) { return lo + Byte() % (hi - lo + 1); }
  // Mostly small values, sometimes a pad code or any integer.
  int Param() {
    const uint8_t b = Byte();
    if (b < 200)
      return b % 8 - 1;
    if (b < 215)
      return -233;
    if (b < 230)
      return -234;
    int v = 0;
    for (int i = 0; i < 4; i++)
      v = static_cast<int>(static_cast<unsigned>(v) << 8 | Byte());
    return v;
  }
  float Value() { return (static_cast<int>(Byte()) - 128) / 32.f; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

qvex::Tensor FloatBlob(Bytes& in, int dims, int w, int h, int d, int c) {
  qvex::Tensor t;
  t.create_nd_packed(dims, w, h, d, c, 4u, 1, nullptr);
  if (t.empty())
    return t;
  const size_t per = static_cast<size_t>(t.w) * t.h * t.d;
  for (int q = 0; q < t.c; q++)
    for (size_t i = 0; i < per; i++)
      t.channel_ptr<float>(q)[i] = in.Value();
  return t;
}

qvex::Tensor Blob(Bytes& in) {
  const int dims = in.Small(1, 4);
  const int w = in.Small(1, 6), h = in.Small(1, 6), d = in.Small(1, 3),
            c = in.Small(1, 6);
  if (in.Byte() % 8 == 0) {  // int8
    qvex::Tensor t;
    t.create_nd_packed(dims, w, h, d, c, 1u, 1, nullptr);
    if (!t.empty()) {
      for (size_t i = 0; i < t.total(); i++)
        t.ptr<int8_t>()[i] = static_cast<int8_t>(in.Byte());
    }
    return t;
  }
  return FloatBlob(in, dims, w, h, d, c);
}

// Types with an optimised class that the differential check covers.
bool Optimised(int index) {
  return index == 81 || index == 42 || index == 8 || index == 51;
}

// The switches of one run of an optimised class.
qvex::Option ArmOption(Bytes& in, const qvex::Option& base) {
  qvex::Option opt = base;
  const uint8_t b = in.Byte();
  opt.use_packing_layout = b & 1;
  opt.use_sgemm_convolution = b & 2;
  opt.use_bf16_storage = b & 4;
  opt.use_fp16_storage = b & 8;
  opt.use_fp16_arithmetic = b & 16;
  opt.use_split_load_kernels = b & 32;
  opt.num_threads = in.Small(0, 4);
  return opt;
}

// |x| (floats, unpacked) as the net would hand it to |layer| under |opt|.
qvex::Tensor ArmInput(const qvex::Tensor& x, const qvex::Layer& layer,
                      const qvex::Option& opt) {
  qvex::Tensor t = x;
  // Rows of a 2-D tensor, channels of a 3-D one.
  const int outer = t.dims == 2 ? t.h : t.dims == 3 ? t.c : 0;
  if (opt.use_packing_layout && outer > 0 && t.elemsize == 4u) {
    const bool eight = opt.use_fp16_storage && opt.use_fp16_arithmetic &&
                       layer.support_fp16_storage && outer % 8 == 0;
    qvex::Tensor packed;
    qvex::convert_packing(t, packed, eight ? 8 : outer % 4 == 0 ? 4 : 1, opt);
    t = packed;
  } else if (opt.use_packing_layout && t.dims == 3 && t.elemsize == 1u &&
             t.c % 8 == 0) {
    qvex::Tensor packed;
    qvex::convert_packing(t, packed, 8, opt);
    t = packed;
  }
  qvex::Tensor cast;
  if (t.elemsize == 4u * static_cast<size_t>(t.elempack)) {
    if (opt.use_fp16_storage && layer.support_fp16_storage) {
      qvex::cast_float32_to_float16(t, cast, opt);
      return cast;
    }
    if (opt.use_bf16_storage) {
      qvex::cast_float32_to_bfloat16(t, cast, opt);
      return cast;
    }
  }
  return t;
}

// The output's scalars as unpacked floats.
qvex::Tensor Unpacked(const qvex::Tensor& out, const qvex::Layer& layer,
                      const qvex::Option& opt) {
  qvex::Tensor t = out;
  if (t.elembits() == 16) {
    qvex::Tensor wide;
    if (opt.use_fp16_storage && layer.support_fp16_storage)
      qvex::cast_float16_to_float32(t, wide, opt);
    else
      qvex::cast_bfloat16_to_float32(t, wide, opt);
    t = wide;
  }
  qvex::Tensor flat;
  qvex::convert_packing(t, flat, 1, opt);
  return flat;
}

// An optimised layer's output against the generic class on the same
// parameters, weights and input.
void CompareWithGeneric(int index, const qvex::ParamDict& pd,
                        const std::vector<qvex::Tensor>& weights,
                        const qvex::Tensor& input, const qvex::Tensor& out,
                        const qvex::Layer& layer, const qvex::Option& opt,
                        const qvex::Option& plain) {
  qvex::Layer* generic = qvex::layer_registry()[index].creator(nullptr);
  int status = generic->load_param(pd);
  qvex::ModelBinFromTensorArray mb(weights.data(), weights.size());
  if (status == 0)
    status = generic->load_model(mb);
  if (status == 0)
    status = generic->create_pipeline(plain);
  qvex::Tensor want;
  if (status == 0)
    status = generic->forward(input, want, plain);
  generic->destroy_pipeline(plain);
  delete generic;
  // A generic refusal (limited memory, say) says nothing of the values.
  if (status != 0)
    return;
  const qvex::Tensor got = Unpacked(out, layer, opt);
  if (got.empty())
    return;
  if (got.w != want.w || got.h != want.h || got.c != want.c ||
      got.elemsize != want.elemsize)
    abort();
  if (want.elemsize == 1u) {
    // int8 outputs: the same sums; a vector activation may move a value
    // across a rounding boundary.
    for (int q = 0; q < want.c; q++)
      for (size_t i = 0; i < static_cast<size_t>(want.w) * want.h; i++)
        if (abs(want.channel_ptr<const int8_t>(q)[i] -
                got.channel_ptr<const int8_t>(q)[i]) > 1 ||
            got.channel_ptr<const int8_t>(q)[i] == -128)
          abort();
    return;
  }
  const bool half = opt.use_fp16_storage && layer.support_fp16_storage;
  const bool half_sums = half && opt.use_fp16_arithmetic;
  const bool bf16 = !half && opt.use_bf16_storage;
  const float rounding = half_sums ? 0.05f
                         : half    ? 1.f / 1024
                         : bf16    ? 1.f / 128
                                   : 0.f;
  for (int q = 0; q < want.c; q++) {
    const float* a = want.channel_ptr<const float>(q);
    const float* b = got.channel_ptr<const float>(q);
    for (size_t i = 0; i < static_cast<size_t>(want.w) * want.h; i++) {
      if (isnan(a[i]) || isinf(a[i]))
        continue;
      const float bound = rounding * fabsf(a[i]) + 1e-3f * (1.f + fabsf(a[i]));
      if (!(fabsf(a[i] - b[i]) <= bound))
        abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  qvex::set_memory_hooks(LimitedMalloc, free);
  Bytes in(data, size);
  const int index = kTypes[in.Byte() % 12];
  qvex::ParamDict pd;
  pd.set_int(0, in.Small(1, 8));
  pd.set_int(1, in.Small(1, 4));
  for (int n = in.Byte() % 10; n > 0; n--) {
    const int id = in.Byte() % 29;
    if (id == 10) {
      std::vector<float> params(in.Small(0, 2));
      qvex::Tensor a;
      a.create_1d(static_cast<int>(params.size()), 4u, nullptr);
      for (int i = 0; i < a.w; i++)
        a.ptr<float>()[i] = in.Value();
      pd.set_array(10, a);
    } else if (id == 18 && in.Byte() % 2) {
      pd.set_float(18, in.Value());
    } else {
      pd.set_int(id, id == 9 ? in.Small(0, 7) : in.Param());
    }
  }
  // The weight image: 1-D floats, int8 weights, short scale vectors.
  std::vector<qvex::Tensor> weights;
  for (int n = in.Small(0, 5); n > 0; n--) {
    const int len = in.Small(0, 80);
    qvex::Tensor t;
    if (in.Byte() % 4 == 0) {
      t.create_1d(len, 1u, nullptr);
      for (int i = 0; i < len && !t.empty(); i++)
        t.ptr<int8_t>()[i] = static_cast<int8_t>(in.Byte());
    } else {
      t.create_1d(len, 4u, nullptr);
      for (int i = 0; i < len && !t.empty(); i++)
        t.ptr<float>()[i] = in.Value();
    }
    weights.push_back(t);
  }
  std::vector<qvex::Tensor> inputs;
  for (int n = in.Small(1, 4); n > 0; n--)
    inputs.push_back(Blob(in));

  qvex::Option opt;
  opt.num_threads = 1;
  opt.use_packing_layout = false;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  opt.use_int8_inference = in.Byte() % 2 == 0;

  qvex::Layer* layer = qvex::create_layer_by_index(index);
  if (!layer)
    abort();
  const bool optimised = Optimised(index);
  const qvex::Option plain = opt;
  qvex::Option forward_opt = opt;
  if (optimised) {
    opt = ArmOption(in, plain);
    forward_opt = opt;
    // Switches and threads that change after the pipeline was made.
    if (in.Byte() % 4 == 0)
      forward_opt = ArmOption(in, plain);
    forward_opt.num_threads = in.Small(0, 4);
  }
  int status = layer->load_param(pd);
  if (status == 0) {
    qvex::ModelBinFromTensorArray mb(weights.data(), weights.size());
    status = layer->load_model(mb);
  }
  if (status == 0)
    status = layer->create_pipeline(opt);
  if (status == 0) {
    if (layer->one_blob_only) {
      qvex::Tensor out;
      if (optimised) {
        status = layer->forward(ArmInput(inputs[0], *layer, forward_opt), out,
                                forward_opt);
        if (status == 0)
          CompareWithGeneric(index, pd, weights, inputs[0], out, *layer,
                             forward_opt, plain);
      } else {
        status = layer->forward(inputs[0], out, opt);
      }
    } else {
      std::vector<qvex::Tensor> outs(1);
      status = layer->forward(inputs, outs, opt);
    }
    layer->destroy_pipeline(opt);
  }
  delete layer;
  if (status != 0 && status != -1 && status != -100)
    abort();
  return 0;
}
