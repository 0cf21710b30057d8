// PoolingArm against Pooling: every path of the optimised class (packed
// float32 and its stride-2 kernels, half-precision storage and arithmetic,
// bfloat16 storage) over a sweep of windows, strides, border modes and
// shapes. The reference is Pooling on the same values widened to float32,
// narrowed as the path stores: maxima must agree bit for bit, averages
// within one unit in the last place of the storage format (half-precision
// sums accumulate their own rounding and get a bound of their own).
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "qvex/cpu.h"
#include "qvex/half.h"
#include "qvex/layer/arm/pooling_arm.h"
#include "qvex/layer/pooling.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/shape_tensors.h"

namespace qvex {
namespace {

// Selects both the lane encoding and the Option flags. kHalf and kHalfArithmetic store the same
// bits and differ only in the arithmetic flag and in the tolerance Sweep gives their averages.
enum class Storage { kFloat, kHalf, kHalfArithmetic, kBfloat16 };

// Widens without rounding: the 16 bits become the upper half of a float32 whose lower bits are
// zero, so 0x3F80 becomes 0x3F800000, which is 1.0.
float Bf16(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  memcpy(&f, &u, 4);
  return f;
}

// A channel map of values exact in every storage format, with ties.
Tensor Values(int w, int h, int c, Storage st, int pack) {
  Tensor t;
  const size_t lane = st == Storage::kFloat ? 4 : 2;
  // c has to be a multiple of pack: the division drops a remainder, yet the loop below still
  // writes every scalar channel up to c.
  t.create_3d_packed(w, h, c / pack, lane * pack, pack, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < w * h; i++) {
      // Gives multiples of 0.25 from -2 to 2. Channel 1, cell 2 has (13 + 14) % 17 = 10, hence (10
      // - 8) * 0.25 = 0.5. Only 17 distinct values exist, so larger maps must repeat some.
      const float v = static_cast<float>((q * 13 + i * 7) % 17 - 8) * 0.25f;
      // Scalar channel q lives in lane q % pack of packed channel q / pack. With pack 4, channel 6
      // and cell 3 land in packed channel 1 at lane offset 3 * 4 + 2 = 14.
      unsigned char* cell = t.channel_ptr<unsigned char>(q / pack) +
                            (static_cast<size_t>(i) * pack + q % pack) * lane;
      if (lane == 4) {
        memcpy(cell, &v, 4);
      } else {
        const uint16_t b = st == Storage::kBfloat16 ? float32_to_bfloat16(v)
                                                    : float32_to_float16(v);
        memcpy(cell, &b, 2);
      }
    }
  return t;
}

// Reads scalar channel q, cell i, as float32 whatever the packing, undoing the layout that Values
// writes. A result of fewer than three dimensions, as global pooling gives, has no channel axis,
// so its packs are reached by stepping elemsize bytes from the start.
float Widen(const Tensor& t, Storage st, int q, int i) {
  const int p = t.elempack;
  const unsigned char* cell = (t.dims >= 3 ? t.channel_ptr<const unsigned char>(q / p)
                                           : t.ptr<const unsigned char>() + (q / p) * t.elemsize) +
                              (static_cast<size_t>(i) * p + q % p) * (t.elemsize / p);
  if (st == Storage::kFloat) {
    float f;
    memcpy(&f, cell, 4);
    return f;
  }
  uint16_t b;
  memcpy(&b, cell, 2);
  return st == Storage::kBfloat16 ? Bf16(b) : float16_to_float32(b);
}

// c is the scalar channel count and must come from the caller's unpacked shape, because t.c counts
// packs. The result has one float per element, which lets the generic class run without packing.
Tensor WidenAll(const Tensor& t, Storage st, int c) {
  Tensor f;
  f.create_3d(t.w, t.h, c, 4u, nullptr);
  for (int q = 0; q < c; q++)
    for (int i = 0; i < t.w * t.h; i++)
      f.channel_ptr<float>(q)[i] = Widen(t, st, q, i);
  return f;
}

// The value a path stores for a float result.
float Narrow(float v, Storage st) {
  // Sweep calls this only for maxima of the float and bfloat16 paths. Narrowing and widening again
  // brings the reference to the precision the path could store, so that exact equality is a fair
  // demand.
  if (st == Storage::kFloat)
    return v;
  if (st == Storage::kBfloat16)
    return Bf16(float32_to_bfloat16(v));
  return v;  // half results are compared with a tolerance below
}

// Half arithmetic needs the storage flag as well as its own, so both are set for it; kHalf sets
// storage alone and thereby keeps the sums in float.
Option OptionFor(Storage st) {
  Option opt;
  opt.use_packing_layout = true;
  opt.use_fp16_storage = st == Storage::kHalf || st == Storage::kHalfArithmetic;
  opt.use_fp16_arithmetic = st == Storage::kHalfArithmetic;
  opt.use_bf16_storage = st == Storage::kBfloat16;
  return opt;
}

// Runs both classes over the same parameters and values for one storage format. Each pack size
// goes through 5 * 4 * 2 * 2 * 4 * 2 = 640 combinations of window, border mode, operation, global
// flag, width and height.
void Sweep(Storage st, const std::vector<int>& packs) {
  struct Window {
    int k, s;
  } windows[] = {{2, 2}, {3, 2}, {3, 1}, {1, 1}, {2, 3}};
  // Counts the cases whose cells were really compared, since refused shapes leave the loop early.
  int compared = 0;
  for (int pack : packs)
    for (const Window& win : windows)
      for (int mode = 0; mode <= 3; mode++)
        for (int op = 0; op <= 1; op++)
          for (int global = 0; global <= 1; global++)
            for (int w : {1, 4, 7, 12})
              for (int h : {2, 5}) {
                // The channel count must divide by the pack: 8 serves pack 8, while 12 serves
                // packs 1 and 4 and gives three packed channels in the latter.
                const int c = pack == 8 ? 8 : 12;
                SCOPED_TRACE(::testing::Message()
                             << "pack " << pack << " k " << win.k << " s " << win.s
                             << " mode " << mode << " op " << op << " global "
                             << global << " w " << w << " h " << h);
                ParamDict pd;
                pd.set_int(0, op);
                pd.set_int(1, win.k);
                pd.set_int(2, win.s);
                // Explicit borders are used in mode 1 only. Together with the 1x1 window they
                // produce output cells that see nothing but border.
                pd.set_int(3, mode == 1 ? 1 : 0);
                pd.set_int(4, global);
                pd.set_int(5, mode);
                // Ties the counting of border cells to the width, so widths 1 and 7 count them and
                // 4 and 12 do not, without another loop.
                pd.set_int(6, w % 2);
                Pooling generic;
                PoolingArm optimised;
                ASSERT_EQ(generic.load_param(pd), 0);
                ASSERT_EQ(optimised.load_param(pd), 0);
                const Option opt = OptionFor(st);
                // Has to follow load_param, because the packing and storage support it settles
                // depends on the loaded parameters.
                ASSERT_EQ(optimised.create_pipeline(opt), 0);
                const Tensor in = Values(w, h, c, st, pack);
                Tensor expect, got;
                const int r1 = generic.forward(WidenAll(in, st, c), expect, Option());
                const int r2 = optimised.forward(in, got, opt);
                // Both classes must accept or refuse the same shapes. A refused one has no output
                // to look at and is skipped uncounted.
                ASSERT_EQ(r2, r1);
                if (r1 != 0)
                  continue;
                ASSERT_EQ(got.elempack, pack);
                ASSERT_EQ(got.dims, expect.dims);
                // A global result is packed along w, so its raw width counts packs: 12 channels in
                // packs of 4 give 3, where the reference has 12. Unpacking the shape makes the two
                // comparable.
                ASSERT_EQ(testing::UnpackedShape(got).w, expect.w);
                ASSERT_EQ(got.h, expect.h);
                const int n = expect.dims == 1 ? 1 : expect.w * expect.h;
                for (int q = 0; q < c; q++)
                  for (int i = 0; i < n; i++) {
                    const float e = expect.dims == 1 ? expect.ptr<float>()[q]
                                                     : expect.channel_ptr<float>(q)[i];
                    const float g = Widen(got, st, q, i);
                    // A maximum selects a stored value and does no arithmetic, so no tolerance is
                    // allowed.
                    if (op == 0) {
                      // Border-only windows: -FLT_MAX in float, -infinity in half.
                      const float want = st == Storage::kHalf || st == Storage::kHalfArithmetic
                                             ? float16_to_float32(float32_to_float16(e))
                                             : Narrow(e, st);
                      ASSERT_EQ(g, want) << "channel " << q << " cell " << i;
                      continue;
                    }
                    // An average over no counted cells is NaN, which compares unequal even to
                    // itself and would fail any tolerance check.
                    if (isnan(e)) {
                      ASSERT_TRUE(isnan(g));
                      continue;
                    }
                    // The divisors follow the stored fraction bits: 7 for bfloat16 gives 1/128, 10
                    // for half gives 1/1024. Scaling by the value itself gives at least one unit
                    // in the last place; for 1.5 in bfloat16 the allowance is about 0.0117 against
                    // a unit of 0.0078.
                    const float ulp = st == Storage::kFloat      ? fabsf(e) * FLT_EPSILON
                                      : st == Storage::kBfloat16 ? fabsf(e) / 128
                                                                 : fabsf(e) / 1024;
                    // The absolute term keeps the bound above zero when the expected average is
                    // zero or tiny. Half arithmetic rounds at each addition, so its bound is far
                    // wider: 0.021 at an average of 1.
                    const float bound = st == Storage::kHalfArithmetic
                                            ? 0.02f * fabsf(e) + 1e-3f
                                            : ulp + (st == Storage::kFloat ? 1e-30f : 6e-5f);
                    ASSERT_NEAR(g, e, bound) << "channel " << q << " cell " << i;
                  }
                compared++;
              }
  // Guards against a sweep that passes because nearly every case was refused.
  EXPECT_GT(compared, 100);
}

TEST(PoolingArmTest, PackedFloatMatchesPooling) {
  Sweep(Storage::kFloat, {1, 4});
}

TEST(PoolingArmTest, Bfloat16MatchesPooling) {
  // Pack 8 is left out because such inputs come back packed by 4, which would break Sweep's check
  // that the packing is kept.
  Sweep(Storage::kBfloat16, {1, 4});
}

TEST_F(ForcedFp16Test, HalfStorageMatchesPooling) {
  Sweep(Storage::kHalf, {1, 4, 8});
}

TEST_F(ForcedFp16Test, HalfArithmeticStaysNearPooling) {
  Sweep(Storage::kHalfArithmetic, {1, 4, 8});
}

TEST(PoolingArmTest, Bfloat16AveragesTruncate) {
  Tensor in;
  in.create_3d_packed(2, 2, 1, 8u, 4, nullptr);
  // The sum is 4.0234375 and the average 1.005859375, three quarters of the way from 1.0 to the
  // next bfloat16, 1.0078125. Rounding to nearest would store 0x3F81, so the expected 0x3F80 tells
  // truncation apart.
  const float cells[] = {1.f, 1.f, 1.f, 1.0234375f};
  for (int i = 0; i < 4; i++)
    for (int k = 0; k < 4; k++)
      in.ptr<uint16_t>()[i * 4 + k] = float32_to_bfloat16(cells[i]);
  PoolingArm pool;
  ParamDict pd;
  pd.set_int(0, 1);
  pd.set_int(1, 2);
  pd.set_int(2, 2);
  pool.load_param(pd);
  Tensor out;
  ASSERT_EQ(pool.forward(in, out, OptionFor(Storage::kBfloat16)), 0);
  EXPECT_EQ(out.ptr<uint16_t>()[0], 0x3F80);  // 1.005859375 truncated to 1.0
}

// The dedicated 2x2 and 3x3 stride-2 maxima equal the general loop, -0/+0
// ties and infinities included, in every border mode: the kernels read
// border cells without a bordered copy, so the windows reaching a border
// (and the signed zeros and infinities placed there) are where they differ.
TEST(PoolingArmTest, StrideTwoKernelsEqualTheGeneralLoop) {
  // Borders wider than the window matter here: with 5 on the left, the first two stride-2 windows
  // of either size lie wholly in the border and the third straddles the edge.
  struct Border {
    int mode, left, right, top, bottom;
  } borders[] = {{1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 1, 2, 3, 1},
                 {1, 3, 1, 2, 4}, {1, 5, 0, 0, 5}, {2, 0, 0, 0, 0},
                 {3, 0, 0, 0, 0}};
  for (const Border& b : borders)
    for (int pack : {1, 4})
      for (int k : {2, 3})
        for (int w : {1, 4, 9, 12, 23})
          for (int h : {2, 7}) {
            SCOPED_TRACE(::testing::Message()
                         << "mode " << b.mode << " border " << b.left << " " << b.right
                         << " " << b.top << " " << b.bottom << " pack " << pack << " k "
                         << k << " w " << w << " h " << h);
            Tensor in = Values(w, h, 8, Storage::kFloat, pack);
            float* p = in.ptr<float>();
            p[0] = -INFINITY;
            p[1] = -0.f;
            p[pack] = 0.f;
            // The last cell of the last packed channel touches the right and bottom edges. With
            // pack 4 its lane 0 holds -0 right after a +0, a tie whose resulting sign depends on
            // the order of comparison.
            float* last = in.channel_ptr<float>(in.c - 1) +
                          (static_cast<size_t>(w) * h - 1) * pack;
            last[0] = -0.f;
            last[pack - 1] = -INFINITY;
            if (w > 1)
              last[-pack] = 0.f;
            ParamDict pd;
            pd.set_int(1, k);
            pd.set_int(2, 2);
            pd.set_int(3, b.left);
            pd.set_int(14, b.right);
            pd.set_int(13, b.top);
            pd.set_int(15, b.bottom);
            pd.set_int(5, b.mode);
            PoolingArm kernel;
            kernel.load_param(pd);
            Tensor got;
            const int r1 = kernel.forward(in, got, OptionFor(Storage::kFloat));
            Pooling generic;
            generic.load_param(pd);
            Tensor expect;
            const int r2 = generic.forward(WidenAll(in, Storage::kFloat, 8), expect, Option());
            ASSERT_EQ(r1, r2);
            if (r2 != 0)
              continue;
            ASSERT_EQ(got.w, expect.w);
            ASSERT_EQ(got.h, expect.h);
            for (int q = 0; q < 8; q++)
              for (int i = 0; i < expect.w * expect.h; i++) {
                const float e = expect.channel_ptr<float>(q)[i];
                const float g = Widen(got, Storage::kFloat, q, i);
                // Compares bits because == treats -0 and +0 as equal and would hide a different
                // choice between tied zeros.
                ASSERT_EQ(memcmp(&e, &g, 4), 0) << q << " " << i << ": " << e << " vs " << g;
              }
          }
}

// Packed float32 averages are bit for bit each lane's counted cells added to
// zero row by row, left to right, times the float reciprocal of their count,
// over values whose sums round (so another order shows), in every border
// mode, windows partly and wholly in the border included.
TEST(PoolingArmTest, PackedFloatAveragesAddCellsInWindowOrder) {
  struct Case {
    int kw, kh, sw, sh, mode, left, right, top, bottom, counts_border;
  } cases[] = {{2, 2, 2, 2, 0, 0, 0, 0, 0, 0}, {2, 2, 2, 2, 0, 1, 2, 1, 0, 0},
               {3, 3, 2, 2, 0, 1, 1, 1, 1, 0}, {3, 3, 1, 1, 1, 2, 2, 2, 2, 1},
               {3, 3, 2, 2, 1, 4, 0, 0, 4, 0}, {2, 3, 1, 2, 0, 1, 0, 0, 1, 0},
               {4, 4, 3, 3, 2, 0, 0, 0, 0, 0}, {3, 2, 3, 1, 3, 0, 0, 0, 0, 1},
               {2, 2, 1, 1, 1, 3, 3, 0, 0, 0}, {5, 1, 2, 1, 0, 2, 2, 0, 0, 0}};
  // A fixed seed makes failures repeatable, and carrying it across cases gives each input new
  // values. The unsigned multiplication wraps by definition.
  uint32_t seed = 7;
  for (const Case& c : cases)
    for (int w : {1, 2, 5, 8, 13})
      for (int h : {1, 3, 6}) {
        SCOPED_TRACE(::testing::Message()
                     << "window " << c.kw << "x" << c.kh << " step " << c.sw << "x"
                     << c.sh << " mode " << c.mode << " border " << c.left << " "
                     << c.right << " " << c.top << " " << c.bottom << " counted "
                     << c.counts_border << " w " << w << " h " << h);
        Tensor in;
        in.create_3d_packed(w, h, 2, 16u, 4, nullptr);
        for (size_t i = 0; i < in.total() * 4; i++) {
          seed = seed * 1664525u + 1013904223u;
          // The upper 24 bits fit a float exactly, so v falls in [-1, 1). Every third value is
          // scaled by 1e4 and the rest by a third; small addends then lose low bits next to large
          // ones, which exposes a changed order of addition.
          const float v = static_cast<float>(seed >> 8) / 16777216.f * 2.f - 1.f;
          in.ptr<float>()[i] = v * (i % 3 == 0 ? 1e4f : 1.f / 3.f);
        }
        ParamDict pd;
        pd.set_int(0, 1);
        pd.set_int(1, c.kw);
        pd.set_int(11, c.kh);
        pd.set_int(2, c.sw);
        pd.set_int(12, c.sh);
        pd.set_int(3, c.left);
        pd.set_int(14, c.right);
        pd.set_int(13, c.top);
        pd.set_int(15, c.bottom);
        pd.set_int(5, c.mode);
        pd.set_int(6, c.counts_border);
        PoolingArm pool;
        ASSERT_EQ(pool.load_param(pd), 0);
        Tensor got;
        const int ret = pool.forward(in, got, OptionFor(Storage::kFloat));
        // Recomputes the border the layer resolves for this mode, tails included, so the expected
        // geometry below is built independently of the output.
        PoolingBorder b;
        ASSERT_EQ(pooling_border(pool, in, &b), 0);
        const int bw = w + b.left + b.right, bh = h + b.top + b.bottom;
        if (bw < c.kw || bh < c.kh) {
          EXPECT_NE(ret, 0);
          continue;
        }
        ASSERT_EQ(ret, 0);
        const int outw = (bw - c.kw) / c.sw + 1, outh = (bh - c.kh) / c.sh + 1;
        ASSERT_EQ(got.w, outw);
        ASSERT_EQ(got.h, outh);
        ASSERT_EQ(got.elempack, 4);
        // Counted cells of the bordered plane; border cells hold zero.
        const int x0 = c.left, x1 = bw - c.right - b.tail_w;
        // Only the configured borders and the tail fall outside the counted range. Where the
        // resolved border exceeds the configured one, as b.left 1 with c.left 0, the extra cells
        // stay counted and add zero.
        const int y0 = c.top, y1 = bh - c.bottom - b.tail_h;
        for (int q = 0; q < 2; q++)
          for (int i = 0; i < outh; i++)
            for (int j = 0; j < outw; j++)
              for (int lane = 0; lane < 4; lane++) {
                float sum = 0.f;
                int count = 0;
                for (int ky = 0; ky < c.kh; ky++)
                  for (int kx = 0; kx < c.kw; kx++) {
                    const int x = j * c.sw + kx, y = i * c.sh + ky;
                    if (!c.counts_border && (x < x0 || x >= x1 || y < y0 || y >= y1))
                      continue;
                    // Moves from bordered to input coordinates. A counted cell outside the input
                    // still raises the count, which lowers the average.
                    const int ix = x - b.left, iy = y - b.top;
                    const bool inside = ix >= 0 && ix < w && iy >= 0 && iy < h;
                    sum += inside ? in.channel_ptr<float>(q)[(iy * w + ix) * 4 + lane] : 0.f;
                    count++;
                  }
                // The reciprocal is rounded before the product, so dividing by the count could
                // differ in the last bit for counts such as 3 or 9. A count of zero gives 0 times
                // infinity, hence NaN.
                const float want = sum * (1.f / count);
                const float g = got.channel_ptr<float>(q)[(i * outw + j) * 4 + lane];
                // NaNs can differ in sign and payload bits, so they are matched by kind and kept
                // from the memcmp.
                if (isnan(want)) {
                  ASSERT_TRUE(isnan(g)) << q << " " << i << " " << j << " " << lane;
                  continue;
                }
                ASSERT_EQ(memcmp(&want, &g, 4), 0)
                    << q << " " << i << " " << j << " " << lane << ": " << want << " vs " << g;
              }
      }
}

TEST(PoolingArmTest, Bfloat16PacksOfEightAreRepackedToFour) {
  // Eight scalar channels in packs of 8 form one packed channel, which has to come out as two of
  // four lanes.
  const Tensor in = Values(3, 3, 8, Storage::kBfloat16, 8);
  PoolingArm pool;
  ParamDict pd;
  pd.set_int(1, 2);
  pool.load_param(pd);
  Tensor out;
  ASSERT_EQ(pool.forward(in, out, OptionFor(Storage::kBfloat16)), 0);
  EXPECT_EQ(out.elempack, 4);
  EXPECT_EQ(out.c, 2);
}

TEST(PoolingArmTest, AdaptivePoolingAsksForUnpackedFloats) {
  PoolingArm pool;
  ParamDict pd;
  pd.set_int(7, 1);
  pd.set_int(8, 2);
  pool.load_param(pd);
  // The support flags change in this call and not while loading, so the test needs it, unlike
  // those that go straight to forward.
  ASSERT_EQ(pool.create_pipeline(Option()), 0);
  EXPECT_FALSE(pool.support_packing);
  EXPECT_FALSE(pool.support_bf16_storage);
  EXPECT_FALSE(pool.support_fp16_storage);
}

}  // namespace
}  // namespace qvex
