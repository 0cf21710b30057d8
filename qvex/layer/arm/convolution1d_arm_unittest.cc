// Convolution1DArm against the portable Convolution1D (bit for bit on
// integer-valued data, where every order of summation gives the same sum)
// and a double-precision reference, in every storage; the blocked and tiled
// weight layouts; the route and chunk choices; the matrix micro-tiles
// against a twin that sums in the promised order; allocation failures.
#include "qvex/layer/arm/convolution1d_arm.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/sys/sysctl_testing.h"
#include "qvex/cpu.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/half.h"
#include "qvex/layer/arm/conv_kernels_testing.h"
#include "qvex/layer/arm/convolution1d_sgemm.h"
#include "qvex/layer/arm/convolution_half_kernels.h"
#include "qvex/layer/arm/convolution_kernels.h"
#include "qvex/layer/convolution1d.h"
#include "qvex/layer_registry.h"
#include "qvex/model_bin.h"
#include "qvex/param_dict.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/convolution_reference.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/forced_fp16.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::CpuProfile;
using testing::Dense;
using testing::LayerPtr;
using testing::LogCapture;
using testing::PlainOption;

constexpr int kConv1D = 81;

// The two half variants carry the same 16-bit data. They differ in whether the option also allows
// half arithmetic, which selects another kernel and permits packing by 8.
enum class Storage { kFp32, kBf16, kFp16Storage, kFp16Arith };

const char* StorageName(Storage s) {
  switch (s) {
    case Storage::kFp32:
      return "fp32";
    case Storage::kBf16:
      return "bf16";
    case Storage::kFp16Storage:
      return "fp16 storage";
    default:
      return "fp16 arithmetic";
  }
}

// The tests fill this by position, so the field order is part of every table below: {8, 12, 3, 2,
// 1, ...} is 8 inputs, 12 outputs, kernel 3, dilation 2, stride 1.
struct Conv {
  int in, out, kw, dilation, stride, pad_left, pad_right;
  bool bias;
  int activation;
  // Input width before padding.
  int w;
};

std::string Describe(const Conv& c) {
  char s[160];
  snprintf(s, sizeof(s),
           "in %d out %d k %d d %d s %d pads %d,%d bias %d act %d w %d", c.in,
           c.out, c.kw, c.dilation, c.stride, c.pad_left, c.pad_right,
           c.bias ? 1 : 0, c.activation, c.w);
  return s;
}

// Integers in [lo, hi] as floats, seeded.
std::vector<float> Ints(size_t n, unsigned seed, int lo, int hi) {
  // A fixed seed makes a failing case repeatable. The standard leaves the distribution's algorithm
  // open, so another standard library may produce other values; no test may depend on specific
  // ones.
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = static_cast<float>(dist(gen));
  return v;
}

std::vector<float> ActivationParams(int type) {
  // Types 2, 3 and 6 carry parameters; for any other type the list is empty and LoadParams leaves
  // key 10 unset.
  if (type == 2)
    return {0.25f};
  if (type == 3)
    return {-3.f, 5.f};
  if (type == 6)
    return {0.2f, 0.5f};
  return {};
}

// load_param of |layer| with |c|'s parameters.
int LoadParams(Layer* layer, const Conv& c, bool dynamic = false) {
  ParamDict pd;
  pd.set_int(0, c.out);
  pd.set_int(1, c.kw);
  pd.set_int(2, c.dilation);
  pd.set_int(3, c.stride);
  pd.set_int(4, c.pad_left);
  pd.set_int(15, c.pad_right);
  // A non-zero pad value makes a kernel that pads with zeros visible. The double-precision
  // reference below has to use the same -1.
  pd.set_float(18, -1.f);
  pd.set_int(5, c.bias ? 1 : 0);
  // The layer is never told its input count directly; it recovers it from this product by dividing
  // by kernel and outputs.
  pd.set_int(6, c.out * c.in * c.kw);
  pd.set_int(9, c.activation);
  const std::vector<float> params = ActivationParams(c.activation);
  if (!params.empty())
    pd.set_array(10, testing::ToTensor(params));
  if (dynamic)
    pd.set_int(19, 1);
  return layer->load_param(pd);
}

// |raw| loaded and prepared; |force_fp16| claims half storage support
// (its kernels need no half instructions).
LayerPtr Prepare(Layer* raw, const Conv& c, const std::vector<float>& weights,
                 const std::vector<float>& bias, const Option& opt, int* ret,
                 bool force_fp16 = false) {
  // Ownership passes to the LayerPtr first, so the early returns below cannot leak the layer.
  LayerPtr layer(raw);
  // Has to happen before create_pipeline, which reads this flag to choose the weight format.
  if (force_fp16)
    layer->support_fp16_storage = true;
  *ret = LoadParams(layer.get(), c);
  if (*ret != 0)
    return layer;
  const Tensor model[2] = {testing::ToTensor(weights),
                           testing::ToTensor(bias)};
  // Without a bias the loader is given just the weights, although the array still has two entries.
  ModelBinFromTensorArray mb(model, c.bias ? 2 : 1);
  *ret = layer->load_model(mb);
  if (*ret != 0)
    return layer;
  *ret = layer->create_pipeline(opt);
  return layer;
}

Option ArmOption(Storage s, bool packing, bool sgemm, int threads) {
  Option opt = PlainOption();
  opt.use_packing_layout = packing;
  opt.use_sgemm_convolution = sgemm;
  opt.num_threads = threads;
  opt.use_bf16_storage = s == Storage::kBf16;
  // Half arithmetic needs half storage as well, since forward only considers the arithmetic flag
  // on an input it already treats as half.
  opt.use_fp16_storage =
      s == Storage::kFp16Storage || s == Storage::kFp16Arith;
  opt.use_fp16_arithmetic = s == Storage::kFp16Arith;
  return opt;
}

// |in| (rows = channels) packed as the net would give it to the layer.
Tensor ArmInput(const Dense& in, Storage s, const Option& opt) {
  Tensor t = testing::ToTensor(in, 2);
  if (opt.use_packing_layout) {
    // Follows what forward accepts: 24 channels are packed by 8 for half arithmetic and by 4
    // elsewhere, while 6 channels stay unpacked. Packing is done in single precision, before the
    // cast.
    const int pack =
        s == Storage::kFp16Arith && in.c % 8 == 0 ? 8 : in.c % 4 == 0 ? 4 : 1;
    Tensor packed;
    convert_packing(t, packed, pack, opt);
    t = packed;
  }
  Tensor cast;
  if (s == Storage::kBf16) {
    cast_float32_to_bfloat16(t, cast, opt);
    return cast;
  }
  if (s != Storage::kFp32) {
    cast_float32_to_float16(t, cast, opt);
    return cast;
  }
  return t;
}

