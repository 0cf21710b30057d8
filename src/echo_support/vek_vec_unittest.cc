/*
 * Checks the kernels in three ways: against the defining formula in double on small integers, bit
 * for bit against the portable row on real-valued data, and on hand-worked cases. Most tests loop
 * over kVekVecVariants and call through its function pointers, while the searches and the
 * selection go through the public functions. Array supplies buffers with a chosen misalignment and
 * sentinels behind the data, and Shapes supplies the sizes. Random data comes from generators with
 * fixed seeds, so a failing case comes back on the next run.
 */
#include "src/echo_support/vek_vec.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/echo_support/vek_vec_variants.h"

namespace {

// Exactly representable in float, so the check can use plain equality, and far above what the
// integer data can yield in one multiply-accumulate (at most 420).
constexpr float kSentinel = 12345.5f;
constexpr int kSlack = 4;  // sentinel floats after every output

// One float array, 32-byte aligned plus |offset| floats, with sentinels.
class Array {
 public:
  // The size is rounded up to whole groups of 64 floats, which keeps it a multiple of the
  // alignment, as aligned_alloc asks, and never zero. For n = 19 and offset 3, 26 / 64 + 1 gives
  // one group; for n = 513 and offset 1, 518 / 64 + 1 gives nine.
  Array(int n, int offset) : n_(n) {
    storage_ = static_cast<float*>(aligned_alloc(
        kVekVecAlignment, sizeof(float) * 64 * ((n + offset + kSlack) / 64 + 1)));
    data_ = storage_ + offset;
    for (int i = 0; i < n + kSlack; ++i)
      data_[i] = kSentinel;
  }
  // The destructor frees the block, so a copied object would free it a second time.
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { free(storage_); }
  float* data() { return data_; }
  float& operator[](int i) { return data_[i]; }
  // Catches writes to the kSlack floats just behind the data; writes before the data or further
  // out go unnoticed.
  bool SentinelsIntact() const {
    for (int i = n_; i < n_ + kSlack; ++i)
      if (data_[i] != kSentinel)
        return false;
    return true;
  }

 private:
  int n_;
  // Start of the allocation, kept because free() needs this pointer and not the shifted data_.
  float* storage_;
  float* data_;
};

// Small integers: every product and sum below is exact in float, so any
// correct rounding gives the same bits as the double formula.
float IntegerValue(std::mt19937* rng) {
  // The remainder is 0 to 40, so the result is -20 to 20. The cast to int must come before the
  // subtraction, since the generator's type is unsigned and 7 - 20 would wrap instead of giving
  // -13.
  return static_cast<float>(static_cast<int>((*rng)() % 41) - 20);
}

// Products of such values generally need rounding, so a different order of operations or a missing
// fused step can show in the last bits.
float RealValue(std::mt19937* rng) {
  return std::uniform_real_distribution<float>(-3.0f, 3.0f)(*rng);
}

struct Shape {
  int n;
  int offset;  // floats past 32-byte alignment
};

// Every tail up to 19, one and several vector steps, aligned and not.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  // Three offsets times 20 lengths give 60 shapes, and the longer lengths below add 10. An offset
  // of 1 float puts the data 4 bytes past the boundary.
  for (int offset : {0, 1, 3})
    for (int n = 0; n <= 19; ++n)
      shapes.push_back({n, offset});
  for (int n : {31, 32, 33, 64, 513})
    for (int offset : {0, 1})
      shapes.push_back({n, offset});
  return shapes;
}

std::string Describe(const VekVecKernels& k, const Shape& s) {
  return std::string(k.name) + " n=" + std::to_string(s.n) +
         " offset=" + std::to_string(s.offset);
}

