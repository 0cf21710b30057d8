// Fuzzes the matrix and convolution layers with model values: the bytes
// choose the layer type (Convolution, InnerProduct with its optimised class,
// Gemm, Einsum), its parameter ids, the options, a short weight image and a
// small input. Loading, preparing and running must give 0, -1 or -100,
// never crash, read out of bounds or take unbounded memory.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qvex/allocator.h"
#include "qvex/data_reader.h"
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

qvex::Tensor Input(Bytes& b) {
  const int dims = 1 + b.next() % 3;
  const int w = 1 + b.next() % 9, h = 1 + b.next() % 6, c = 1 + b.next() % 6;
  qvex::Tensor t;
  if (dims == 1)
    t.create_1d(w, 4u, nullptr);
  else if (dims == 2)
    t.create_2d(w, h, 4u, nullptr);
  else
    t.create_3d(w, h, c, 4u, nullptr);
  if (t.empty())
    return t;
  for (size_t i = 0; i < t.total(); i++)
    t.ptr<float>()[i] = static_cast<float>(b.next() % 17) - 8.f;
  return t;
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
  const int types[4] = {6, 15, 74, 92};
  const int type = types[b.next() % 4];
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
  opt.use_packing_layout = flags & 1;
  opt.use_fp16_storage = flags & 2;
  opt.use_bf16_storage = flags & 4;
  opt.use_int8_inference = flags & 8;
  opt.use_fp16_arithmetic = flags & 16;
  const qvex::Tensor in0 = Input(b);
  const qvex::Tensor in1 = Input(b);
  const qvex::Tensor in2 = Input(b);
  const int blobs = 1 + b.next() % 3;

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
      Check(layer->forward(in0, out, opt));
    } else {
      std::vector<qvex::Tensor> inputs = {in0, in1, in2};
      inputs.resize(blobs);
      std::vector<qvex::Tensor> outputs(1);
      Check(layer->forward(inputs, outputs, opt));
    }
  }
  layer->destroy_pipeline(opt);
  delete layer;
  return 0;
}