// The output's scalars as floats, rows unpacked.
Dense Unpacked(const Tensor& out, Storage s) {
  Tensor t = out;
  // A 16-bit tensor does not say which of the two formats it holds, so the caller's storage
  // decides the cast.
  if (out.elembits() == 16) {
    Option opt = PlainOption();
    Tensor wide;
    if (s == Storage::kBf16)
      cast_bfloat16_to_float32(out, wide, opt);
    else
      cast_float16_to_float32(out, wide, opt);
    t = wide;
  }
  Dense d;
  d.w = t.w;
  // A row of a packed tensor holds elempack channels, so 3 rows of pack 4 count as 12.
  d.c = t.h * t.elempack;
  d.v = testing::Scalars(t);
  return d;
}

// What the storage makes of an exact single-precision result.
float Stored(float v, Storage s) {
  // bfloat16 keeps 8 significant bits and the conversion truncates, so 257 is expected back as
  // 256. The portable result must lose the same bits before the two are compared.
  if (s == Storage::kBf16)
    return bfloat16_to_float32(float32_to_bfloat16(v));
  if (s == Storage::kFp32)
    return v;
  // Integers below 2048 are exact halves.
  return v;
}

// Both are needed: kernels compiled into the program and a processor that can run them.
bool HalfArithmetic() {
  return convolution_half_kernels() != nullptr && cpu_support_arm_fp16();
}

// The portable layer's output for unpacked single-precision |in|.
Dense Portable(const Conv& c, const std::vector<float>& weights,
               const std::vector<float>& bias, const Dense& in) {
  // Builds the base class directly instead of going through the registry, which would return the
  // Arm class and compare it with itself.
  int ret = 0;
  LayerPtr ref = Prepare(new Convolution1D, c, weights, bias, PlainOption(),
                         &ret);
  // EXPECT and not ASSERT, because a fatal gtest assertion may only be used in a function
  // returning void.
  EXPECT_EQ(ret, 0);
  Tensor out;
  EXPECT_EQ(ref->forward(testing::ToTensor(in, 2), out, PlainOption()), 0);
  return testing::FromTensor(out);
}

// One way of running a shape. split_load goes to use_split_load_kernels and defaults to off, so
// the shorter initialisers leave it out.
struct Variant {
  Storage storage;
  bool packing, sgemm;
  int threads;
  bool split_load = false;
};

// The table: channel pairs 1-17 and 32, the other settings cycling so that
// every kernel 1-5, stride 1-3, dilation 1-2 and pad rule shows up.
std::vector<Conv> Table() {
  const int pairs[][2] = {{1, 1},  {3, 5},   {4, 4},   {8, 2},   {2, 8},
                          {2, 2},  {6, 13},  {12, 7},  {16, 16}, {17, 9},
                          {32, 32}, {8, 12}, {20, 24}, {4, 12},  {9, 17},
                          {32, 8}, {24, 32}, {5, 3}};
  const int pads[][2] = {{0, 0}, {1, 2}, {-233, -233}, {-234, -234}, {2, 0}};
  const int acts[] = {0, 1, 2, 3};
  std::vector<Conv> table;
  int i = 0;
  for (const auto& p : pairs) {
    Conv c;
    c.in = p[0];
    c.out = p[1];
    // Stride and dilation advance more slowly than the kernel, so their combinations shift from
    // row to row. Entry 6, {6, 13}, gets kernel 2, stride 1, dilation 1, pads {1, 2}, a bias,
    // activation 2 and width 47. Kernel and pads share the period 5, so each kernel size keeps one
    // pad rule.
    c.kw = 1 + i % 5;
    c.stride = 1 + (i / 2) % 3;
    c.dilation = 1 + (i / 3) % 2;
    c.pad_left = pads[i % 5][0];
    c.pad_right = pads[i % 5][1];
    c.bias = i % 4 != 1;
    c.activation = acts[i % 4];
    // Widths run from 17 to 102 in steps of 5, which varies the leftover columns. Even the longest
    // dilated kernel, 4 * 2 + 1 = 9 positions, fits the smallest width without padding.
    c.w = 17 + 5 * i;
    table.push_back(c);
    i++;
  }
  // Pointwise and unit-stride shapes that take the plain column copy.
  table.push_back({32, 32, 1, 1, 1, 0, 0, true, 0, 37});
  table.push_back({8, 16, 1, 1, 1, 0, 0, false, 1, 13});
  // Unit stride with a dilated kernel: column groups of 12, 4 and 2
  // positions, each kernel tap shifted by the dilation.
  table.push_back({24, 16, 3, 2, 1, 1, 2, true, 1, 31});
  return table;
}

// Builds integer data from the seed, runs the portable layer on the plain input and the registry's
// layer on the packed and cast input, then compares bits after passing the expected values through
// the same storage.
void CheckAgainstPortable(const Conv& c, const Variant& v, unsigned seed) {
  SCOPED_TRACE(Describe(c) + " " + StorageName(v.storage) +
               (v.packing ? " packed" : "") + (v.sgemm ? " sgemm" : "") +
               " threads " + std::to_string(v.threads));
  // Small ranges keep sums exact. The table's largest case, 17 inputs by kernel 5, stays within 85
  // * 2 * 3 + 8 = 518, below the 2048 up to which half precision holds every integer.
  const std::vector<float> weights =
      Ints(static_cast<size_t>(c.out) * c.in * c.kw, seed, -2, 2);
  const std::vector<float> bias = Ints(c.out, seed + 1, -8, 8);
  Dense in;
  in.w = c.w;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.in, seed + 2, -3, 3);
  const Dense expected = Portable(c, weights, bias, in);

  Option opt = ArmOption(v.storage, v.packing, v.sgemm, v.threads);
  opt.use_split_load_kernels = v.split_load;
  int ret = 0;
  // Support is forced for half storage only. Half arithmetic needs the real instructions, and its
  // test skips itself when they are missing.
  LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c, weights, bias,
                           opt, &ret, v.storage == Storage::kFp16Storage);
  ASSERT_EQ(ret, 0);
  Tensor out;
  ASSERT_EQ(layer->forward(ArmInput(in, v.storage, opt), out, opt), 0);
  const int op = out.elempack;
  // The same rule as in forward: 8 needs packing, half arithmetic and a multiple of 8 outputs;
  // after that a multiple of 4 gives 4, and anything else stays unpacked.
  if (v.packing && v.storage == Storage::kFp16Arith && c.out % 8 == 0) {
    EXPECT_EQ(op, 8);
  } else {
    EXPECT_EQ(op, v.packing && c.out % 4 == 0 ? 4 : 1);
  }
  Dense got = Unpacked(out, v.storage);
  Dense want = expected;
  // The portable layer computed in single precision, so its values are first reduced to what the
  // tested storage can hold.
  for (float& x : want.v)
    x = Stored(x, v.storage);
  EXPECT_TRUE(testing::SameBits(want, got));
}