TEST(VekVecTest, MultiplyAccumulateMatchesDefinitionOnExactData) {
  std::mt19937 rng(1);
  for (const VekVecKernels* k : kVekVecVariants) {
    for (const Shape& s : Shapes()) {
      SCOPED_TRACE(Describe(*k, s));
      Array d(s.n, s.offset), a(s.n, s.offset), b(s.n, s.offset);
      std::vector<double> expected(s.n);
      for (int i = 0; i < s.n; ++i) {
        a[i] = IntegerValue(&rng);
        b[i] = IntegerValue(&rng);
        d[i] = IntegerValue(&rng);
        // Computed before the kernel runs, because d is both input and output. For d = 3, a = -20,
        // b = 20 it is -397.
        expected[i] = static_cast<double>(d[i]) + static_cast<double>(a[i]) * b[i];
      }
      VekFloatBuffer dst{d.data(), s.n, 0}, x{a.data(), s.n, 0}, y{b.data(), s.n, 0};
      k->multiply_accumulate(&dst, &x, &y, s.n);
      for (int i = 0; i < s.n; ++i)
        ASSERT_EQ(static_cast<float>(expected[i]), d[i]) << "index " << i;
      EXPECT_TRUE(d.SentinelsIntact());
    }
  }
}

// (1 + 2^-13)^2 - (1 + 2^-12) is 2^-26 exactly; rounding the product first
// would give 0.
TEST(VekVecTest, ProductsAreFused) {
  // The square of u is 1 + 2^-12 + 2^-26. Floats just above 1 are 2^-23 apart, so a separately
  // rounded product loses the last term and cancels against w; a fused step keeps it.
  const float u = 1.0f + ldexpf(1.0f, -13);
  const float w = -(1.0f + ldexpf(1.0f, -12));
  const float exact = ldexpf(1.0f, -26);
  for (const VekVecKernels* k : kVekVecVariants) {
    // Covers a single element, whole groups of four, and 19, which leaves three elements over.
    for (int n : {1, 4, 16, 19}) {
      SCOPED_TRACE(std::string(k->name) + " n=" + std::to_string(n));
      Array d(n, 0), a(n, 0), b(n, 0);
      for (int i = 0; i < n; ++i) {
        d[i] = w;
        a[i] = u;
        b[i] = u;
      }
      VekFloatBuffer dst{d.data(), n, 0}, x{a.data(), n, 0}, y{b.data(), n, 0};
      k->multiply_accumulate(&dst, &x, &y, n);
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(exact, d[i]);

      // conj: re = a.re b.re + a.im b.im with the second product fused.
      Array are(n, 0), aim(n, 0), bre(n, 0), bim(n, 0), ore(n, 0), oim(n, 0);
      for (int i = 0; i < n; ++i) {
        are[i] = 1.0f;
        bre[i] = w;  // a.re b.re = w exactly
        aim[i] = u;
        bim[i] = u;
      }
      VekComplexBuffer ca{are.data(), aim.data(), n, 0};
      VekComplexBuffer cb{bre.data(), bim.data(), n, 0};
      VekComplexBuffer co{ore.data(), oim.data(), n, 0};
      k->complex_multiply_conjugate(&co, &ca, &cb, n);
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(exact, ore[i]);
    }
  }
}

// The complex kernels and the partitioned accumulation against their
// definitions in double on exact data.
TEST(VekVecTest, ComplexKernelsMatchDefinitionsOnExactData) {
  std::mt19937 rng(2);
  for (const VekVecKernels* k : kVekVecVariants) {
    for (const Shape& s : Shapes()) {
      SCOPED_TRACE(Describe(*k, s));
      const int n = s.n;
      Array ar(n, s.offset), ai(n, s.offset), br(n, s.offset), bi(n, s.offset);
      // "or" is a reserved alternative token in C++, so the real output cannot be named that way.
      Array orr(n, s.offset), oi(n, s.offset);
      for (int i = 0; i < n; ++i) {
        ar[i] = IntegerValue(&rng);
        ai[i] = IntegerValue(&rng);
        br[i] = IntegerValue(&rng);
        bi[i] = IntegerValue(&rng);
      }
      VekComplexBuffer a{ar.data(), ai.data(), n, 0};
      VekComplexBuffer b{br.data(), bi.data(), n, 0};
      VekComplexBuffer out{orr.data(), oi.data(), n, 0};
      k->complex_multiply_conjugate(&out, &a, &b, n);
      for (int i = 0; i < n; ++i) {
        // Each sum is at most 800 in magnitude and a whole number, so float holds it exactly and
        // comparing it with a double needs no tolerance.
        ASSERT_EQ(static_cast<double>(ar[i]) * br[i] + static_cast<double>(ai[i]) * bi[i], orr[i]);
        ASSERT_EQ(static_cast<double>(ai[i]) * br[i] - static_cast<double>(ar[i]) * bi[i], oi[i]);
      }
      EXPECT_TRUE(orr.SentinelsIntact() && oi.SentinelsIntact());

      // The weights 0.25 and 0.75 are exact in binary, so results are exact quarters: a = 3 and b
      // = -2 give 0.75 - 1.5 = -0.75. The call overwrites the previous kernel's output, hence the
      // second sentinel check.
      k->complex_smooth(&out, &a, &b, n, 0.25f);
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(0.25 * ar[i] + 0.75 * br[i], orr[i]);
        ASSERT_EQ(0.25 * ai[i] + 0.75 * bi[i], oi[i]);
      }
      EXPECT_TRUE(orr.SentinelsIntact() && oi.SentinelsIntact());
    }
  }
}

