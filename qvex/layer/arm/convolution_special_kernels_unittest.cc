// The specialised single-precision direct kernels against a scalar twin
// of the plain per-pixel loop (bias, then one fused multiply-add per input
// group or channel, kernel position and input lane), bit for bit on random
// data, over widths that take every pixel step and its leftovers.
#include "qvex/layer/arm/convolution_special_kernels.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/conv_kernels_testing.h"

namespace qvex {
namespace {

using testing::Bits;
using testing::ExactTensor;

// One geometry for the pack-block kernels: ep is the elempack of the input, k the side of the
// square kernel and s the stride in both directions. The output elempack is 4 throughout the test.
struct Case {
  int ep, k, s;
};

TEST(ConvPackBlockSpecialFp32Test, EqualsThePlainLoopBitForBit) {
  const Case cases[] = {{4, 3, 2}, {4, 5, 1}, {4, 5, 2},
                        {1, 3, 1}, {1, 3, 2}, {1, 7, 2}};
  // Each call to Uniform takes the next seed, so input, weights and bias differ from one another
  // and from those of the other runs, while a failing run repeats with the same seeds.
  unsigned seed = 70;
  for (const Case& c : cases)
    for (int outw : {1, 7, 15}) {
      // Width 7 passes a null bias and the other widths a real one, so each geometry runs both
      // ways of starting the sum.
      const bool with_bias = outw != 7;
      SCOPED_TRACE(::testing::Message() << c.ep << "->4 k " << c.k << " s "
                                        << c.s << " outw " << outw);
      // Two input groups and two output groups are the least that make a kernel step from one
      // weight row and one weight channel to the next.
      const int outh = 3, cin = 2 * c.ep, cout = 8, maxk = c.k * c.k;
      // The input is just as large as the outputs need. With outw 7, stride 2 and k 3, w is 6 * 2
      // + 3 = 15: the last kernel starts at column 12 and ends at column 14, the last one.
      const int w = (outw - 1) * c.s + c.k, h = (outh - 1) * c.s + c.k;
      const std::vector<float> in =
          testing::Uniform(static_cast<size_t>(w) * h * cin, -1, 1, seed++);
      const std::vector<float> wt =
          testing::Uniform(static_cast<size_t>(cout) * cin * maxk, -1, 1, seed++);
      const std::vector<float> bias = testing::Uniform(cout, -1, 1, seed++);
      ExactTensor bottom(3, w, h, cin / c.ep, 4u * c.ep, c.ep);
      // Channel q goes to lane q % ep of pack q / ep: with ep 4, channel 5 is lane 1 of pack 1.
      // With ep 1 this is a plain copy.
      for (int q = 0; q < cin; q++)
        for (int n = 0; n < w * h; n++)
          bottom.t.channel_ptr<float>(q / c.ep)[n * c.ep + q % c.ep] =
              in[static_cast<size_t>(q) * w * h + n];
      // Pack-block: output group g, input group p, position t, lanes i, j.
      ExactTensor weights(3, maxk, cin / c.ep, cout / 4, 16u * c.ep, 4 * c.ep);
      // The loop nesting is the storage order, so dst only ever moves forward. With ep 4 and maxk
      // 9, the float for g 0, p 1, t 2, i 3, j 1 lands at (9 + 2) * 16 + 3 * 4 + 1 = 189. It comes
      // from output 1, input 7, position 2, which is wt[(8 + 7) * 9 + 2] = wt[137].
      for (int g = 0; g < cout / 4; g++) {
        float* dst = weights.t.channel_ptr<float>(g);
        for (int p = 0; p < cin / c.ep; p++)
          for (int t = 0; t < maxk; t++)
            for (int i = 0; i < c.ep; i++)
              for (int j = 0; j < 4; j++)
                *dst++ = wt[(static_cast<size_t>(g * 4 + j) * cin + p * c.ep + i) *
                                maxk + t];
      }
      ExactTensor top(3, outw, outh, cout / 4, 16u, 4);
      ASSERT_TRUE(conv_pack_block_special_fp32(
          bottom.t, top.t, weights.t, with_bias ? bias.data() : nullptr, c.k,
          c.k, c.s, c.s));
      for (int o = 0; o < cout; o++)
        for (int y = 0; y < outh; y++)
          for (int x = 0; x < outw; x++) {
            // The order of the loops below is part of what is tested: each fmaf rounds once, so
            // adding the same products in another order may change the last bits.
            float acc = with_bias ? bias[o] : 0.f;
            for (int p = 0; p < cin / c.ep; p++)
              for (int t = 0; t < maxk; t++)
                for (int i = 0; i < c.ep; i++) {
                  const int q = p * c.ep + i;
                  // Position t counts along the kernel rows: with k 5, t 7 is row 1, column 2.
                  const int yy = y * c.s + t / c.k, xx = x * c.s + t % c.k;
                  acc = fmaf(wt[(static_cast<size_t>(o) * cin + q) * maxk + t],
                             in[(static_cast<size_t>(q) * h + yy) * w + xx], acc);
                }
            // Output o sits in lane o % 4 of pack o / 4. For o 6, outw 7, y 1 and x 2 that is
            // float (7 + 2) * 4 + 2 = 38 of channel 1.
            const float got =
                top.t.channel_ptr<float>(o / 4)[(y * outw + x) * 4 + o % 4];
            ASSERT_EQ(Bits(got), Bits(acc))
                << "output " << o << " x " << x << " y " << y;
          }
    }
}

// Geometries without a kernel of their own are left to the caller and
// nothing is written.
TEST(ConvPackBlockSpecialFp32Test, OtherGeometriesAreDeclined) {
  // Near misses of the supported shapes, with op as the output elempack. They differ in the
  // stride, in unequal strides or sides, in a 5x5 kernel that exists for ep 4 but not for ep 1,
  // and in an output that is not packed by 4.
  struct Other {
    int ep, op, kw, kh, sw, sh;
  } others[] = {{4, 4, 3, 3, 1, 1}, {1, 4, 7, 7, 1, 1}, {4, 4, 5, 5, 2, 1},
                {4, 4, 3, 5, 2, 2}, {1, 4, 5, 5, 2, 2}, {4, 1, 3, 3, 2, 2}};
  for (const Other& o : others) {
    ExactTensor bottom(3, 16, 16, 4 / o.ep, 4u * o.ep, o.ep);
    ExactTensor weights(3, o.kw * o.kh, 4 / o.ep, 1, 16u * o.ep, 4 * o.ep);
    ExactTensor top(3, 3, 3, 4 / o.op, 4u * o.op, o.op);
    // The output is 3 x 3 pixels of 4 channels, 36 floats for either op. Taking the snapshot just
    // before the call frees the test from knowing what the new tensor holds.
    const std::vector<unsigned char> before(
        static_cast<unsigned char*>(top.t.data),
        static_cast<unsigned char*>(top.t.data) + 36 * 4);
    EXPECT_FALSE(conv_pack_block_special_fp32(bottom.t, top.t, weights.t,
                                              nullptr, o.kw, o.kh, o.sw, o.sh));
    EXPECT_EQ(memcmp(before.data(), top.t.data, before.size()), 0);
  }
}

// The elempack-1 kernels against the same twin: passes of 8 interleaved
// channels and their leftovers, and the shared-weight shapes; widths with
// and without a leftover single pixel.
TEST(ConvPlainSpecialFp32Test, EqualsThePlainLoopBitForBit) {
  // The output counts of the interleaved cases split differently into passes of 8: 11 is one pass
  // and 3 leftovers, 3 is leftovers alone, and 16 is two passes with none left.
  struct Plain {
    int k, s, cout;
    bool interleaved;
  } cases[] = {{3, 2, 11, true}, {3, 2, 3, true},  {3, 2, 16, true},
               {4, 4, 3, false}, {5, 1, 2, false}, {5, 2, 3, false},
               {7, 1, 2, false}, {7, 2, 3, false}};
  unsigned seed = 90;
  for (const Plain& c : cases)
    for (int outw : {3, 6, 9}) {
      const bool with_bias = outw != 6;
      SCOPED_TRACE(::testing::Message() << "k " << c.k << " s " << c.s
                                        << " cout " << c.cout << " outw "
                                        << outw);
      const int outh = 2, cin = 3, maxk = c.k * c.k;
      const int w = (outw - 1) * c.s + c.k, h = (outh - 1) * c.s + c.k;
      const std::vector<float> in =
          testing::Uniform(static_cast<size_t>(w) * h * cin, -1, 1, seed++);
      const std::vector<float> wt = testing::Uniform(
          static_cast<size_t>(c.cout) * cin * maxk, -1, 1, seed++);
      const std::vector<float> bias = testing::Uniform(c.cout, -1, 1, seed++);
      ExactTensor bottom(3, w, h, cin, 4u, 1);
      for (int q = 0; q < cin; q++)
        memcpy(bottom.t.channel_ptr<float>(q), &in[static_cast<size_t>(q) * w * h],
               sizeof(float) * w * h);
      ExactTensor top(3, outw, outh, c.cout, 4u, 1);
      const float* b = with_bias ? bias.data() : nullptr;
      if (c.interleaved) {
        const int groups = c.cout / 8;
        // A row holds 9 positions times 8 outputs, 72 floats, for one input channel. There is one
        // channel per pass and one per leftover output: 1 + 3 = 4 for cout 11.
        ExactTensor weights(3, 72, cin, groups + c.cout % 8, 4u, 1);
        // The 8 outputs of a pass vary fastest. For g 0, p 1, k 2, j 5 the float at (9 + 2) * 8 +
        // 5 = 93 is wt[(5 * 3 + 1) * 9 + 2] = wt[146].
        for (int g = 0; g < groups; g++) {
          float* dst = weights.t.channel_ptr<float>(g);
          for (int p = 0; p < cin; p++)
            for (int k = 0; k < 9; k++)
              for (int j = 0; j < 8; j++)
                *dst++ = wt[(static_cast<size_t>(g * 8 + j) * cin + p) * 9 + k];
        }
        // A leftover output keeps its plain order and fills only the first cin * 9 = 27 floats of
        // its channel. With cout 11, output 9 goes to channel 1 + 1 = 2.
        for (int q = groups * 8; q < c.cout; q++)
          memcpy(weights.t.channel_ptr<float>(groups + q % 8),
                 &wt[static_cast<size_t>(q) * cin * 9], sizeof(float) * cin * 9);
        // This kernel reports no status, so the comparison below is its only check.
        conv3x3s2_interleaved_fp32(bottom.t, top.t, weights.t, b);
      } else {
        // wt is already in the order output, input, position, so it is passed without repacking.
        ASSERT_TRUE(conv_shared_special_fp32(bottom.t, top.t, wt.data(), b,
                                             c.k, c.k, c.s, c.s));
      }
      for (int o = 0; o < c.cout; o++)
        for (int y = 0; y < outh; y++)
          for (int x = 0; x < outw; x++) {
            float acc = with_bias ? bias[o] : 0.f;
            for (int p = 0; p < cin; p++)
              for (int t = 0; t < maxk; t++)
                acc = fmaf(wt[(static_cast<size_t>(o) * cin + p) * maxk + t],
                           in[(static_cast<size_t>(p) * h + y * c.s + t / c.k) * w +
                              x * c.s + t % c.k],
                           acc);
            ASSERT_EQ(Bits(top.t.channel_ptr<float>(o)[y * outw + x]), Bits(acc))
                << "output " << o << " x " << x << " y " << y;
          }
    }
  // Other elempack-1 geometries are declined.
  ExactTensor bottom(3, 16, 16, 1, 4u, 1), top(3, 3, 3, 1, 4u, 1);
  // One input and one output channel with 49 weights cover the largest kernel asked for below.
  const std::vector<float> w(49, 1.f);
  EXPECT_FALSE(conv_shared_special_fp32(bottom.t, top.t, w.data(), nullptr, 3,
                                        3, 1, 1));
  // The 5x5 size has kernels at stride 1 and 2, so here only the stride can cause the refusal.
  EXPECT_FALSE(conv_shared_special_fp32(bottom.t, top.t, w.data(), nullptr, 5,
                                        5, 4, 4));
  EXPECT_FALSE(conv_shared_special_fp32(bottom.t, top.t, w.data(), nullptr, 7,
                                        5, 1, 1));
}

}  // namespace
}  // namespace qvex
