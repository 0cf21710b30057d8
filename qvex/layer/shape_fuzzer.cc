// Fuzzes the shape, data-movement and pooling layers with the parameters a
// model file could give them: the bytes choose the layer type, its ids and
// arrays (axes, slices, starts, repeats, windows, table sizes), one to three
// input shapes with their lane widths and packings, and the option
// switches. Every call must end in 0, -1 or -100 without a sanitizer
// report; on 0 the optimised class of a data-moving layer must hold the
// same scalars as its generic class.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qvex/allocator.h"
#include "qvex/layer/arm/concat_arm.h"
#include "qvex/layer/arm/crop_arm.h"
#include "qvex/layer/arm/flatten_arm.h"
#include "qvex/layer/arm/padding_arm.h"
#include "qvex/layer/arm/pooling_arm.h"
#include "qvex/layer/arm/reshape_arm.h"
#include "qvex/layer/arm/slice_arm.h"
#include "qvex/layer/copy_to.h"
#include "qvex/layer/diag.h"
#include "qvex/layer/embed.h"
#include "qvex/layer/expand_dims.h"
#include "qvex/layer/permute.h"
#include "qvex/layer/pooling1d.h"
#include "qvex/layer/pooling3d.h"
#include "qvex/layer/spp.h"
#include "qvex/layer/squeeze.h"
#include "qvex/layer/statistics_pooling.h"
#include "qvex/layer/tile.h"
#include "qvex/model_bin.h"
#include "qvex/testing/shape_tensors.h"