TEST(VekVecTest, MacPartitionsClearsWholeOutputAndSumsProducts) {
  std::mt19937 rng(3);
  constexpr int kPartitions = 5;
  for (const VekVecKernels* k : kVekVecVariants) {
    for (const Shape& s : Shapes()) {
      SCOPED_TRACE(Describe(*k, s));
      const int n = s.n;
      const int length = n + 3;  // the output is longer than the bins summed
      // Eight spare floats per array leave room for the largest offset, 3.
      std::vector<std::vector<float>> storage(4 * kPartitions, std::vector<float>(n + 8));
      std::vector<VekComplexBuffer> x(kPartitions), h(kPartitions);
      for (int p = 0; p < kPartitions; ++p) {
        for (int j = 0; j < 4; ++j)
          for (float& v : storage[4 * p + j])
            v = IntegerValue(&rng);
        x[p] = {storage[4 * p].data() + s.offset, storage[4 * p + 1].data() + s.offset, n, 0};
        h[p] = {storage[4 * p + 2].data() + s.offset, storage[4 * p + 3].data() + s.offset, n, 0};
      }
      Array orr(length, s.offset), oi(length, s.offset);
      // A non-zero fill makes a missing clear visible: a stale 99 would remain in the last three
      // bins and be added to the sums in the others.
      for (int i = 0; i < length; ++i)
        orr[i] = oi[i] = 99.0f;
      VekComplexBuffer out{orr.data(), oi.data(), length, 0};
      k->complex_mac_partitions(x.data(), h.data(), kPartitions, n, &out);
      for (int i = 0; i < length; ++i) {
        double re = 0, im = 0;
        // The i < n condition leaves the expected value at 0 for the three bins past |n|. Five
        // partitions add up to at most 4000 in magnitude, still exact in float.
        for (int p = 0; p < kPartitions && i < n; ++p) {
          re += static_cast<double>(x[p].re[i]) * h[p].re[i] -
                static_cast<double>(x[p].im[i]) * h[p].im[i];
          im += static_cast<double>(x[p].re[i]) * h[p].im[i] +
                static_cast<double>(x[p].im[i]) * h[p].re[i];
        }
        ASSERT_EQ(re, orr[i]) << "bin " << i;
        ASSERT_EQ(im, oi[i]) << "bin " << i;
      }
      EXPECT_TRUE(orr.SentinelsIntact() && oi.SentinelsIntact());
    }
  }
}

