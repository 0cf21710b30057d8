// MatMul and MatMulArm: every case of the dimension table against a batched
// product written here (integer-valued data, so every class must match it
// exactly), the broadcasting of batch extents, and the refusals.
#include "qvex/layer/matmul.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/layer/arm/matmul_arm.h"
#include "qvex/tensor_helpers.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/log_capture.h"

namespace qvex {
namespace {

using testing::ConfigureLayer;
using testing::Floats;
using testing::LayerPtr;
using testing::Scalars;

// create_layer_by_index with this index yields MatMulArm here, which the EveryCase test asserts by
// dynamic_cast; the generic class is therefore built with new.
constexpr int kMatMul = 87;

// Extents in the order Floats takes them. Those a shape does not use must be 1, not 0, because
// count() multiplies all four: {3, 4, 3, 1, 2} holds 4 x 3 x 1 x 2 = 24 scalars.
struct Shape {
  int dims, w, h, d, c;
  int count() const { return w * h * d * c; }
};

// Whole numbers from -6 to 6. With K at most 19 in these tests, no partial sum exceeds 19 x 36 =
// 684, far inside the range where a float holds integers exactly, so the order of summation cannot
// change a result. For seed 1, element 4 is (28 + 5 + 1) % 13 - 6 = 2.
std::vector<float> Coded(int n, int seed) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 7 + seed * 5 + i / 3) % 13 - 6);
  return v;
}

Tensor Make(const Shape& s, const std::vector<float>& v) {
  return Floats(s.dims, s.w, s.h, s.d, s.c, v);
}

Option PlainOption() {
  Option opt;
  opt.use_fp16_storage = false;
  opt.use_fp16_arithmetic = false;
  opt.use_bf16_storage = false;
  opt.num_threads = 1;
  return opt;
}

// The batched product by the broadcasting rules, as nested lists: A's and
// B's matrices by (depth, channel), vectors as one row (A) or one column (B).
std::vector<float> Reference(const Shape& a, const std::vector<float>& av,
                             const Shape& b, const std::vector<float>& bv,
                             int transB, Shape* out) {
  // Matrix extents of each operand.
  const int M = a.dims == 1 ? 1 : a.h;
  const int K = a.w;
  const bool b_vector = b.dims == 1;
  // A vector B is tested before transB, so the flag has no effect on it: case "2,1" passes transB
  // 1 and still gets N = 1.
  const int N = b_vector ? 1 : transB ? b.h : b.w;
  // Batch extents viewed per the table.
  const int largest = a.dims > b.dims ? a.dims : b.dims;
  auto batch = [&](const Shape& s, int* d, int* c) {
    *d = 1;
    *c = 1;
    if (s.dims == 4) {
      *d = s.d;
      *c = s.c;
    } else if (s.dims == 3) {
      // With a 4-D partner the channels of a 3-D operand count as depth. In case "3,4", A with c 2
      // becomes d 2, c 1 and meets B's d 2, c 3, which makes 6 products.
      if (largest == 4 && a.dims != 1 && b.dims != 1)
        *d = s.c;
      else
        *c = s.c;
    }
  };
  int ad, ac, bd, bc;
  batch(a, &ad, &ac);
  batch(b, &bd, &bc);
  // The larger extent is the output's only because the shapes given here either agree or have a 1;
  // nothing in this function checks that.
  const int D = ad > bd ? ad : bd, C = ac > bc ? ac : bc;
  std::vector<float> o;
  // Channel outermost, then depth, row and column: results are appended in the order in which
  // Scalars is expected to list the layer's output, so the two lists compare element by element.
  for (int q = 0; q < C; q++)
    for (int z = 0; z < D; z++) {
      // An extent of 1 pins the index to 0, which reuses that one matrix for the whole batch.
      const int aq = ac == 1 ? 0 : q, az = ad == 1 ? 0 : z;
      const int bq = bc == 1 ? 0 : q, bz = bd == 1 ? 0 : z;
      // Matrix number times matrix size, as the input lists have no gaps between channels. In case
      // "4,4", B has bd 1, so its channel 2 starts at (2 x 1 + 0) x 4 x 5 = 40.
      const size_t abase = (static_cast<size_t>(aq) * ad + az) * M * K;
      const size_t bbase = (static_cast<size_t>(bq) * bd + bz) * K * N;
      for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
          double s = 0;
          for (int k = 0; k < K; k++) {
            // With transB, column j of the product's right-hand matrix is row j of the stored N x
            // K one, hence the stride K in place of N.
            const float bkj = b_vector ? bv[k] : transB ? bv[bbase + j * K + k]
                                                        : bv[bbase + k * N + j];
            s += static_cast<double>(av[abase + i * K + k]) * bkj;
          }
          o.push_back(static_cast<float>(s));
        }
    }
  // Output shapes of the table.
  if (a.dims == 1 && b.dims == 1)
    *out = {1, 1, 1, 1, 1};
  else if (a.dims == 2 && b.dims == 2)
    *out = {2, N, M, 1, 1};
  else if (a.dims == 1 && b.dims == 2)
    *out = {1, N, 1, 1, 1};
  else if (a.dims == 2 && b.dims == 1)
    *out = {1, M, 1, 1, 1};
  else if (a.dims == 1)
    *out = b.dims == 3 ? Shape{2, N, b.c, 1, 1} : Shape{3, N, b.d, 1, b.c};
  else if (b.dims == 1)
    *out = a.dims == 3 ? Shape{2, M, a.c, 1, 1} : Shape{3, M, a.d, 1, a.c};
  else if (largest == 3)
    *out = {3, N, M, 1, C};
  else
    *out = {4, N, M, D, C};
  return o;
}

