// InstanceNormArm against InstanceNorm over shapes, packs 1/4/8, storages
// and affine on or off. Bounds: the interleaved sums (fp32, pack 1), the
// refined reciprocal square root (packed), and the rounding of a, b and the
// result to the 16-bit storages. A lane read with the wrong channel's
// statistics or gamma is off by order one.
#include "qvex/layer/arm/instance_norm_arm.h"

#include <math.h>

#include <memory>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/testing/forced_fp16.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu_testing.h"
#include "qvex/model_bin.h"
#include "qvex/tensor_helpers.h"

namespace qvex {
namespace {

Tensor Vec(int n, uint32_t seed, float lo, float hi) {
  Tensor t;
  t.create_1d(n, 4u, nullptr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int i = 0; i < n; i++)
    t.ptr<float>()[i] = dist(rng);
  return t;
}

class InstanceNormArmTest : public ForcedFp16Test {};

TEST_F(InstanceNormArmTest, MatchesGenericWithinItsRounding) {
  struct Shape {
    int w, h, c;
  } shapes[] = {{1, 1, 8}, {5, 3, 8}, {37, 1, 16}, {4, 4, 24}, {3, 7, 4}, {17, 2, 1}, {2, 2, 3}};
  enum St { kFloat32, kHalf, kBfloat16 };
  for (int st : {kFloat32, kHalf, kBfloat16})
    for (int pack : {1, 4, 8})
      for (int affine : {0, 1})
        for (const Shape& s : shapes) {
          if (s.c % pack != 0 || (pack == 8 && st != kHalf))
            continue;
          SCOPED_TRACE(::testing::Message() << "storage " << st << " pack " << pack << " affine "
                                            << affine << " " << s.w << "x" << s.h << "x" << s.c);
          ParamDict pd;
          pd.set_int(0, s.c);
          pd.set_int(2, affine);
          std::vector<Tensor> w = {Vec(s.c, 1, 0.5f, 2.f), Vec(s.c, 2, -1.f, 1.f)};
          ModelBinFromTensorArray mb(w.data(), w.size());
          InstanceNorm generic;
          InstanceNormArm optimised;
          generic.load_param(pd);
          optimised.load_param(pd);
          ASSERT_EQ(generic.load_model(mb), 0);
          ModelBinFromTensorArray mb2(w.data(), w.size());
          ASSERT_EQ(optimised.load_model(mb2), 0);

          // Values as the storage holds them.
          Tensor values;
          values.create_3d(s.w, s.h, s.c, 4u, nullptr);
          std::mt19937 rng(7);
          std::uniform_real_distribution<float> dist(-4.f, 4.f);
          for (int q = 0; q < s.c; q++)
            for (int i = 0; i < s.w * s.h; i++)
              values.channel_ptr<float>(q)[i] = dist(rng) + 0.5f * static_cast<float>(q);
          Tensor packed, data;
          convert_packing(values, packed, pack, Option());
          Option opt;
          opt.use_fp16_storage = false;  // on by default: bf16 data would read as half
          if (st == kFloat32) {
            data = packed;
          } else if (st == kHalf) {
            cast_float32_to_float16(packed, data, opt);
            opt.use_fp16_storage = true;
          } else {
            cast_float32_to_bfloat16(packed, data, opt);
            opt.use_bf16_storage = true;
          }
          Tensor stored;
          if (st == kFloat32)
            stored = data.clone(nullptr);
          else if (st == kHalf)
            cast_float16_to_float32(data, stored, Option());
          else
            cast_bfloat16_to_float32(data, stored, Option());
          Tensor expect;
          convert_packing(stored, expect, 1, Option());
          expect = expect.clone(nullptr);
          ASSERT_EQ(generic.forward_inplace(expect, Option()), 0);

          ASSERT_EQ(optimised.forward_inplace(data, opt), 0);
          Tensor widened, got;
          if (st == kFloat32)
            widened = data;
          else if (st == kHalf)
            cast_float16_to_float32(data, widened, Option());
          else
            cast_bfloat16_to_float32(data, widened, Option());
          convert_packing(widened, got, 1, Option());

          // Error model: each rounding (a, b, the result; the estimate of
          // the reciprocal square root) scales with the terms of b + a * x.
          const double rel = st == kHalf        ? 3.0 / 2048
                             : st == kBfloat16 ? 3.0 / 128
                             : pack == 1       ? 1e-6
                                               : 5e-5;
          for (int q = 0; q < s.c; q++) {
            const float* x = expect.channel_ptr<float>(q);
            double mean = 0, var = 0, peak = 0;
            const int n = s.w * s.h;
            std::vector<double> xs(n);
            for (int i = 0; i < n; i++) {
              // The stored input value of this unpacked channel.
              const int pq = q / pack, lane = q % pack;
              xs[i] = stored.channel_ptr<float>(pq)[i * pack + lane];
              mean += xs[i];
              peak = fmax(peak, fabs(xs[i]));
            }
            mean /= n;
            for (int i = 0; i < n; i++)
              var += (xs[i] - mean) * (xs[i] - mean);
            var /= n;
            const double gain = (affine ? w[0].ptr<float>()[q] : 1.0) / sqrt(var + 0.001);
            const double mag = gain * (peak + fabs(mean)) + (affine ? fabs(w[1].ptr<float>()[q]) : 0);
            for (int i = 0; i < n; i++)
              ASSERT_NEAR(got.channel_ptr<float>(q)[i], x[i], 1e-6 + rel * mag)
                  << "channel " << q << " index " << i;
          }
        }
}

TEST_F(InstanceNormArmTest, ShortGammaAndConstantChannels) {
  ParamDict pd;
  pd.set_int(0, 4);
  InstanceNormArm layer;
  layer.load_param(pd);
  std::vector<Tensor> w = {Vec(4, 1, 1.f, 1.f), Vec(4, 2, 3.f, 3.f)};
  ModelBinFromTensorArray mb(w.data(), w.size());
  ASSERT_EQ(layer.load_model(mb), 0);
  // Two packed channels of four lanes: eight channels, four gammas.
  Tensor eight;
  eight.create_3d_packed(2, 1, 2, 16u, 4, nullptr);
  for (size_t i = 0; i < eight.total() * 4; i++)
    eight.ptr<float>()[i] = 1.f;
  EXPECT_EQ(layer.forward_inplace(eight, Option()), -1);
  EXPECT_EQ(eight.ptr<float>()[0], 1.f);
  // One packed channel: each lane constant, so every value becomes beta.
  Tensor four;
  four.create_3d_packed(3, 1, 1, 16u, 4, nullptr);
  for (int j = 0; j < 3; j++)
    for (int k = 0; k < 4; k++)
      four.ptr<float>()[j * 4 + k] = static_cast<float>(k * 10);
  ASSERT_EQ(layer.forward_inplace(four, Option()), 0);
  for (int j = 0; j < 12; j++)
    EXPECT_NEAR(four.ptr<float>()[j], w[1].ptr<float>()[j % 4], 1e-6) << j;
}

}  // namespace
}  // namespace qvex