TEST(Convolution1DArmTest, MatchesPortableOnIntegerData) {
  const std::vector<Conv> table = Table();
  // Thread counts vary on purpose: on the matrix route they influence how the weights are tiled as
  // well as how the work is shared.
  const Variant variants[] = {
      {Storage::kFp32, false, false, 1}, {Storage::kFp32, true, false, 2},
      {Storage::kFp32, true, true, 1},   {Storage::kFp32, true, true, 4},
      {Storage::kBf16, true, true, 1},   {Storage::kBf16, false, false, 1}};
  // The seed moves with every run, so each shape and variant pair sees its own data.
  unsigned seed = 1;
  for (const Conv& c : table)
    for (const Variant& v : variants)
      CheckAgainstPortable(c, v, seed++);
}

// Half storage as on a processor that has it (the padding border is a half
// value only there).
using Convolution1DArmHalfTest = ForcedFp16Test;

TEST_F(Convolution1DArmHalfTest, HalfStorageMatchesPortable) {
  // The second variant turns sgemm on without effect: half storage is chosen before the matrix
  // route is ever considered, so both variants use the blocked kernel.
  const Variant variants[] = {{Storage::kFp16Storage, true, false, 1},
                              {Storage::kFp16Storage, false, true, 2}};
  unsigned seed = 300;
  for (const Conv& c : Table())
    for (const Variant& v : variants)
      CheckAgainstPortable(c, v, seed++);
}

// A small level-2 cache splits K into several tiles, so the matrix route
// carries partial sums between passes.
TEST(Convolution1DArmTest, MatchesPortableWithSplitReduction) {
  // A quarter of 4096 bytes is 1024, so few packed shapes still count as small. The 16 by 16 entry
  // with kernel 4 and stride 2 scores 2 * 4 * 256 * 2 = 4096 and takes the matrix route, where a
  // 256 KiB cache would leave it on the direct one.
  CpuProfile profile(4096, 2);
  unsigned seed = 500;
  // The two-thread runs also switch on split_load, so both load variants are exercised without a
  // further loop.
  for (const Conv& c : Table())
    for (int threads : {1, 2})
      CheckAgainstPortable(c, {Storage::kFp32, true, true, threads, threads == 2},
                           seed++);
}

TEST(Convolution1DArmTest, HalfArithmeticMatchesPortable) {
  // Leaves the test here; without these instructions forward would return -1 for each shape.
  if (!HalfArithmetic())
    GTEST_SKIP() << "no half-precision arithmetic";
  unsigned seed = 900;
  for (const Conv& c : Table())
    for (bool packing : {true, false})
      CheckAgainstPortable(c, {Storage::kFp16Arith, packing, false, 1},
                           seed++);
}

// Fractional data against double precision, with the vector activations.
TEST(Convolution1DArmTest, StaysNearDoubleReference) {
  // The sgemm flag does not decide every row: 9 outputs never qualify for the matrix route, and
  // kernel 1 with 32 inputs and 64 outputs takes it with the flag off too.
  const Conv table[] = {{32, 32, 3, 1, 1, 1, 1, true, 4, 50},
                        {16, 12, 5, 2, 2, 2, 1, true, 5, 41},
                        {8, 9, 2, 1, 3, 0, 0, false, 6, 30},
                        {32, 64, 1, 1, 1, 0, 0, true, 0, 29}};
  for (const Conv& c : table) {
    for (bool sgemm : {false, true}) {
      SCOPED_TRACE(Describe(c) + (sgemm ? " sgemm" : ""));
      const std::vector<float> weights = testing::RandomValues(
          static_cast<size_t>(c.out) * c.in * c.kw, 7);
      const std::vector<float> bias =
          c.bias ? testing::RandomValues(c.out, 8) : std::vector<float>();
      const Dense in = testing::RandomDense(c.w, 1, 1, c.in, 9);
      testing::RefGeometry g;
      g.axes = 1;
      g.kernel[0] = c.kw;
      g.dilation[0] = c.dilation;
      g.stride[0] = c.stride;
      g.pad_start[0] = c.pad_left;
      g.pad_end[0] = c.pad_right;
      // Matches the pad value LoadParams sets; otherwise the border columns would differ.
      g.pad_value = -1.f;
      g.outputs = c.out;
      g.activation_type = c.activation;
      g.activation_params = ActivationParams(c.activation);
      // Fractional sums depend on the order of addition, so the comparison uses a tolerance that
      // grows with the number of terms. For 32 inputs and kernel 3 it is 2e-6 * 96 + 1e-5, about
      // 2e-4.
      const Dense want =
          testing::ReferenceConvolution<double>(in, weights, bias, g);
      const Option opt = ArmOption(Storage::kFp32, true, sgemm, 1);
      int ret = 0;
      LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c, weights,
                               bias, opt, &ret);
      ASSERT_EQ(ret, 0);
      Tensor out;
      ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp32, opt), out, opt),
                0);
      // Terms of magnitude below 1: the rounding of K steps plus the
      // activations' few ulp.
      EXPECT_TRUE(testing::Near(want, Unpacked(out, Storage::kFp32),
                                2e-6 * c.in * c.kw + 1e-5));
    }
  }
}

