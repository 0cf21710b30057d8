// Fuzzes the recurrent layers with what a model file and a graph can hand
// them: the bytes choose the type (generic or optimised), the parameters, a
// short weight image (single precision, half precision, 8-bit or table
// blobs, raw scales), the input and state shapes and element sizes (T <= 8),
// and the storage switches of create_pipeline and of the forward call. Every
// operation must return 0, -1 or -100, never crash or read out of bounds.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "platform/sys/sysctl_testing.h"
#include "qvex/allocator.h"
#include "qvex/cpu_testing.h"
#include "qvex/data_reader.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/testing/model_writer.h"

namespace {

// Log hook that discards messages.
void Quiet(int, const char*, va_list) {}

// Hands out the fuzz input byte by byte. Past the end it yields zeros, so a short input still
// drives a complete run.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Maps a byte to -4 up to 3.96875 in steps of 1/32; an exhausted input therefore gives -4.
  float NextFloat() { return (static_cast<int>(Next()) - 128) / 32.f; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Any other code aborts, which the fuzzer records as a crash.
void Check(int ret) {
  if (ret != 0 && ret != -1 && ret != -100)
    abort();
}

// Fills a w x h tensor from the input, one byte per float or two per 16-bit value. An empty tensor
// is returned as it is and consumes nothing.
qvex::Tensor MakeTensor(Bytes& b, int w, int h, bool half) {
  qvex::Tensor t;
  t.create_2d(w, h, half ? 2u : 4u, nullptr);
  if (t.empty())
    return t;
  for (int i = 0; i < w * h; i++) {
    if (half)
      t.ptr<uint16_t>()[i] = static_cast<uint16_t>(b.Next() << 8 | b.Next());
    else
      t.ptr<float>()[i] = b.NextFloat();
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  Bytes b(data, size);
  static const char* kTypes[] = {"RNN", "LSTM", "GRU"};
  // One byte makes three choices: 13 gives 13 % 3 = 1, LSTM, with bit 2 set for the optimised
  // class and bit 3 set for half-precision arithmetic reported.
  const uint8_t pick = b.Next();
  // Half-precision arithmetic reported or not, so that every path runs on
  // any build machine.
  ScopedSysctlOverride fp16("hw.optional.arm.FEAT_FP16", (pick >> 3) & 1);
  // Must follow the override, so that detection sees the value chosen for this run.
  qvex::redetect_cpu_for_testing();
  const char* type = kTypes[pick % 3];
  const bool optimised = pick & 4;
  const qvex::LayerRegistryEntry& e = qvex::layer_registry()[qvex::layer_to_index(type)];
  std::unique_ptr<qvex::Layer> layer((optimised ? e.optimised_creator : e.creator)(nullptr));

  qvex::ParamDict pd;
  pd.set_int(0, b.Next() % 10);
  pd.set_int(1, b.Next() * (b.Next() % 4 + 1));
  // Ranges from -1 to 3, so direction modes that load_param refuses occur too.
  pd.set_int(2, static_cast<int>(b.Next() % 5) - 1);
  // Left unset about half the time, which exercises the layer's default.
  if (b.Next() & 1)
    pd.set_int(3, b.Next() % 10);
  if (b.Next() & 1)
    pd.set_int(8, 1);
  // A refusal does not end the run, so load_model also meets layers whose parameters were refused.
  Check(layer->load_param(pd));

  qvex::testing::WeightWriter ww;
  // Up to six blobs of 0 to 63 values, chosen without regard to the parameters, so counts and
  // kinds often disagree with what the layer expects.
  const int blobs = b.Next() % 7;
  for (int k = 0; k < blobs; k++) {
    const int n = b.Next() % 64;
    switch (b.Next() % 5) {
      case 0: {
        std::vector<float> v(n);
        for (float& f : v)
          f = b.NextFloat();
        ww.AddFloat32(v);
        break;
      }
      case 1: {
        std::vector<int8_t> v(n);
        for (int8_t& q : v)
          q = static_cast<int8_t>(b.Next());
        ww.AddInt8(v);
        break;
      }
      case 2: {
        std::vector<uint16_t> v(n);
        for (uint16_t& h : v)
          h = static_cast<uint16_t>(b.Next() << 8 | b.Next());
        ww.AddFloat16(v);
        break;
      }
      case 3: {
        std::vector<float> v(n);
        for (float& f : v)
          f = b.NextFloat();
        ww.AddRaw(v);
        break;
      }
      default: {
        // The table has 256 entries, so every index byte falls inside it.
        std::vector<float> table(256);
        for (float& f : table)
          f = b.NextFloat();
        std::vector<uint8_t> idx(n);
        for (uint8_t& i : idx)
          i = b.Next();
        ww.AddTable(table, idx);
        break;
      }
    }
  }
  const std::string image = ww.Bytes();
  // Points into image, which must outlive the reader.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(image.data());
  qvex::DataReaderFromMemory dr(cursor, image.size());
  qvex::ModelBinFromDataReader mb(dr);
  const int loaded = layer->load_model(mb);
  Check(loaded);
  // Only a layer whose weights loaded goes on to create_pipeline and forward.
  if (loaded != 0)
    return 0;

  qvex::Option opt;
  opt.use_packing_layout = false;
  const uint8_t switches = b.Next();
  opt.use_bf16_storage = switches & 1;
  opt.use_fp16_storage = switches & 2;
  opt.use_fp16_arithmetic = switches & 4;
  const int pipeline = layer->create_pipeline(opt);
  Check(pipeline);
  // Flipping switches after create_pipeline makes forward run with options that differ from those
  // the pipeline was built for.
  if (switches & 8)
    opt.use_bf16_storage = !opt.use_bf16_storage;
  if (switches & 16)
    opt.use_fp16_arithmetic = !opt.use_fp16_arithmetic;

  // The input's element size is chosen apart from the storage switches, so mismatches reach the
  // layer's checks.
  const bool half = switches & 32;
  const int T = b.Next() % 9;
  const int w = b.Next() % 10;
  std::vector<qvex::Tensor> bottoms = {MakeTensor(b, w, T, half)};
  // Zero to two states, each with its own shape and element size, whatever the layer type needs.
  const int states = b.Next() % 3;
  for (int k = 0; k < states; k++) {
    const int sw = b.Next() % 10, sh = b.Next() % 3;
    bottoms.push_back(MakeTensor(b, sw, sh, b.Next() & 1));
  }
  std::vector<qvex::Tensor> tops(b.Next() % 4);
  // No outputs selects the single-blob form; one to three use the vector form, with or without
  // room for states.
  if (tops.empty()) {
    qvex::Tensor out;
    Check(layer->forward(bottoms[0], out, opt));
  } else {
    Check(layer->forward(bottoms, tops, opt));
  }
  layer->destroy_pipeline(opt);
  return 0;
}