namespace {

using qvex::Layer;
using qvex::Tensor;

// One reader hands out the input's bytes front to back, so the order of the draws decides what
// each byte means: layer type, parameters, option switches, input tensors, output count, then
// weight tables. The entry point loads the optimised class when there is one, runs it between
// create_pipeline and destroy_pipeline, and calls abort() on a forbidden return code. A
// data-moving type that succeeded is then run again as its generic class on unpacked copies of the
// inputs, and the two results are compared. The log hook does nothing.
void Quiet(int, const char*, va_list) {}

// Requests above 32 MiB get null, so oversized extents exercise the allocation-failure paths
// instead of exhausting memory.
void* LimitedMalloc(size_t size) {
  return size > (32u << 20) ? nullptr : malloc(size);
}

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  // Once the bytes run out each draw is 0, so a short or empty input still gives a complete and
  // repeatable case.
  int Next() {
    if (n_ == 0)
      return 0;
    n_--;
    return *p_++;
  }
  // A value in [lo, hi].
  int In(int lo, int hi) { return lo + Next() % (hi - lo + 1); }
  // Parameter values: mostly small, sometimes the markers and extremes.
  int Value() {
    switch (Next() % 8) {
      case 0: return -233;
      case 1: return -1;
      case 2: return In(-20, 0);
      // Reaches 255 * 1024 + 255 = 261375, large enough for products of extents to grow huge.
      case 3: return Next() * 1024 + Next();
      default: return In(0, 12);
    }
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

struct Type {
  Layer* (*generic)();
  Layer* (*optimised)();  // null: generic only
  bool moves_data;        // optimised result must equal generic bit for bit
};

// Gives every class the same Layer*() signature for the table. The caller owns the returned
// object.
template <typename T>
Layer* Make() {
  return new T;
}

// The first byte modulo the table's length picks the row, so inserting or reordering rows changes
// which layer a saved input tests. Pooling has an optimised class but no bit comparison; its
// return codes alone are checked.
const Type kTypes[] = {
    {Make<qvex::Concat>, Make<qvex::ConcatArm>, true},
    {Make<qvex::Slice>, Make<qvex::SliceArm>, true},
    {Make<qvex::Reshape>, Make<qvex::ReshapeArm>, true},
    {Make<qvex::Crop>, Make<qvex::CropArm>, true},
    {Make<qvex::Padding>, Make<qvex::PaddingArm>, true},
    {Make<qvex::Flatten>, Make<qvex::FlattenArm>, true},
    {Make<qvex::Pooling>, Make<qvex::PoolingArm>, false},
    {Make<qvex::Permute>, nullptr, false},
    {Make<qvex::Squeeze>, nullptr, false},
    {Make<qvex::ExpandDims>, nullptr, false},
    {Make<qvex::Tile>, nullptr, false},
    {Make<qvex::Diag>, nullptr, false},
    {Make<qvex::CopyTo>, nullptr, false},
    {Make<qvex::Pooling1D>, nullptr, false},
    {Make<qvex::Pooling3D>, nullptr, false},
    {Make<qvex::SPP>, nullptr, false},
    {Make<qvex::StatisticsPooling>, nullptr, false},
    {Make<qvex::Embed>, nullptr, false},
};

bool Allowed(int ret) {
  return ret == 0 || ret == -1 || ret == -100;
}

int Run(Layer* layer, const std::vector<Tensor>& in, std::vector<Tensor>& out,
        const qvex::Option& opt) {
  // Single-blob layers see just the first input and fill just the first output; the other outputs
  // stay empty in both runs.
  if (layer->one_blob_only)
    return layer->forward(in[0], out[0], opt);
  return layer->forward(in, out, opt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  // Installed before the first tensor is created, so that allocation and release go through a
  // matching pair.
  qvex::set_memory_hooks(LimitedMalloc, free);
  Bytes b(data, size);
  const Type& type = kTypes[b.Next() % (sizeof(kTypes) / sizeof(kTypes[0]))];

  qvex::ParamDict pd;
  const int entries = b.In(0, 8);
  for (int i = 0; i < entries; i++) {
    const int id = b.Next() % 32;
    if (b.Next() % 3 == 0) {
      const int n = b.In(1, 6);
      Tensor array;
      array.create_1d(n, 4u, nullptr);
      for (int k = 0; k < n; k++)
        array.ptr<int>()[k] = b.Value();
      pd.set_array(id, array);
    } else {
      pd.set_int(id, b.Value());
    }
  }

  qvex::Option opt;
  const int switches = b.Next();
  opt.use_packing_layout = switches & 1;
  opt.use_fp16_storage = switches & 2;
  opt.use_fp16_arithmetic = switches & 4;
  opt.use_bf16_storage = switches & 8;

  const int count = b.In(1, 3);
  const size_t lanes[] = {4, 2, 1};
  const size_t lane = lanes[b.Next() % 3];
  const int base_dims = b.In(1, 4);
  std::vector<Tensor> inputs;
  for (int i = 0; i < count; i++) {
    // Braced initialisers are evaluated left to right, which fixes the byte order. Now and then an
    // input draws its own rank, so that layers with several inputs meet disagreeing ones.
    qvex::testing::Shape s{b.Next() % 5 == 0 ? b.In(1, 4) : base_dims, b.In(1, 9),
                           b.In(1, 9), b.In(1, 4), b.In(1, 16)};
    const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
    int pack = 1 << (b.Next() % 4);  // 1, 2, 4, 8
    // The outermost extent must divide evenly into packs: 12 channels keep pack 4 but fall back to
    // 1 for pack 8. Width 2 is not tested.
    if (pack == 2 || outer % pack != 0)
      pack = 1;
    Tensor t = qvex::testing::PositionCoded(s, lane, pack, i * 1000);
    if (t.empty())
      return 0;
    inputs.push_back(t);
  }
  const int outputs = b.In(1, 3);

  std::unique_ptr<Layer> layer((type.optimised ? type.optimised : type.generic)());
  if (layer->load_param(pd) != 0)
    return 0;
  // Table sizes are drawn independently of the parameters, so load_model also meets tables too
  // short for what was declared.
  std::vector<Tensor> table(2);
  table[0].create_1d(b.In(1, 64), 4u, nullptr);
  table[1].create_1d(b.In(1, 16), 4u, nullptr);
  for (Tensor& t : table)
    for (int i = 0; i < t.w; i++)
      t.ptr<float>()[i] = static_cast<float>(i);
  qvex::ModelBinFromTensorArray mb(table.data(), table.size());
  int ret = layer->load_model(mb);
  if (!Allowed(ret))
    abort();
  if (ret != 0)
    return 0;
  // Weights that were accepted must lead to a working pipeline; here even -1 or -100 is a failure.
  if (layer->create_pipeline(opt) != 0)
    abort();
  std::vector<Tensor> out(outputs);
  ret = Run(layer.get(), inputs, out, opt);
  layer->destroy_pipeline(opt);
  if (!Allowed(ret))
    abort();
  if (ret != 0 || !type.optimised || !type.moves_data)
    return 0;

  std::unique_ptr<Layer> generic(type.generic());
  // Both layers must run with the same storage flag, or a difference would not point to the
  // optimised code.
  generic->support_fp16_storage = layer->support_fp16_storage;
  generic->load_param(pd);
  qvex::ModelBinFromTensorArray generic_mb(table.data(), table.size());
  generic->load_model(generic_mb);
  std::vector<Tensor> unpacked;
  for (const Tensor& t : inputs)
    unpacked.push_back(qvex::testing::Unpacked(t));
  std::vector<Tensor> expect(outputs);
  // The generic class has to accept whatever the optimised one accepted.
  if (Run(generic.get(), unpacked, expect, opt) != 0)
    abort();
  for (int i = 0; i < outputs; i++) {
    // An output must be empty in both runs or in neither, since scalars are compared only when
    // there are some.
    if (expect[i].empty() != out[i].empty())
      abort();
    if (!expect[i].empty() &&
        !qvex::testing::SameScalars(expect[i], qvex::testing::Unpacked(out[i])))
      abort();
  }
  return 0;
}