// The spec-order twin of one micro-tile: scalar fused steps in the order
// the kernel promises.
std::vector<float> TwinTile(int rows, int cols, const std::vector<float>& a,
                            const std::vector<float>& b, int d,
                            const float* start, const float* bias) {
  // The result is stored in groups of four rows, column by column. In an 8 by 12 tile, row 5 of
  // column 2 lies in group 1, lane 1, at (1 * 12 + 2) * 4 + 1 = 57.
  std::vector<float> sums(static_cast<size_t>(rows) * cols);
  for (int g = 0; g < rows / 4; g++) {
    for (int c = 0; c < cols; c++) {
      for (int lane = 0; lane < 4; lane++) {
        const int r = g * 4 + lane;
        const size_t at = (static_cast<size_t>(g) * cols + c) * 4 + lane;
        // Running sums take the place of the bias, which an earlier pass has already added; using
        // both would count it twice.
        const float init = start ? start[at] : bias ? bias[r] : 0.f;
        auto term = [&](int k, float s) {
          // fmaf rounds once per step, like a fused vector instruction. A separate multiply and
          // add would round twice and could differ in the last bit.
          return fmaf(a[static_cast<size_t>(k) * rows + r],
                      b[static_cast<size_t>(k) * cols + c], s);
        };
        const int steps = d / 4;
        float v;
        if (rows == 4 && cols == 1) {
          // This shape keeps four partial sums, one for each k modulo 4, with the initial value in
          // the last. The order in which they are joined below matters, because float addition is
          // not associative.
          float s[4] = {0.f, 0.f, 0.f, init};
          for (int k = 0; k < steps * 4; k++)
            s[k % 4] = term(k, s[k % 4]);
          v = (s[3] + s[1]) + (s[2] + s[0]);
        } else if ((rows == 8 && cols == 1) || (rows == 4 && cols == 2)) {
          // These two shapes keep two partial sums, for even and odd k, and the initial value
          // belongs to the odd one.
          float odd = init, even = 0.f;
          for (int k = 0; k < steps * 4; k++) {
            if (k % 2)
              odd = term(k, odd);
            else
              even = term(k, even);
          }
          v = odd + even;
        } else {
          // The remaining shapes use one chain that starts from the initial value.
          v = init;
          for (int k = 0; k < steps * 4; k++)
            v = term(k, v);
        }
        // Steps beyond the last full group of four are added after the partial sums are joined.
        // With d = 5, k = 0 to 3 go through the code above and k = 4 lands here.
        for (int k = steps * 4; k < d; k++)
          v = term(k, v);
        sums[at] = v;
      }
    }
  }
  return sums;
}

TEST(Convolution1DSgemmTest, MicroTilesSumInTheirOrder) {
  unsigned seed = 40;
  for (int rows : {8, 4}) {
    for (int cols : {12, 8, 4, 2, 1}) {
      // Depths 1 and 3 have no full group of four, 4, 8, 16 and 256 leave no remainder, and 5, 11
      // and 33 have both parts.
      for (int d : {1, 3, 4, 5, 8, 11, 16, 33, 256}) {
        for (bool from_start : {false, true}) {
          SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) +
                       " d " + std::to_string(d) +
                       (from_start ? " running sums" : " bias"));
          const std::vector<float> a =
              testing::RandomValues(static_cast<size_t>(d) * rows, seed++);
          const std::vector<float> b =
              testing::RandomValues(static_cast<size_t>(d) * cols, seed++);
          const std::vector<float> start =
              testing::RandomValues(static_cast<size_t>(rows) * cols, seed++);
          const std::vector<float> bias = testing::RandomValues(rows, seed++);
          // The bias goes to the twin and the kernel even when running sums are given, which
          // checks that the sums take precedence over it.
          const std::vector<float> want =
              TwinTile(rows, cols, a, b, d, from_start ? start.data() : nullptr,
                       bias.data());
          // A schedule may change how the instructions are arranged but not the result, so all
          // three are held to the same expected bits.
          for (int schedule : {0, 1, 2}) {
            // The four extra floats hold a marker, so a store that runs past the tile is noticed.
            std::vector<float> got(want.size() + 4, 12345.f);
            convolution1d_micro_tile(rows, cols, a.data(), b.data(), d,
                                     from_start ? start.data() : nullptr,
                                     bias.data(), got.data(), schedule);
            // A byte comparison is stricter than float equality: it also tells 0 from -0.
            EXPECT_EQ(0, memcmp(want.data(), got.data(), want.size() * 4))
                << "schedule " << schedule;
            EXPECT_EQ(got[want.size()], 12345.f) << "wrote past the tile";
          }
        }
      }
    }
  }
}

Convolution1DArm* Arm(const LayerPtr& layer) {
  // Yields null if the registry built another class. The tests need the Arm type to look at the
  // prepared tensors.
  return dynamic_cast<Convolution1DArm*>(layer.get());
}

TEST(Convolution1DArmTest, RegistryCreatesTheArmClass) {
  LayerPtr layer(create_layer_by_index(kConv1D));
  ASSERT_NE(Arm(layer), nullptr);
  EXPECT_TRUE(layer->support_packing);
  EXPECT_TRUE(layer->support_bf16_storage);
  EXPECT_EQ(layer->support_fp16_storage, cpu_support_arm_fp16() != 0);
}

// W[o][i][k] = 100 o + 10 i + k: each packed value names its place.
std::vector<float> NamedWeights(int out, int in, int kw) {
  // 1210 is output 12, input 1, position 0. The digits are unambiguous only below 10 inputs and 10
  // positions; tests with 32 inputs use these values as mere filler.
  std::vector<float> w;
  for (int o = 0; o < out; o++)
    for (int i = 0; i < in; i++)
      for (int k = 0; k < kw; k++)
        w.push_back(100.f * o + 10.f * i + k);
  return w;
}