// On real-valued data the vector rows equal the portable row bit for bit.
TEST(VekVecTest, VariantsAgreeBitForBitOnRealData) {
  std::mt19937 rng(4);
  // The table also holds this row, so one pass of the loop compares the portable code with itself.
  const VekVecKernels& ref = kVekVecPortable;
  for (const VekVecKernels* k : kVekVecVariants) {
    for (const Shape& s : Shapes()) {
      SCOPED_TRACE(Describe(*k, s));
      const int n = s.n;
      // Eight values are drawn per element and the first five are used; the extra group keeps the
      // vector non-empty when n is 0.
      std::vector<float> src(8 * (n + 1));
      for (float& v : src)
        v = RealValue(&rng);
      Array a0(n, s.offset), a1(n, s.offset), b0(n, s.offset), b1(n, s.offset);
      Array d(n, s.offset), d_ref(n, s.offset);
      Array o0(n, s.offset), o1(n, s.offset), r0(n, s.offset), r1(n, s.offset);
      for (int i = 0; i < n; ++i) {
        a0[i] = src[8 * i];
        a1[i] = src[8 * i + 1];
        b0[i] = src[8 * i + 2];
        b1[i] = src[8 * i + 3];
        // Both destinations need the same starting values because the kernel accumulates in place.
        d[i] = d_ref[i] = src[8 * i + 4];
      }
      VekFloatBuffer fa{a0.data(), n, 0}, fb{b0.data(), n, 0};
      VekFloatBuffer fd{d.data(), n, 0}, fr{d_ref.data(), n, 0};
      k->multiply_accumulate(&fd, &fa, &fb, n);
      ref.multiply_accumulate(&fr, &fa, &fb, n);
      // Comparing bytes is stricter than ==, as it also tells -0 from +0.
      ASSERT_EQ(0, memcmp(d.data(), d_ref.data(), sizeof(float) * n));

      VekComplexBuffer a{a0.data(), a1.data(), n, 0}, b{b0.data(), b1.data(), n, 0};
      VekComplexBuffer o{o0.data(), o1.data(), n, 0}, r{r0.data(), r1.data(), n, 0};
      k->complex_multiply_conjugate(&o, &a, &b, n);
      ref.complex_multiply_conjugate(&r, &a, &b, n);
      ASSERT_EQ(0, memcmp(o0.data(), r0.data(), sizeof(float) * n));
      ASSERT_EQ(0, memcmp(o1.data(), r1.data(), sizeof(float) * n));
      // 0.3 has no exact binary form, so both the weight and its complement bring rounding into
      // play.
      k->complex_smooth(&o, &a, &b, n, 0.3f);
      ref.complex_smooth(&r, &a, &b, n, 0.3f);
      ASSERT_EQ(0, memcmp(o0.data(), r0.data(), sizeof(float) * n));
      ASSERT_EQ(0, memcmp(o1.data(), r1.data(), sizeof(float) * n));
      // A single descriptor serves as an array of one partition. The outputs still hold the
      // smoothing results, so this also relies on the kernel clearing them.
      k->complex_mac_partitions(&a, &b, 1, n, &o);
      ref.complex_mac_partitions(&a, &b, 1, n, &r);
      ASSERT_EQ(0, memcmp(o0.data(), r0.data(), sizeof(float) * n));
      ASSERT_EQ(0, memcmp(o1.data(), r1.data(), sizeof(float) * n));
      ASSERT_EQ(ref.dot(a0.data(), b0.data(), n), k->dot(a0.data(), b0.data(), n));
    }
  }
}

// An output that is also an input takes the element-wise path: x[0] is
// cleared with the output before it is read.
TEST(VekVecTest, MacPartitionsWithOutputOverInputMatchesPortable) {
  for (const VekVecKernels* k : kVekVecVariants) {
    SCOPED_TRACE(k->name);
    std::vector<float> re(16, 2.0f), im(16, 1.0f), hr(16, 3.0f), hi(16, -1.0f);
    // Copied before the first run, which overwrites re and im; the portable run must start from
    // the same input.
    std::vector<float> re2 = re, im2 = im;
    VekComplexBuffer x[2] = {{re.data(), im.data(), 16, 0}, {hr.data(), hi.data(), 16, 0}};
    VekComplexBuffer h[2] = {{hr.data(), hi.data(), 16, 0}, {hr.data(), hi.data(), 16, 0}};
    // The output shares its arrays with x[0]. If x[0] kept its values 2 + i, the first partition
    // would add (2 + i)(3 - i) = 7 + i and the total would be 15 - 5i.
    VekComplexBuffer out{re.data(), im.data(), 16, 0};
    k->complex_mac_partitions(x, h, 2, 16, &out);
    VekComplexBuffer x2[2] = {{re2.data(), im2.data(), 16, 0}, {hr.data(), hi.data(), 16, 0}};
    VekComplexBuffer out2{re2.data(), im2.data(), 16, 0};
    kVekVecPortable.complex_mac_partitions(x2, h, 2, 16, &out2);
    EXPECT_EQ(re2, re);
    EXPECT_EQ(im2, im);
    // (3 - i)^2 = 8 - 6i from the second partition only.
    EXPECT_EQ(8.0f, re[5]);
    EXPECT_EQ(-6.0f, im[5]);
  }
}

