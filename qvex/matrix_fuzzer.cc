// Fuzzes the matrix and convolution layers with model values: the bytes
// choose the layer type (Convolution, InnerProduct, Gemm, MatMul,
// MultiHeadAttention, Einsum; the optimised classes where they exist), its
// parameter ids, the options of create_pipeline and, changed or not, those of
// forward (switches and thread count), a short weight image and small inputs
// (single precision or 16-bit words, packed or not). Loading, preparing and
// running must give 0, -1 or -100, never crash, read out of bounds or take
// unbounded memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qvex/allocator.h"
#include "qvex/data_reader.h"
#include "qvex/half.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"

namespace {

void Quiet(int, const char*, va_list) {}

// Past this a tensor is refused, as a device would, and the layer must say so.
void* LimitedMalloc(size_t size) {
  return size > (16u << 20) ? nullptr : malloc(size);
}

// Reads the input front to back; zeros once it is used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // A small value, negative ones included.
  int small(int range) { return next() % range - (next() % 4 == 0 ? 1 : 0); }
  const uint8_t* rest(size_t* n) {
    *n = size_ - pos_;
    return data_ + pos_;
  }
  void skip(size_t n) { pos_ = n < size_ - pos_ ? pos_ + n : size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

qvex::Tensor Input(Bytes& b, bool exotic) {
  const int dims = 1 + b.next() % 3;
  const int w = 1 + b.next() % 9, h = 1 + b.next() % 6, c = 1 + b.next() % 6;
  // Mostly floats; for the layers on the tiled Gemm sometimes 16-bit words
  // (bfloat16 or half patterns) and rows packed by 4.
  const int form = exotic ? b.next() : 0;
  const size_t lanes = form % 5 == 1 ? 4 : 1;
  const size_t width = form % 3 == 2 ? 2u : 4u;
  qvex::Tensor t;
  if (dims == 1)
    t.create_1d(w, width, nullptr);
  else if (dims == 2)
    t.create_2d_packed(w, h, width * lanes, static_cast<int>(lanes), nullptr);
  else
    t.create_3d_packed(w, h, c, width * lanes, static_cast<int>(lanes), nullptr);
  if (t.empty())
    return t;
  const size_t n = t.total() * t.elempack;
  for (size_t i = 0; i < n; i++) {
    const float v = static_cast<float>(b.next() % 17) - 8.f;
    if (width == 4) {
      t.ptr<float>()[i] = v;
    } else {
      uint32_t bits;
      memcpy(&bits, &v, 4);
      t.ptr<uint16_t>()[i] = form % 2 ? qvex::float32_to_float16(v)
                                      : static_cast<uint16_t>(bits >> 16);
    }
  }
  return t;
}

// Option switches from one byte.
void Switches(int flags, qvex::Option* opt) {
  opt->use_packing_layout = flags & 1;
  opt->use_fp16_storage = flags & 2;
  opt->use_bf16_storage = flags & 4;
  opt->use_int8_inference = flags & 8;
  opt->use_fp16_arithmetic = flags & 16;
}

void Check(int ret) {
  if (ret != 0 && ret != -1 && ret != -100)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  qvex::set_memory_hooks(LimitedMalloc, free);
  Bytes b(data, size);
  const int types[6] = {6, 15, 74, 87, 79, 92};
  const int type = types[b.next() % 6];
  qvex::Layer* layer = qvex::create_layer_by_index(type);
  if (!layer)
    return 0;
  qvex::ParamDict pd;
  const int ids = b.next() % 12;
  for (int i = 0; i < ids; i++) {
    const int id = b.next() % 24;
    if (id == 10 || (type == 92 && id == 0)) {
      // An array: activation parameters or the equation's letters.
      const int n = b.next() % 12;
      qvex::Tensor a;
      a.create_1d(n, 4u, nullptr);
      for (int k = 0; k < n; k++) {
        const int v = b.next();
        if (type == 92)
          a.ptr<int>()[k] = "ijklmx,->i"[v % 10];
        else
          a.ptr<float>()[k] = static_cast<float>(v % 9) - 4.f;
      }
      pd.set_array(id, a);
    } else if (id == 0 && type == 74) {
      pd.set_float(0, static_cast<float>(b.small(5)));
    } else {
      pd.set_int(id, b.small(type == 6 && id == 4 ? 240 : 70));
    }
  }
  qvex::Option opt;
  const int flags = b.next();
  Switches(flags, &opt);
  const int threads[6] = {1, 2, 4, 0, -1, 3};
  opt.num_threads = threads[b.next() % 6];
  // forward may see other switches and another thread count.
  qvex::Option run = opt;
  const int change = b.next();
  if (change & 1)
    Switches(b.next(), &run);
  if (change & 2)
    run.num_threads = threads[b.next() % 6];
  const bool exotic = type == 74 || type == 87 || type == 79;
  const qvex::Tensor in0 = Input(b, exotic);
  const qvex::Tensor in1 = Input(b, exotic);
  const qvex::Tensor in2 = Input(b, exotic);
  const int blobs = 1 + b.next() % 4;

  // Weight images sit 4-byte aligned in memory, as a model buffer does, and
  // outlive the layer: the reader hands out float blobs in place.
  size_t n = 0;
  const uint8_t* image = b.rest(&n);
  std::vector<uint32_t> aligned((n + 3) / 4);
  if (n)
    memcpy(aligned.data(), image, n);

  int ret = layer->load_param(pd);
  Check(ret);
  if (ret == 0) {
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(aligned.data());
    qvex::DataReaderFromMemory dr(cursor, n);
    qvex::ModelBinFromDataReader mb(dr);
    ret = layer->load_model(mb);
    Check(ret);
  }
  if (ret == 0) {
    ret = layer->create_pipeline(opt);
    Check(ret);
  }
  if (ret == 0) {
    if (layer->one_blob_only) {
      qvex::Tensor out;
      Check(layer->forward(in0, out, run));
    } else {
      std::vector<qvex::Tensor> inputs = {in0, in1, in2, in0};
      inputs.resize(blobs);
      std::vector<qvex::Tensor> outputs(1);
      Check(layer->forward(inputs, outputs, run));
    }
  }
  layer->destroy_pipeline(opt);
  delete layer;
  return 0;
}