TEST(Convolution1DArmTest, BlockedWeightLayout) {
  const Option opt = ArmOption(Storage::kFp32, true, false, 1);
  {
    // Outputs 8, 4, 1; inputs 4, 2.
    const Conv c{6, 13, 3, 1, 1, 0, 0, false, 0, 8};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c,
                             NamedWeights(13, 6, 3), {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    const Tensor& p = Arm(layer)->weight_data_packed;
    EXPECT_EQ(p.w, 96);
    EXPECT_EQ(p.h, 2);
    EXPECT_EQ(p.c, 3);
    // The float weights are gone once the packed copy is complete.
    EXPECT_TRUE(Arm(layer)->weight_data.empty());
    const float* b0 = p.channel_ptr<const float>(0);
    // Input block 0 (4 inputs), position 0: input-major, 8 outputs each.
    EXPECT_EQ(b0[0], 0.f);
    EXPECT_EQ(b0[1], 100.f);
    EXPECT_EQ(b0[8], 10.f);
    // Position 1 follows the 4 x 8 cell; input block 1 (2 inputs) after 3.
    EXPECT_EQ(b0[32], 1.f);
    EXPECT_EQ(b0[96], 40.f);
    EXPECT_EQ(b0[97], 140.f);
    EXPECT_EQ(b0[104], 50.f);
    const float* b1 = p.channel_ptr<const float>(1);  // outputs 8-11
    EXPECT_EQ(b1[0], 800.f);
    EXPECT_EQ(b1[1], 900.f);
    const float* b2 = p.channel_ptr<const float>(2);  // output 12
    EXPECT_EQ(b2[0], 1200.f);
    EXPECT_EQ(b2[1], 1210.f);
    // With one output the first cell holds four inputs at position 0, so position 1 starts at
    // index 4.
    EXPECT_EQ(b2[4], 1201.f);
  }
  {
    // Two outputs of eight inputs: output-major.
    const Conv c{8, 2, 2, 1, 1, 0, 0, false, 0, 8};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c,
                             NamedWeights(2, 8, 2), {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    const float* b = Arm(layer)->weight_data_packed.channel_ptr<const float>(0);
    // The first 16 values are the 2 by 8 cell of position 0, all of output 0 before output 1. The
    // 17th, W[0][0][1] = 1, shows that position 1 follows directly.
    const float want[] = {0,   10,  20,  30,  40,  50,  60,  70,
                          100, 110, 120, 130, 140, 150, 160, 170, 1};
    for (int j = 0; j < 17; j++)
      EXPECT_EQ(b[j], want[j]) << j;
  }
  {
    // Two outputs of two inputs: input-major.
    const Conv c{2, 2, 1, 1, 1, 0, 0, false, 0, 8};
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c,
                             NamedWeights(2, 2, 1), {}, opt, &ret);
    ASSERT_EQ(ret, 0);
    const float* b = Arm(layer)->weight_data_packed.channel_ptr<const float>(0);
    EXPECT_EQ(b[0], 0.f);
    EXPECT_EQ(b[1], 100.f);
    EXPECT_EQ(b[2], 10.f);
    EXPECT_EQ(b[3], 110.f);
  }
}

TEST(Convolution1DArmTest, RouteChoice) {
  // Fixes the cache at 256 KiB so that the size limit, a quarter of it, does not depend on the
  // machine running the test.
  CpuProfile profile(262144, 4);
  struct Route {
    Conv c;
    bool packing, sgemm;
    // The expected route. Kernel 1 needs packing but not sgemm; kernel 3 needs both, plus a shape
    // that is not small; 30 inputs fail because they do not divide by 4.
    bool matrix;
  } routes[] = {
      // 2 x 3 x 16 x 16 = 1536 <= 65536: small, direct kernels.
      {{16, 16, 3, 1, 1, 0, 0, false, 0, 8}, true, true, false},
      {{32, 32, 1, 1, 1, 0, 0, false, 0, 8}, true, false, true},
      {{32, 32, 1, 1, 1, 0, 0, false, 0, 8}, false, true, false},
      {{32, 32, 3, 1, 1, 0, 0, false, 0, 8}, true, true, true},
      {{32, 32, 3, 1, 1, 0, 0, false, 0, 8}, true, false, false},
      {{16, 16, 3, 1, 1, 0, 0, false, 0, 8}, true, true, false},
      {{30, 32, 3, 1, 1, 0, 0, false, 0, 8}, true, true, false},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(Describe(r.c));
    int ret = 0;
    LayerPtr layer = Prepare(
        create_layer_by_index(kConv1D), r.c,
        NamedWeights(r.c.out, r.c.in, r.c.kw), {},
        ArmOption(Storage::kFp32, r.packing, r.sgemm, 1), &ret);
    ASSERT_EQ(ret, 0);
    // Exactly one of the two weight tensors may be filled, whichever route is taken.
    EXPECT_EQ(!Arm(layer)->weight_data_gemm_tiles.empty(), r.matrix);
    EXPECT_EQ(Arm(layer)->weight_data_packed.empty(), r.matrix);
  }
}

TEST(Convolution1DArmTest, MatrixTileColumnOrder) {
  CpuProfile profile(262144, 4);
  // By size alone this would be small, 2 * 2 * 8 * 32 = 1024 against a limit of 65536. The 32
  // outputs, above the limit of 16, are what put it on the matrix route.
  const Conv c{8, 32, 2, 1, 1, 0, 0, false, 0, 8};
  int ret = 0;
  LayerPtr layer =
      Prepare(create_layer_by_index(kConv1D), c, NamedWeights(32, 8, 2), {},
              ArmOption(Storage::kFp32, true, true, 1), &ret);
  ASSERT_EQ(ret, 0);
  const Tensor& tiles = Arm(layer)->weight_data_gemm_tiles;
  ASSERT_FALSE(tiles.empty());
  EXPECT_EQ(Arm(layer)->gemm_num_threads, 1);
  // Row 0 of A: inputs 0-3 at position 0, at position 1, then 4-7 likewise;
  // the first group holds 8 rows per k.
  const int order[][2] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1},
                          {2, 1}, {3, 1}, {4, 0}, {5, 0}, {6, 0}, {7, 0},
                          {4, 1}, {5, 1}, {6, 1}, {7, 1}};
  const float* t = tiles.channel_ptr<const float>(0);
  // Column k of output r sits at k * 8 + r. For k = 13 the order table names input 5, position 1,
  // so index 104 holds 51 and index 107, output 3, holds 351.
  for (int k = 0; k < 16; k++) {
    EXPECT_EQ(t[k * 8], 10.f * order[k][0] + order[k][1]) << k;
    EXPECT_EQ(t[k * 8 + 3], 300.f + 10.f * order[k][0] + order[k][1]) << k;
  }
}