TEST(VekVecTest, DotUsesWholePairsOnly) {
  const float a[5] = {1, 2, 3, 4, 5};
  const float b[5] = {1, 1, 1, 1, 100};
  for (const VekVecKernels* k : kVekVecVariants) {
    SCOPED_TRACE(k->name);
    // The pairs give 1 + 2 + 3 + 4 = 10. The fifth product, 500, is left out, and its size makes
    // any use of it obvious.
    EXPECT_EQ(10.0f, k->dot(a, b, 5));
    EXPECT_EQ(10.0f, k->dot(a, b, 4));
    EXPECT_EQ(3.0f, k->dot(a, b, 2));
  }
  EXPECT_EQ(0.0f, VekVec_Dot(a, b, 1));
  EXPECT_EQ(0.0f, VekVec_Dot(a, b, 0));
  // Null pointers with a negative count require the function to return 0 without reading either
  // array.
  EXPECT_EQ(0.0f, VekVec_Dot(nullptr, nullptr, -3));
  std::mt19937 rng(5);
  std::vector<float> x(1001), y(1001);
  double expected = 0;
  for (int i = 0; i < 1001; ++i) {
    x[i] = RealValue(&rng);
    y[i] = RealValue(&rng);
    // The length is odd, so the reference leaves out the last element just as the kernel does.
    if (i < 1000)
      expected += static_cast<double>(x[i]) * y[i];
  }
  // A tolerance is needed here because the kernel rounds to float at every step while the
  // reference adds up in double.
  EXPECT_NEAR(expected, VekVec_Dot(x.data(), y.data(), 1001), 1e-3);
}

TEST(VekVecTest, SpecialCases) {
  float re[4] = {3, -1, 0.5f, 2}, im[4] = {4, 2, -0.25f, 0};
  float ore[4], oim[4];
  VekComplexBuffer a{re, im, 4, 0}, out{ore, oim, 4, 0};
  // A spectrum times its own conjugate gives its power: the first bin is 9 + 16 = 25, and the
  // imaginary part cancels to 0.
  VekVec_ComplexMultiplyConjugate(&out, &a, &a, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(re[i] * re[i] + im[i] * im[i], ore[i]);
    EXPECT_EQ(0.0f, oim[i]);
  }
  float bre[4] = {7, 8, 9, 10}, bim[4] = {-7, -8, -9, -10};
  VekComplexBuffer b{bre, bim, 4, 0};
  VekVec_ComplexSmooth(&out, &a, &b, 4, 1.0f);
  EXPECT_EQ(0, memcmp(ore, re, sizeof(re)));
  // The last element is 1 * 0 + 0 * -10, that is +0 plus -0, which rounds to +0, so even the sign
  // bit matches the input.
  EXPECT_EQ(0, memcmp(oim, im, sizeof(im)));
  VekVec_ComplexSmooth(&out, &a, &b, 4, 0.0f);
  EXPECT_EQ(0, memcmp(ore, bre, sizeof(bre)));
  EXPECT_EQ(0, memcmp(oim, bim, sizeof(bim)));
}