TEST(MatMulTest, EveryCaseMatchesTheBatchedProduct) {
  // M, N and K differ in the matrix cases, so a mix-up of extents shows in the shape as well as in
  // the values. The extents 13, 17 and 19 of "2,2 big" are primes, so a kernel working in blocks
  // of any width above 1 has remainders to handle in every direction.
  struct Case {
    const char* name;
    Shape a, b;
    int transB;
  } cases[] = {
      {"1,1", {1, 5, 1, 1, 1}, {1, 5, 1, 1, 1}, 0},
      {"2,2", {2, 4, 3, 1, 1}, {2, 5, 4, 1, 1}, 0},
      {"2,2 transB", {2, 4, 3, 1, 1}, {2, 4, 5, 1, 1}, 1},
      {"2,2 big", {2, 19, 13, 1, 1}, {2, 17, 19, 1, 1}, 0},
      {"1,2", {1, 4, 1, 1, 1}, {2, 6, 4, 1, 1}, 0},
      {"2,1", {2, 4, 3, 1, 1}, {1, 4, 1, 1, 1}, 1},
      {"1,3", {1, 4, 1, 1, 1}, {3, 6, 4, 1, 2}, 0},
      {"1,4 transB", {1, 4, 1, 1, 1}, {4, 4, 6, 2, 3}, 1},
      {"3,1", {3, 4, 3, 1, 2}, {1, 4, 1, 1, 1}, 0},
      {"4,1", {4, 4, 3, 2, 2}, {1, 4, 1, 1, 1}, 0},
      {"3,2", {3, 4, 3, 1, 3}, {2, 5, 4, 1, 1}, 0},
      {"2,3", {2, 4, 3, 1, 1}, {3, 5, 4, 1, 2}, 0},
      {"3,3 broadcast", {3, 4, 3, 1, 1}, {3, 5, 4, 1, 3}, 0},
      {"4,4", {4, 4, 3, 2, 1}, {4, 5, 4, 1, 3}, 0},
      {"3,4", {3, 4, 3, 1, 2}, {4, 5, 4, 2, 3}, 0},
      {"4,2 transB", {4, 4, 3, 2, 2}, {2, 4, 5, 1, 1}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> av = Coded(c.a.count(), 1), bv = Coded(c.b.count(), 2);
    Shape want_shape;
    const std::vector<float> want = Reference(c.a, av, c.b, bv, c.transB, &want_shape);
    ParamDict pd;
    pd.set_int(0, c.transB);
    const Option opt = PlainOption();
    for (bool arm : {false, true}) {
      SCOPED_TRACE(arm ? "MatMulArm" : "MatMul");
      int ret = 0;
      LayerPtr layer = ConfigureLayer(arm ? create_layer_by_index(kMatMul) : new MatMul,
                                      pd, {}, opt, &ret);
      ASSERT_EQ(ret, 0);
      // Without this check both rounds could run the same class and still pass.
      ASSERT_EQ(dynamic_cast<MatMulArm*>(layer.get()) != nullptr, arm);
      std::vector<Tensor> out(1);
      // ASSERT rather than EXPECT: after a failed forward there is no result whose shape and
      // scalars could be compared.
      ASSERT_EQ(layer->forward({Make(c.a, av), Make(c.b, bv)}, out, opt), 0);
      const Tensor& t = out[0];
      EXPECT_EQ(t.dims, want_shape.dims);
      EXPECT_EQ(t.w, want_shape.w);
      EXPECT_EQ(t.h, want_shape.h);
      EXPECT_EQ(t.d, want_shape.d);
      EXPECT_EQ(t.c, want_shape.c);
      EXPECT_EQ(Scalars(t), want);
    }
  }
}

TEST(MatMulTest, NamedShapes) {
  const Option opt = PlainOption();
  int ret = 0;
  // A (w 4, h 3) x B 5 x 4 with transB equals B stored 4 x 5 without.
  const std::vector<float> a = Coded(12, 3), b = Coded(20, 4);
  std::vector<float> bt(20);
  // Transposes K x N into N x K: b[7], at k 1 and n 2, moves to bt[2 x 4 + 1] = bt[9].
  for (int k = 0; k < 4; k++)
    for (int n = 0; n < 5; n++)
      bt[n * 4 + k] = b[k * 5 + n];
  ParamDict trans;
  trans.set_int(0, 1);
  LayerPtr with = ConfigureLayer(create_layer_by_index(kMatMul), trans, {}, opt, &ret);
  LayerPtr without = ConfigureLayer(create_layer_by_index(kMatMul), ParamDict(), {}, opt, &ret);
  std::vector<Tensor> o1(1), o2(1);
  ASSERT_EQ(with->forward({Floats(2, 4, 3, 1, 1, a), Floats(2, 4, 5, 1, 1, bt)}, o1, opt), 0);
  ASSERT_EQ(without->forward({Floats(2, 4, 3, 1, 1, a), Floats(2, 5, 4, 1, 1, b)}, o2, opt), 0);
  EXPECT_EQ(o1[0].w, 5);
  EXPECT_EQ(o1[0].h, 3);
  EXPECT_EQ(Scalars(o1[0]), Scalars(o2[0]));
  // 1-D (4) x 3-D (w 6, h 4, c 2) -> 2-D (6, 2).
  std::vector<Tensor> o3(1);
  // The same layer object takes new shapes on each call; forward is const and works from the
  // tensors it is handed.
  ASSERT_EQ(without->forward({Floats(1, 4, 1, 1, 1, Coded(4, 1)),
                              Floats(3, 6, 4, 1, 2, Coded(48, 2))}, o3, opt), 0);
  EXPECT_EQ(o3[0].dims, 2);
  EXPECT_EQ(o3[0].w, 6);
  EXPECT_EQ(o3[0].h, 2);
  // 4-D (d 2, c 1) x 4-D (d 1, c 3) -> (N, M, 2, 3).
  std::vector<Tensor> o4(1);
  ASSERT_EQ(without->forward({Floats(4, 4, 3, 2, 1, Coded(24, 1)),
                              Floats(4, 5, 4, 1, 3, Coded(60, 2))}, o4, opt), 0);
  EXPECT_EQ(o4[0].dims, 4);
  EXPECT_EQ(o4[0].w, 5);
  EXPECT_EQ(o4[0].h, 3);
  EXPECT_EQ(o4[0].d, 2);
  EXPECT_EQ(o4[0].c, 3);
}

TEST(MatMulTest, Refusals) {
  const Option opt = PlainOption();
  float five[64] = {};
  Tensor dims5 = Tensor::create_external(five, 4, 2, 2, 2, 2, 4u, 1);
  // The field is overwritten by hand to get a dimension count that no case of the table covers.
  dims5.dims = 5;
  // The last two rows have permitted dimension counts and fail on extents alone: K is 4 in A but 3
  // in B, then 2 channels meet 3 with neither being 1.
  struct Case {
    const char* name;
    Tensor a, b;
    const char* message;  // null: refused without one
  } cases[] = {
      {"dims 5", dims5, Floats(2, 2, 2, 1, 1, Coded(4, 1)), "impossible matmul 5 2"},
      {"empty inputs", Tensor(), Tensor(), "impossible matmul 0 0"},
      {"K of B unlike A's", Floats(2, 4, 3, 1, 1, Coded(12, 1)),
       Floats(2, 5, 3, 1, 1, Coded(15, 1)), nullptr},
      {"batch 2 against 3", Floats(3, 4, 3, 1, 2, Coded(24, 1)),
       Floats(3, 5, 4, 1, 3, Coded(60, 1)), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool arm : {false, true}) {
      int ret = 0;
      LayerPtr layer = ConfigureLayer(arm ? create_layer_by_index(kMatMul) : new MatMul,
                                      ParamDict(), {}, opt, &ret);
      // Starts after set-up and anew for each class, so the count of 1 covers this forward alone.
      testing::LogCapture log;
      std::vector<Tensor> out(1);
      EXPECT_EQ(layer->forward({c.a, c.b}, out, opt), -1) << arm;
      if (c.message) {
        EXPECT_EQ(log.Count(c.message), 1) << arm;
      } else {
        // A null message demands complete silence, not merely the absence of the "impossible
        // matmul" line.
        EXPECT_TRUE(log.Lines().empty());
      }
    }
  }
  // The output cannot be allocated.
  testing::FailingAllocator none;
  // Only the option passed to forward carries the failing allocator. The layers are configured
  // with opt, so set-up does not touch it, and the operands are valid, which leaves the allocation
  // as the cause of -100.
  Option failing = opt;
  failing.blob_allocator = &none;
  for (bool arm : {false, true}) {
    int ret = 0;
    LayerPtr layer = ConfigureLayer(arm ? create_layer_by_index(kMatMul) : new MatMul,
                                    ParamDict(), {}, opt, &ret);
    std::vector<Tensor> out(1);
    EXPECT_EQ(layer->forward({Floats(2, 4, 3, 1, 1, Coded(12, 1)),
                              Floats(2, 5, 4, 1, 1, Coded(20, 1))}, out, failing), -100);
  }
  // MatMulArm passes on what its inner Gemm refuses: half operands on the
  // single-precision path.
  int ret = 0;
  LayerPtr arm = ConfigureLayer(create_layer_by_index(kMatMul), ParamDict(), {}, opt, &ret);
  // Shows that set-up created the inner layer, so the null check after destroy_pipeline below
  // proves a change.
  ASSERT_NE(static_cast<MatMulArm*>(arm.get())->gemm, nullptr);
  Tensor a16, b16;
  // The shapes multiply correctly (K is 4 in both), so the refusal has to come from the element
  // type.
  cast_float32_to_float16(Floats(2, 4, 3, 1, 1, Coded(12, 1)), a16, Option());
  cast_float32_to_float16(Floats(2, 5, 4, 1, 1, Coded(20, 1)), b16, Option());
  std::vector<Tensor> out(1);
  EXPECT_EQ(arm->forward({a16, b16}, out, opt), -1);
  arm->destroy_pipeline(opt);
  // The pointer itself has to be cleared, so that nothing can follow it to the inner layer after
  // teardown.
  EXPECT_EQ(static_cast<MatMulArm*>(arm.get())->gemm, nullptr);
}

}  // namespace
}  // namespace qvex