TEST(Convolution1DArmTest, ResolvedThreadCountIsRecorded) {
  // The option below asks for 0 threads, so preparation has to resolve the count itself and store
  // the result, not the 0.
  CpuProfile profile(262144, 3);
  const Conv c{32, 32, 1, 1, 1, 0, 0, false, 0, 8};
  int ret = 0;
  LayerPtr layer =
      Prepare(create_layer_by_index(kConv1D), c, NamedWeights(32, 32, 1), {},
              ArmOption(Storage::kFp32, true, true, 0), &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_EQ(Arm(layer)->gemm_num_threads, get_physical_big_cpu_count());
  EXPECT_GT(Arm(layer)->gemm_num_threads, 0);
}

TEST(Convolution1DSgemmTest, TileSizes) {
  // Inputs come first, expected tile sizes last. In the second row K = 6000 is cut into two tiles
  // of 3000; the third repeats the first with two threads and expects the same sizes.
  struct Sizes {
    int l2, cores, M, N, K, threads;
    int tm, tn, tk;
  } table[] = {
      {262144, 4, 64, 256, 256, 1, 32, 128, 256},
      {262144, 4, 256, 300, 6000, 1, 32, 4, 3000},
      {262144, 4, 64, 256, 256, 2, 32, 128, 256},
  };
  for (const Sizes& s : table) {
    CpuProfile profile(s.l2, s.cores);
    int tm = 0, tn = 0, tk = 0;
    choose_conv_gemm_tiles(s.M, s.N, s.K, tm, tn, tk, s.threads);
    EXPECT_EQ(tm, s.tm);
    EXPECT_EQ(tn, s.tn);
    EXPECT_EQ(tk, s.tk);
  }
}

// Counts the workspace blocks and their peak bytes.
class PeakAllocator : public Allocator {
 public:
  void* fast_malloc(size_t size) override {
    void* p = aligned_malloc(size);
    // fast_free receives just the pointer, so the size has to be remembered here for the live
    // count to go down again.
    sizes_[p] = size;
    live_ += size;
    peak_ = std::max(peak_, live_);
    allocations_++;
    return p;
  }
  void fast_free(void* ptr) override {
    // Must read the size before the entry is erased. The counters have no lock, which suffices for
    // the single-threaded option this allocator is used with.
    live_ -= sizes_[ptr];
    sizes_.erase(ptr);
    aligned_free(ptr);
  }
  int allocations() const { return allocations_; }
  size_t peak() const { return peak_; }
  size_t live() const { return live_; }

 private:
  std::map<void*, size_t> sizes_;
  size_t live_ = 0, peak_ = 0;
  int allocations_ = 0;
};

TEST(Convolution1DArmTest, MatrixRouteWorksInChunks) {
  CpuProfile profile(262144, 4);
  struct Chunked {
    int in, kw, outw;
    int chunks;
    int chunk;
  } table[] = {
      {32, 2, 2048, 1, 2048},  // K 64: chunk 2048
      {32, 2, 2049, 2, 2048},
      {168, 3, 260, 1, 260},   // K 504: 4 x (1040 / 16)
      {168, 3, 261, 2, 260},
      {256, 3, 600, 3, 256},   // K 768: chunks 256, 256, 88
  };
  unsigned seed = 70;
  for (const Chunked& t : table) {
    // With stride 1, dilation 1 and no padding, an output of outw needs outw + kw - 1 inputs: 2049
    // with kernel 2 takes 2050. At least 32 inputs also keep each case from counting as small.
    const Conv c{t.in, 4, t.kw, 1, 1, 0, 0, true, 0, t.outw + t.kw - 1};
    SCOPED_TRACE(Describe(c));
    const std::vector<float> weights =
        Ints(static_cast<size_t>(c.out) * c.in * c.kw, seed, -2, 2);
    const std::vector<float> bias = Ints(c.out, seed + 1, -8, 8);
    Dense in;
    in.w = c.w;
    in.c = c.in;
    in.v = Ints(static_cast<size_t>(c.w) * c.in, seed + 2, -3, 3);
    seed += 3;
    const Dense want = Portable(c, weights, bias, in);
    // With the flag set, scratch comes from the counting allocator. Without it, forward_gemm uses
    // its own pool once there is more than one chunk, and the result must be the same.
    for (bool own_workspace : {true, false}) {
      PeakAllocator workspace;
      Option opt = ArmOption(Storage::kFp32, true, true, 1);
      if (own_workspace)
        opt.workspace_allocator = &workspace;
      int ret = 0;
      LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c, weights,
                               bias, opt, &ret);
      ASSERT_EQ(ret, 0);
      ASSERT_FALSE(Arm(layer)->weight_data_gemm_tiles.empty());
      Tensor out;
      ASSERT_EQ(layer->forward(ArmInput(in, Storage::kFp32, opt), out, opt),
                0);
      EXPECT_TRUE(testing::SameBits(want, Unpacked(out, Storage::kFp32)));
      if (own_workspace) {
        // One column panel per chunk (K fits one K tile).
        EXPECT_EQ(workspace.allocations(), t.chunks);
        // A chunk's columns, each column tile rounded up to 4.
        EXPECT_LE(workspace.peak(),
                  static_cast<size_t>(t.chunk + 16) * t.in * t.kw * 4);
        // All scratch has been handed back by the time forward returns.
        EXPECT_EQ(workspace.live(), 0u);
      }
    }
  }
}

TEST(Convolution1DArmTest, MatrixRouteRefusesUnpackedInput) {
  const Conv c{32, 32, 1, 1, 1, 0, 0, false, 0, 8};
  const Option opt = ArmOption(Storage::kFp32, true, true, 1);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c,
                           NamedWeights(32, 32, 1), {}, opt, &ret);
  ASSERT_EQ(ret, 0);
  Dense in;
  in.w = 8;
  in.c = 32;
  in.v.assign(8 * 32, 1.f);
  LogCapture log;
  Tensor out;
  // 32 unpacked rows pass the channel check in forward, and the output still gets pack 4, so the
  // refusal comes from forward_gemm and its message names both packings.
  EXPECT_EQ(layer->forward(testing::ToTensor(in, 2), out, opt), -1);
  EXPECT_EQ(log.Count("convolution1d sgemm requires pack4 layout, got "
                      "elempack 1 and out_elempack 4"),
            1);
}

TEST(Convolution1DArmTest, RefusesInputThePreparedWeightsCannotServe) {
  const Conv c{8, 8, 3, 1, 1, 0, 0, true, 0, 10};
  const Option opt = ArmOption(Storage::kFp32, true, false, 1);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c,
                           NamedWeights(8, 8, 3), Ints(8, 1, 0, 3), opt, &ret);
  ASSERT_EQ(ret, 0);
  // A second create_pipeline leaves the prepared layer as it is.
  EXPECT_EQ(layer->create_pipeline(opt), 0);
  Dense in;
  in.w = 10;
  in.c = 8;
  in.v.assign(80, 1.f);
  // Each entry is meant to fail a different check in forward: packing, channel count and storage
  // format.
  struct Bad {
    const char* name;
    Tensor input;
    Option opt;
  };
  // One row of pack 8 has the right 8 channels, but that packing is accepted only under half
  // arithmetic.
  Tensor packed8;
  convert_packing(testing::ToTensor(in, 2), packed8, 8, opt);
  Dense fewer = in;
  fewer.c = 4;
  fewer.v.resize(40);
  // The option and the input agree on bfloat16 here; it is the weights, prepared as floats, that
  // do not fit.
  Option bf16 = opt;
  bf16.use_bf16_storage = true;
  Tensor bf16_input;
  cast_float32_to_bfloat16(testing::ToTensor(in, 2), bf16_input, bf16);
  const Bad bad[] = {{"elempack 8", packed8, opt},
                     {"four channels", testing::ToTensor(fewer, 2), opt},
                     {"bfloat16 on float weights", bf16_input, bf16}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    LogCapture log;
    Tensor out;
    EXPECT_EQ(layer->forward(b.input, out, b.opt), -1);
    // One refusal, one line: a check that fails must return before a later one can log as well.
    EXPECT_EQ(log.Lines().size(), 1u);
  }
}

