// Fuzzes the resampling, shuffling, patch and detection layers with what a
// model file and a graph could hand them: the bytes choose the layer type,
// its ids and arrays, the image, grid, ROI, score and offset shapes and
// values (NaN and infinities included) and the option switches. Every call
// must end in 0, -1 or -100 without a sanitizer report; on 0 an optimised
// class that only moves data (ShuffleChannelArm, PixelShuffleArm) must hold
// the generic class's scalars. The ranking and suppression run on lists of
// the same values.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "qvex/allocator.h"
#include "qvex/layer/arm/interp_arm.h"
#include "qvex/layer/arm/pixel_shuffle_arm.h"
#include "qvex/layer/arm/shuffle_channel_arm.h"
#include "qvex/layer/detection_ranking.h"
#include "qvex/layer/fold.h"
#include "qvex/layer/grid_sample.h"
#include "qvex/layer/interp.h"
#include "qvex/layer/pixel_shuffle.h"
#include "qvex/layer/shuffle_channel.h"
#include "qvex/layer_registry.h"
#include "qvex/testing/shape_tensors.h"

namespace {

using qvex::Layer;
using qvex::Tensor;

void Quiet(int, const char*, va_list) {}

void* LimitedMalloc(size_t size) {
  return size > (32u << 20) ? nullptr : malloc(size);
}

class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  int Next() {
    if (n_ == 0)
      return 0;
    n_--;
    return *p_++;
  }
  int In(int lo, int hi) { return lo + Next() % (hi - lo + 1); }
  int Value() {
    switch (Next() % 8) {
      case 0: return -233;
      case 1: return -1;
      case 2: return In(-20, 0);
      case 3: return Next() * 1024 + Next();
      case 4: return -234;
      default: return In(0, 12);
    }
  }
  float Float() {
    switch (Next() % 10) {
      case 0: return NAN;
      case 1: return INFINITY;
      case 2: return -1e30f;
      case 3: return static_cast<float>(Value());
      default: return static_cast<float>(In(-300, 300)) / 100.f;
    }
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

struct Type {
  int index;  // registry index
  Layer* (*generic)();  // compared with when moves_data
  bool moves_data;  // the registry's class must equal the generic one
};

template <typename T>
Layer* Make() {
  return new T;
}

const Type kTypes[] = {
    {50, Make<qvex::Interp>, false},   {52, Make<qvex::ShuffleChannel>, true},
    {69, Make<qvex::PixelShuffle>, true}, {55, Make<qvex::Reorg>, false},
    {95, Make<qvex::Fold>, false},     {96, Make<qvex::Unfold>, false},
    {97, Make<qvex::GridSample>, false},
    {24, nullptr, false},  // Proposal
    {28, nullptr, false},  // ROIPooling
    {48, nullptr, false},  // PriorBox
    {49, nullptr, false},  // DetectionOutput
    {56, nullptr, false},  // YoloDetectionOutput
    {59, nullptr, false},  // Yolov3DetectionOutput
    {60, nullptr, false},  // PSROIPooling
    {61, nullptr, false},  // ROIAlign
};

bool Allowed(int ret) {
  return ret == 0 || ret == -1 || ret == -100;
}

int Run(Layer* layer, const std::vector<Tensor>& in, std::vector<Tensor>& out,
        const qvex::Option& opt) {
  if (layer->one_blob_only)
    return layer->forward(in[0], out[0], opt);
  return layer->forward(in, out, opt);
}

void Ranking(Bytes& b) {
  const int n = b.In(0, 40);
  std::vector<qvex::LabeledBox> boxes;
  std::vector<float> scores;
  std::vector<qvex::ScoredBox> scored;
  for (int i = 0; i < n; i++) {
    const qvex::LabeledBox l{b.Float(), b.Float(), b.Float(), b.Float(), i};
    boxes.push_back(l);
    scores.push_back(b.Float());
    scored.push_back({scores.back(), l.xmin, l.ymin, l.xmax, l.ymax, b.Float(), i});
  }
  if (n > 0) {
    qvex::sort_by_score_descending(boxes, scores, 0, n - 1);
    qvex::sort_by_score_descending(scored, 0, n - 1);
  }
  const float threshold = b.Float();
  for (int k : qvex::suppress_overlaps(boxes, threshold))
    if (k < 0 || k >= n)
      abort();
  for (int k : qvex::suppress_overlaps(scored, threshold))
    if (k < 0 || k >= n)
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvex::set_log_hook(Quiet);
  qvex::set_memory_hooks(LimitedMalloc, free);
  Bytes b(data, size);
  const int choice = b.Next() % (sizeof(kTypes) / sizeof(kTypes[0]) + 1);
  if (choice == sizeof(kTypes) / sizeof(kTypes[0])) {
    Ranking(b);
    return 0;
  }
  const Type& type = kTypes[choice];

  qvex::ParamDict pd;
  const int entries = b.In(0, 8);
  for (int i = 0; i < entries; i++) {
    const int id = b.Next() % 24;
    switch (b.Next() % 4) {
      case 0: {
        const int n = b.In(1, 6);
        Tensor array;
        array.create_1d(n, 4u, nullptr);
        for (int k = 0; k < n; k++)
          array.ptr<float>()[k] = b.Float();
        pd.set_array(id, array);
        break;
      }
      case 1:
        pd.set_float(id, b.Float());
        break;
      default:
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
  const size_t lane = b.Next() % 3 == 0 ? 2 : 4;
  std::vector<Tensor> inputs;
  for (int i = 0; i < count; i++) {
    qvex::testing::Shape s{b.In(1, 4), b.In(1, 9), b.In(1, 9), b.In(1, 3), b.In(1, 16)};
    const int outer = s.dims == 1 ? s.w : s.dims == 2 ? s.h : s.c;
    const int pack = b.Next() % 2 && outer % 4 == 0 ? (outer % 8 == 0 && b.Next() % 2 ? 8 : 4) : 1;
    Tensor t = qvex::testing::PositionCoded(s, lane, pack);
    if (t.empty())
      return 0;
    // Values for the computing layers.
    if (lane == 4)
      for (size_t k = 0; k < t.total() * pack; k++)
        if (b.Next() % 2)
          t.ptr<float>()[k] = b.Float();
    inputs.push_back(t);
  }

  int ret = 0;
  std::unique_ptr<Layer> layer(qvex::create_layer_by_index(type.index));
  if (!layer || layer->load_param(pd) != 0)
    return 0;
  if (layer->create_pipeline(opt) != 0)
    return 0;
  if (!layer->one_blob_only && inputs.size() < 2)
    inputs.push_back(inputs[0]);
  std::vector<Tensor> out(1);
  ret = Run(layer.get(), inputs, out, opt);
  if (!Allowed(ret))
    abort();
  // Equal scalars are promised for channels of 3-D tensors (the optimised
  // classes share an input they would leave unchanged).
  if (ret == 0 && type.moves_data && !out[0].empty() && inputs[0].dims == 3) {
    std::unique_ptr<Layer> generic(type.generic());
    generic->load_param(pd);
    std::vector<Tensor> expect(1);
    const Tensor unpacked = qvex::testing::Unpacked(inputs[0]);
    // The generic classes move 32-bit words.
    if (lane == 4 && Run(generic.get(), {unpacked}, expect, opt) == 0 &&
        !expect[0].empty() &&
        !qvex::testing::SameScalars(expect[0], qvex::testing::Unpacked(out[0]))) {
      fprintf(stderr, "layer %d differs from its generic class: %s\n", type.index,
              qvex::testing::SameScalars(expect[0], qvex::testing::Unpacked(out[0]))
                  .message());
      abort();
    }
  }
  layer->destroy_pipeline(opt);
  return 0;
}