TEST(VekVecTest, ArgSearchesKeepTheFirstOfEqualValues) {
  float values[8] = {1, 5, 5, -2, -2, 0, 5, -2};
  VekFloatBuffer buffer{values, 8, 0};
  EXPECT_EQ(1, VekVec_ArgMax(&buffer, 0, 8));
  EXPECT_EQ(2, VekVec_ArgMax(&buffer, 2, 8));
  // The range holds -2, -2 and 0. The result 5 counts from the start of the buffer, not from
  // |first|.
  EXPECT_EQ(5, VekVec_ArgMax(&buffer, 3, 6));
  EXPECT_EQ(4, VekVec_ArgMax(&buffer, 4, 4));  // empty range: first
  // Starting at -1, which is no valid index, shows up an output that was never written.
  int low = -1, high = -1;
  VekVec_ArgMinMax(&low, &high, &buffer, 0, 8);
  EXPECT_EQ(3, low);
  EXPECT_EQ(1, high);
  float flat[6] = {7, 7, 7, 7, 7, 7};
  VekFloatBuffer constant{flat, 6, 0};
  EXPECT_EQ(2, VekVec_ArgMax(&constant, 2, 6));
  VekVec_ArgMinMax(&low, &high, &constant, 1, 6);
  EXPECT_EQ(1, low);
  EXPECT_EQ(1, high);

  std::mt19937 rng(6);
  std::vector<float> v(300);
  // At most 50 different values among 300 elements guarantee duplicates, so the tie rule is
  // exercised.
  for (float& x : v)
    x = static_cast<float>(rng() % 50);
  VekFloatBuffer random{v.data(), 300, 0};
  for (int first : {0, 17, 299}) {
    // std::max_element and std::min_element also return the first of equal values, so the indices
    // can be compared directly. Starting at 299 leaves a range of one element.
    const auto max_it = std::max_element(v.begin() + first, v.end());
    const auto min_it = std::min_element(v.begin() + first, v.end());
    EXPECT_EQ(max_it - v.begin(), VekVec_ArgMax(&random, first, 300));
    VekVec_ArgMinMax(&low, &high, &random, first, 300);
    EXPECT_EQ(min_it - v.begin(), low);
    EXPECT_EQ(max_it - v.begin(), high);
  }
}

TEST(VekVecTest, KthSmallestSelects) {
  float* work = VekVec_SelectWork_Create();
  ASSERT_NE(nullptr, work);
  // Must run before the first selection, which uses this buffer as its scratch space.
  for (int i = 0; i < kVekVecSelectMax; ++i)
    ASSERT_EQ(0.0f, work[i]);
  const float three[3] = {3, 1, 2};
  EXPECT_EQ(2.0f, VekVec_KthSmallest(work, three, 3, 1));
  EXPECT_EQ(3.0f, VekVec_KthSmallest(work, three, 3, 2));
  // One element more than the limit, all non-zero, so a returned 0 below can only mean that the
  // arguments were rejected and not that an element was found.
  std::vector<float> big(kVekVecSelectMax + 1, 5.0f);
  EXPECT_EQ(0.0f, VekVec_KthSmallest(work, big.data(), 0, 0));
  EXPECT_EQ(0.0f, VekVec_KthSmallest(work, big.data(), 1921, 3));
  // The largest valid n with the largest valid k, right at the edge of the accepted range.
  EXPECT_EQ(5.0f, VekVec_KthSmallest(work, big.data(), 1920, 1919));
  EXPECT_EQ(0.0f, VekVec_KthSmallest(work, big.data(), 10, 10));
  EXPECT_EQ(0.0f, VekVec_KthSmallest(work, big.data(), 10, -1));

  std::mt19937 rng(7);
  for (int n : {1, 2, 3, 4, 7, 64, 257, 513, 1920}) {
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<float> v(n);
      // Odd trials draw from 0 to 6, so longer inputs are full of ties; even trials use real
      // values.
      for (float& x : v)
        x = trial % 2 ? static_cast<float>(rng() % 7) : RealValue(&rng);
      const std::vector<float> original = v;
      // Asks for the minimum, the middle and the maximum; for n = 1 all three are k = 0. The work
      // buffer is reused without clearing, so leftovers of earlier calls must not affect the
      // result.
      for (int k : {0, n / 2, n - 1}) {
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted[k], VekVec_KthSmallest(work, v.data(), n, k))
            << "n=" << n << " k=" << k;
      }
      EXPECT_EQ(original, v);  // the input is left alone
    }
  }
  VekVec_SelectWork_Free(work);
  // Freeing null must be accepted.
  VekVec_SelectWork_Free(nullptr);
}

}  // namespace