TEST(Convolution1DArmTest, DynamicWeightsMatchPortable) {
  const Conv c{8, 12, 3, 2, 1, 1, 1, true, 1, 20};
  const std::vector<float> weights =
      Ints(static_cast<size_t>(c.out) * c.in * c.kw, 3, -2, 2);
  const std::vector<float> bias = Ints(c.out, 4, -5, 5);
  Dense in;
  in.w = c.w;
  in.c = c.in;
  in.v = Ints(static_cast<size_t>(c.w) * c.in, 5, -3, 3);
  const Dense want = Portable(c, weights, bias, in);

  // The weight blob has the kernel as width, inputs as height and outputs as channels, which is
  // the W[o][i][k] order that the generated values already have.
  Dense wblob;
  wblob.w = c.kw;
  wblob.h = c.in;
  wblob.c = c.out;
  wblob.v = weights;
  const std::vector<Tensor> inputs = {testing::ToTensor(in, 2),
                                      testing::ToTensor(wblob, 3),
                                      testing::ToTensor(bias)};
  LayerPtr layer(create_layer_by_index(kConv1D));
  ASSERT_EQ(LoadParams(layer.get(), c, true), 0);
  EXPECT_FALSE(layer->one_blob_only);
  // A dynamic layer reads no stored weights, so an empty source must be enough for load_model.
  ModelBinFromTensorArray mb(nullptr, 0);
  ASSERT_EQ(layer->load_model(mb), 0);
  const Option opt = ArmOption(Storage::kFp32, false, false, 1);
  // Returns 0 without preparing anything; the weights arrive with each forward call.
  ASSERT_EQ(layer->create_pipeline(opt), 0);
  std::vector<Tensor> outs(1);
  ASSERT_EQ(layer->forward(inputs, outs, opt), 0);
  EXPECT_TRUE(testing::SameBits(want, Unpacked(outs[0], Storage::kFp32)));

  // Packed bfloat16 blobs, as a net under bfloat16 storage hands them on.
  {
    const Option bf16 = ArmOption(Storage::kBf16, true, false, 1);
    // The weight blob is packed by 4, so its 12 outputs appear as 3 channels and forward_dynamic
    // has to multiply by the packing again. The bias is cast but stays unpacked.
    std::vector<Tensor> narrow(3);
    narrow[0] = ArmInput(in, Storage::kBf16, bf16);
    Tensor packed_w;
    convert_packing(inputs[1], packed_w, 4, bf16);
    cast_float32_to_bfloat16(packed_w, narrow[1], bf16);
    cast_float32_to_bfloat16(inputs[2], narrow[2], bf16);
    std::vector<Tensor> narrow_out(1);
    ASSERT_EQ(layer->forward(narrow, narrow_out, bf16), 0);
    // The small integer inputs survive bfloat16 unchanged and the sums are single precision, so
    // just the stored result is truncated.
    Dense truncated = want;
    for (float& x : truncated.v)
      x = Stored(x, Storage::kBf16);
    EXPECT_TRUE(
        testing::SameBits(truncated, Unpacked(narrow_out[0], Storage::kBf16)));
  }

  // A bias that cannot be flattened stops the call.
  std::vector<Tensor> no_bias = inputs;
  // An empty blob comes back empty from unpacking, which ends the call before an inner layer is
  // created.
  no_bias[2] = Tensor();
  EXPECT_EQ(layer->forward(no_bias, outs, opt), -100);
}

// Every allocation of a forward refused in turn: -100 until enough
// succeed, then the right result; AddressSanitizer sees any leak.
TEST(Convolution1DArmTest, AllocationFailuresInForward) {
  // With a limit of 1024 bytes both cases take the matrix route: the second scores 2 * 3 * 8 * 12
  // * 2 = 1152 and would count as small with a larger cache.
  CpuProfile profile(4096, 2);
  const Conv cases[] = {{32, 32, 3, 1, 1, 1, 1, true, 1, 40},
                        {8, 12, 3, 1, 2, 1, 1, true, 0, 40}};
  for (const Conv& c : cases) {
    SCOPED_TRACE(Describe(c));
    const std::vector<float> weights =
        Ints(static_cast<size_t>(c.out) * c.in * c.kw, 11, -2, 2);
    const std::vector<float> bias = Ints(c.out, 12, -5, 5);
    Dense in;
    in.w = c.w;
    in.c = c.in;
    in.v = Ints(static_cast<size_t>(c.w) * c.in, 13, -3, 3);
    const Dense want = Portable(c, weights, bias, in);
    const Option base = ArmOption(Storage::kFp32, true, true, 1);
    int ret = 0;
    LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c, weights, bias,
                             base, &ret);
    ASSERT_EQ(ret, 0);
    // Made with the base option, so preparing the input does not use up the allowance tested
    // below.
    const Tensor input = ArmInput(in, Storage::kFp32, base);
    bool done = false;
    // n is the number of allocations granted before refusal. The loop stops at the first success,
    // and ten rounds without one fail the check after it.
    for (int n = 0; n < 10 && !done; n++) {
      testing::FailingAllocator allocator(n);
      Option opt = base;
      // Blobs and scratch draw on the same allowance, so raising n moves the refusal through the
      // padded input, the output and the workspace in the order forward requests them.
      opt.blob_allocator = &allocator;
      opt.workspace_allocator = &allocator;
      Tensor out;
      const int status = layer->forward(input, out, opt);
      if (status == 0) {
        done = true;
        EXPECT_TRUE(testing::SameBits(want, Unpacked(out, Storage::kFp32)));
      } else {
        EXPECT_EQ(status, -100) << n << " allocations served";
      }
    }
    EXPECT_TRUE(done);
  }
}

// Pipeline allocations refused through the library's memory hooks.
int g_malloc_budget = -1;
// A budget of -1 means no limit, 0 refuses, and a positive value counts down to refusal. Blocks
// come from plain malloc, so free can release them even after the hooks are reset.
void* BudgetMalloc(size_t size) {
  if (g_malloc_budget == 0)
    return nullptr;
  if (g_malloc_budget > 0)
    g_malloc_budget--;
  return malloc(size);
}
void PlainFree(void* p) {
  free(p);
}

TEST(Convolution1DArmTest, AllocationFailuresInPipeline) {
  const Conv c{32, 32, 3, 1, 1, 0, 0, true, 0, 8};
  const std::vector<float> weights =
      Ints(static_cast<size_t>(c.out) * c.in * c.kw, 21, -2, 2);
  const std::vector<float> bias = Ints(c.out, 22, -5, 5);
  for (Storage s : {Storage::kFp32, Storage::kBf16, Storage::kFp16Storage}) {
    for (bool sgemm : {false, true}) {
      SCOPED_TRACE(std::string(StorageName(s)) + (sgemm ? " sgemm" : ""));
      const Option opt = ArmOption(s, true, sgemm, 1);
      LayerPtr layer(create_layer_by_index(kConv1D));
      // Set in both directions: the half case runs without the processor feature, and the other
      // cases do not depend on it.
      layer->support_fp16_storage = s == Storage::kFp16Storage;
      ASSERT_EQ(LoadParams(layer.get(), c), 0);
      const Tensor model[2] = {testing::ToTensor(weights),
                               testing::ToTensor(bias)};
      ModelBinFromTensorArray mb(model, 2);
      ASSERT_EQ(layer->load_model(mb), 0);
      // Installed only now, after loading, so the budget affects create_pipeline alone. Budget and
      // hooks are both restored before the results are checked.
      set_memory_hooks(BudgetMalloc, PlainFree);
      g_malloc_budget = 0;
      const int refused = layer->create_pipeline(opt);
      g_malloc_budget = -1;
      set_memory_hooks(malloc, free);
      EXPECT_EQ(refused, -100);
      // The weights are still there: a later attempt succeeds.
      EXPECT_FALSE(Arm(layer)->weight_data.empty());
      // Works because a failed attempt leaves prepared_ at kNone; otherwise this call would return
      // 0 without preparing anything.
      EXPECT_EQ(layer->create_pipeline(opt), 0);
    }
  }
}

// Without half arithmetic the layer does not claim half storage, and a
// half-storage option runs in single precision.
TEST(Convolution1DArmTest, NoHalfStorageWithoutHalfArithmetic) {
  // Declared before the override, so it is destroyed after it. The detection in the destructor
  // then sees the real processor again and later tests are not affected.
  struct Redetect {
    ~Redetect() { redetect_cpu_for_testing(); }
  } redetect;
  ScopedSysctlOverride no_fp16("hw.optional.arm.FEAT_FP16", 0);
  // Detection has to run again after the override and before any layer is created, because the
  // constructor reads its result.
  redetect_cpu_for_testing();
  ASSERT_FALSE(cpu_support_arm_fp16());
  LayerPtr probe(create_layer_by_index(kConv1D));
  EXPECT_FALSE(probe->support_fp16_storage);
  const Conv c{8, 12, 3, 1, 1, 1, 1, true, 1, 21};
  CheckAgainstPortable(c, {Storage::kFp32, true, false, 1}, 77);
  const std::vector<float> weights = Ints(8 * 12 * 3, 78, -2, 2);
  // The option asks for half storage, but the layer does not support it, so create_pipeline falls
  // through to single precision.
  Option opt = ArmOption(Storage::kFp16Storage, true, false, 1);
  int ret = 0;
  LayerPtr layer = Prepare(create_layer_by_index(kConv1D), c, weights,
                           Ints(12, 79, -3, 3), opt, &ret);
  ASSERT_EQ(ret, 0);
  EXPECT_TRUE(Arm(layer)->bias_data_fp16.empty());
  // Four bytes per value show that the packed weights are floats.
  EXPECT_EQ(Arm(layer)->weight_data_packed.elemsize, 4u);
}

// A written network runs the layer packed through the extractor: the net
// packs the input by 4 and the result matches the generic class.
TEST(Convolution1DArmTest, RunsPackedInANetwork) {
  // The parameter text below repeats these numbers, including 24 * 16 * 3 = 1152 weights, so a
  // change here must be made there as well.
  const int in_c = 16, out_c = 24, kw = 3, w = 40;
  const std::vector<float> weights = Ints(out_c * in_c * kw, 91, -2, 2);
  const std::vector<float> bias = Ints(out_c, 92, -5, 5);
  testing::ParamWriter param;
  param.AddLayer("Input", "in", {}, {"x"});
  param.AddLayer("Convolution1D", "conv", {"x"}, {"out"},
                 "0=24 1=3 4=-233 18=-1.0 5=1 6=1152 9=1");
  // Weights come before the bias, the order in which the layer's load reads them.
  testing::WeightWriter image;
  image.AddFloat32(weights);
  image.AddRaw(bias);
  // With 24 outputs the shape is never small, so the flag alone switches between the direct
  // kernels and the matrix tiles.
  for (bool sgemm : {false, true}) {
    SCOPED_TRACE(sgemm ? "sgemm" : "direct");
    Net net;
    net.opt = ArmOption(Storage::kFp32, true, sgemm, 1);
    // Kept in a named variable because the reader gets a raw pointer into it, which has to stay
    // valid while the network loads.
    const std::string text = param.Text();
    const unsigned char* tp =
        reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(tp, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    const std::string& bytes = image.Bytes();
    const unsigned char* wp =
        reinterpret_cast<const unsigned char*>(bytes.data());
    DataReaderFromMemory wr(wp, bytes.size());
    ASSERT_EQ(net.load_model(wr), 0);
    Dense in;
    in.w = w;
    in.c = in_c;
    in.v = Ints(static_cast<size_t>(w) * in_c, 93, -3, 3);
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("x", testing::ToTensor(in, 2)), 0);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 1), 0);
    EXPECT_EQ(out.elempack, 4);
    // Has to describe the same layer as the parameter text: same pads, a bias and activation 1.
    // The portable result is computed from this and not from the network.
    const Conv c{in_c, out_c, kw, 1, 1, -233, -233, true, 1, w};
    EXPECT_TRUE(testing::SameBits(Portable(c, weights, bias, in),
                                  Unpacked(out, Storage::kFp32)));
  }
}

}  // namespace
}  // namespace qvex
