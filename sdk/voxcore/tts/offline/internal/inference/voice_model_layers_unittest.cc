/*
 * Checks the custom layers against results worked out independently: index arithmetic for the flip
 * and the two position layers, and a forward spline in double precision for the inverse spline.
 * Most inputs to the flip and position tests number their elements, so an output value shows which
 * element was read. The layer tests call forward directly on a layer object. The last test instead
 * loads small graphs from text, which covers registration by name and the order of the input
 * blobs.
 */
#include "sdk/voxcore/tts/offline/internal/inference/voice_model_layers.h"

#include <math.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/model_writer.h"
#include "gtest/gtest.h"

namespace voxcore {
namespace offline {
namespace {

using qvex::testing::Floats;
using qvex::testing::Scalars;

// Builds the integer array that Flip expects as parameter 0. The element size of 4 bytes must fit
// the int access below.
qvex::Tensor Ints(const std::vector<int>& v) {
  qvex::Tensor t;
  t.create_1d(static_cast<int>(v.size()), 4u, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    t.ptr<int>()[i] = v[i];
  return t;
}

// Each element holds its own index, so a wrong output value names the position it came from.
std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<float>(i);
  return v;
}

// One input shape with the axes to pass and the result to expect. The flags are written out by
// hand instead of being derived from the axes, so the mapping from axis to dimension is itself
// under test.
struct FlipCase {
  const char* name;
  int dims;
  int w, h, d, c;
  std::vector<int> axes;
  // Which of (c, d, h, w) the axes reverse.
  bool fc, fd, fh, fw;
};

TEST(FlipTest, ReversesTheNamedDimensions) {
  // Dimensions that a case does not use are 1, so the same four loops can check tensors of any
  // rank from 1 to 4.
  const FlipCase cases[] = {
      {"1-D [0]", 1, 5, 1, 1, 1, {0}, false, false, false, true},
      {"2-D [0]: rows", 2, 3, 4, 1, 1, {0}, false, false, true, false},
      {"2-D [-1]: columns", 2, 3, 4, 1, 1, {-1}, false, false, false, true},
      {"3-D [-1]: every row", 3, 4, 3, 1, 2, {-1}, false, false, false, true},
      {"3-D [0]: channels", 3, 4, 3, 1, 3, {0}, true, false, false, false},
      {"3-D [1]: rows", 3, 4, 3, 1, 2, {1}, false, false, true, false},
      {"3-D [0, 2]", 3, 4, 3, 1, 3, {0, 2}, true, false, false, true},
      {"3-D repeated [-1, 2]", 3, 4, 3, 1, 2, {-1, 2}, false, false, false, true},
      {"4-D [1]: depth", 4, 2, 3, 4, 2, {1}, false, true, false, false},
      {"4-D [0, 1, 2, 3]", 4, 2, 3, 4, 2, {0, 1, 2, 3}, true, true, true, true},
  };
  for (const FlipCase& k : cases) {
    SCOPED_TRACE(k.name);
    Flip flip;
    qvex::ParamDict pd;
    pd.set_array(0, Ints(k.axes));
    ASSERT_EQ(flip.load_param(pd), 0);
    const size_t n = static_cast<size_t>(k.w) * k.h * k.d * k.c;
    const qvex::Tensor in = Floats(k.dims, k.w, k.h, k.d, k.c, Iota(n));
    qvex::Tensor out;
    ASSERT_EQ(flip.forward(in, out, qvex::Option()), 0);
    ASSERT_EQ(out.dims, k.dims);
    // With axes given, the result must have storage of its own, unlike the case without axes.
    EXPECT_NE(out.data, in.data);
    const std::vector<float> got = Scalars(out);
    ASSERT_EQ(got.size(), n);
    for (int q = 0; q < k.c; q++)
      for (int z = 0; z < k.d; z++)
        for (int y = 0; y < k.h; y++)
          for (int x = 0; x < k.w; x++) {
            const int sq = k.fc ? k.c - 1 - q : q;
            const int sz = k.fd ? k.d - 1 - z : z;
            const int sy = k.fh ? k.h - 1 - y : y;
            const int sx = k.fw ? k.w - 1 - x : x;
            // Flat indices with w running fastest, then h, d and c. In the "3-D [0]: channels"
            // case, output element 0 comes from channel 2, at (2 * 3 + 0) * 4 = 24.
            const size_t at = ((static_cast<size_t>(q) * k.d + z) * k.h + y) * k.w + x;
            const size_t from = ((static_cast<size_t>(sq) * k.d + sz) * k.h + sy) * k.w + sx;
            ASSERT_EQ(got[at], static_cast<float>(from)) << "at " << at;
          }
  }
}

TEST(FlipTest, NoAxesSharesTheInput) {
  Flip flip;
  qvex::ParamDict pd;
  // An empty ParamDict has no parameter 0, so load_param falls back to an empty array and still
  // succeeds.
  ASSERT_EQ(flip.load_param(pd), 0);
  const qvex::Tensor in = Floats(3, 4, 2, 1, 2, Iota(16));
  qvex::Tensor out;
  ASSERT_EQ(flip.forward(in, out, qvex::Option()), 0);
  EXPECT_EQ(out.data, in.data);
  // The two references are in and out, which shows that the storage is shared and not copied.
  EXPECT_EQ(*in.refcount, 2);
}

TEST(FlipTest, RefusesBadAxesAndShapes) {
  {
    Flip flip;
    qvex::ParamDict pd;
    // Five axes are over the limit of four, so load_param refuses them before any input is seen.
    pd.set_array(0, Ints({0, 1, 2, 3, 0}));
    EXPECT_EQ(flip.load_param(pd), -1);
  }
  struct Bad {
    const char* name;
    std::vector<int> axes;
    int dims;
  };
  // These lists load without error, because an axis can be judged only against the rank of the
  // input. On 3-D, -4 becomes -1 after adding 3 and is still out of range. The last case starts
  // with a valid axis, so the check has to go on past the first entry.
  const Bad bad[] = {
      {"axis 3 on 3-D", {3}, 3},
      {"axis -4 on 3-D", {-4}, 3},
      {"axis 1 on 1-D", {1}, 1},
      {"second axis out of range", {0, 2}, 2},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Flip flip;
    qvex::ParamDict pd;
    pd.set_array(0, Ints(b.axes));
    ASSERT_EQ(flip.load_param(pd), 0);
    const qvex::Tensor in = Floats(b.dims, 3, 2, 1, 2, Iota(12));
    qvex::Tensor out;
    EXPECT_EQ(flip.forward(in, out, qvex::Option()), -1);
  }
}

TEST(RelativePositionEmbeddingTest, OneRowKeepsTheCentreColumn) {
  RelativePositionEmbedding layer;
  const qvex::Tensor in = Floats(3, 9, 1, 1, 2, Iota(18));
  qvex::Tensor out;
  ASSERT_EQ(layer.forward(in, out, qvex::Option()), 0);
  ASSERT_EQ(out.dims, 3);
  EXPECT_EQ(out.w, 1);
  EXPECT_EQ(out.h, 1);
  EXPECT_EQ(out.c, 2);
  // With a single row only relative column 4 has an absolute position, column 0. The second
  // channel starts at value 9, so its centre is 9 + 4 = 13.
  EXPECT_EQ(Scalars(out), (std::vector<float>{4.0f, 13.0f}));
}

TEST(RelativePositionEmbeddingTest, MatchesTheWindowFormula) {
  // Six rows reach past the window of 4 on both sides: row 0 has no relative column for absolute
  // column 5 (r = 9), nor row 5 for column 0 (r = -1). Both cells must be zero.
  const int h = 6, c = 2;
  RelativePositionEmbedding layer;
  const qvex::Tensor in = Floats(3, 9, h, 1, c, Iota(9 * h * c));
  qvex::Tensor out;
  ASSERT_EQ(layer.forward(in, out, qvex::Option()), 0);
  const std::vector<float> got = Scalars(out);
  ASSERT_EQ(got.size(), static_cast<size_t>(h * h * c));
  for (int q = 0; q < c; q++)
    for (int m = 0; m < h; m++)
      for (int j = 0; j < h; j++) {
        // Absolute column j of row m holds relative column j - m + 4.
        const int r = j - m + 4;
        const float want = r >= 0 && r < 9 ? static_cast<float>((q * h + m) * 9 + r) : 0.0f;
        EXPECT_EQ(got[(q * h + m) * h + j], want) << q << " " << m << " " << j;
      }
}

TEST(RelativeEmbeddingsVTest, ThreeRowsFillTheirDiagonalBand) {
  RelativeEmbeddingsV layer;
  // Values 1..9 so that a zero can only be the fill.
  std::vector<float> v(9);
  for (int i = 0; i < 9; i++)
    v[i] = static_cast<float>(i + 1);
  const qvex::Tensor in = Floats(3, 3, 3, 1, 1, v);
  qvex::Tensor out;
  ASSERT_EQ(layer.forward(in, out, qvex::Option()), 0);
  ASSERT_EQ(out.w, 9);
  ASSERT_EQ(out.h, 3);
  // Row k starts at relative column 4 - k, so the diagonal values 1, 5 and 9 all land in the
  // centre column 4.
  const std::vector<float> want = {
      0, 0, 0, 0, 1, 2, 3, 0, 0,  //
      0, 0, 0, 4, 5, 6, 0, 0, 0,  //
      0, 0, 7, 8, 9, 0, 0, 0, 0,
  };
  EXPECT_EQ(Scalars(out), want);
}

TEST(RelativeEmbeddingsVTest, InvertsTheEmbeddingInsideTheWindow) {
  // Relative -> absolute -> relative keeps every column whose absolute
  // position exists.
  const int h = 7;
  const qvex::Tensor rel = Floats(3, 9, h, 1, 1, Iota(9 * h));
  RelativePositionEmbedding k;
  RelativeEmbeddingsV v;
  qvex::Tensor abs_pos, back;
  ASSERT_EQ(k.forward(rel, abs_pos, qvex::Option()), 0);
  ASSERT_EQ(v.forward(abs_pos, back, qvex::Option()), 0);
  const std::vector<float> got = Scalars(back);
  for (int m = 0; m < h; m++)
    for (int r = 0; r < 9; r++) {
      // The columns that fall off the square matrix are lost on the way and come back as zero.
      // With h = 7, row 0 loses relative columns 0 to 3 and row 6 loses columns 5 to 8.
      const int j = m - 4 + r;
      const float want = j >= 0 && j < h ? static_cast<float>(m * 9 + r) : 0.0f;
      EXPECT_EQ(got[m * 9 + r], want);
    }
}

// The forward spline in double, written from the standard rational-quadratic
// formulas: the layer must invert it.
struct DoubleSpline {
  // Ten bins have 11 knots: their positions on the input axis, their positions on the output axis,
  // and the slope at each.
  double xs[11], ys[11], d[11];
};

// Repeats the layer's knot calculation in double with its constants written out, so a wrong
// constant in the layer shows up as a mismatch.
void DoubleKnots(const float* u, double* knots) {
  double largest = u[0] / sqrt(192.0);
  for (int j = 0; j < 10; j++)
    largest = fmax(largest, u[j] / sqrt(192.0));
  double e[10], sum = 0;
  for (int j = 0; j < 10; j++) {
    e[j] = exp(u[j] / sqrt(192.0) - largest);
    sum += e[j];
  }
  knots[0] = -5;
  double partial = 0;
  for (int j = 0; j < 10; j++) {
    partial += 0.001 + 0.99 * e[j] / sum;
    // The range is 10 wide, so a partial sum of 0.3 puts the knot at -2.
    knots[j + 1] = 10 * partial - 5;
  }
  // Replaces the last sum, which may miss 5 by a rounding error.
  knots[10] = 5;
}

DoubleSpline MakeSpline(const float* p) {
  DoubleSpline s;
  DoubleKnots(p, s.xs);
  DoubleKnots(p + 10, s.ys);
  // Boundary derivatives are 1 by construction.
  s.d[0] = s.d[10] = log1p(exp(log(exp(0.999) - 1))) + 0.001;
  // For j from 1 to 9 the index 19 + j covers p[20] to p[28], the same parameters that the layer
  // reads.
  for (int j = 1; j < 10; j++)
    s.d[j] = log1p(exp(static_cast<double>(p[19 + j]))) + 0.001;
  return s;
}

// Evaluates one bin's rational quadratic. At t = 0 it gives ys[k] and at t = 1 it gives ys[k + 1],
// so neighbouring bins meet at their knots.
double Forward(const DoubleSpline& s, double x) {
  int k = 0;
  // The search stops at bin 9, so x = 5 is treated as the upper end of the last bin and does not
  // index past the arrays.
  while (k < 9 && x >= s.xs[k + 1])
    k++;
  const double w = s.xs[k + 1] - s.xs[k];
  const double h = s.ys[k + 1] - s.ys[k];
  const double delta = h / w;
  const double t = (x - s.xs[k]) / w;
  const double tt = t * (1 - t);
  return s.ys[k] + h * (delta * t * t + s.d[k] * tt) /
                       (delta + (s.d[k] + s.d[k + 1] - 2 * delta) * tt);
}

TEST(PiecewiseRationalQuadraticTransformTest, InvertsARandomForwardSpline) {
  // The fixed seed makes a build repeat the same trials on each run, so a trial number in a
  // failure message can be reproduced.
  std::mt19937 rng(7);
  std::normal_distribution<float> param(0.0f, 2.0f);
  std::uniform_real_distribution<double> where(-5.0, 5.0);
  for (int trial = 0; trial < 200; trial++) {
    float p[29];
    for (float& v : p)
      v = param(rng);
    const DoubleSpline s = MakeSpline(p);
    const double z = where(rng);
    // z goes forward in double, and the layer has to bring y back to z. The tolerance of 1e-4
    // leaves room for the cast to float and the layer's single-precision arithmetic.
    const double y = Forward(s, z);
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " z " << z);
    EXPECT_NEAR(InverseRationalQuadraticSpline(static_cast<float>(y), p), z, 1e-4);
  }
}

TEST(PiecewiseRationalQuadraticTransformTest, ZeroParametersMapKnotsToThemselves) {
  // Equal widths and heights put the knots of both axes on the whole numbers from -5 to 5. The
  // curve passes through its knots whatever the slopes are, so each whole number maps to itself.
  const float p[29] = {};
  for (int k = -5; k <= 5; k++) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(InverseRationalQuadraticSpline(static_cast<float>(k), p), k, 1e-5);
  }
  // Uniform knots: the inner derivatives are ln 2 + 0.001, so a mid-bin
  // value follows the double spline of those derivatives.
  const DoubleSpline s = MakeSpline(p);
  EXPECT_NEAR(s.d[3], log(2.0) + 0.001, 1e-12);
  EXPECT_NEAR(s.d[0], 1.0, 1e-6);
  // 1.3 lies in the bin from 1 to 2, where both end slopes are about 0.694 while the bin's average
  // slope is 1. The curve is therefore not the identity here, and the inverse has real work to do.
  EXPECT_NEAR(InverseRationalQuadraticSpline(static_cast<float>(Forward(s, 1.3)), p), 1.3, 1e-5);
}

TEST(PiecewiseRationalQuadraticTransformTest, LayerPassesTailsAndUsesBinNine) {
  std::mt19937 rng(11);
  std::normal_distribution<float> param(0.0f, 1.5f);
  // Two values in the tails, the two ends of the interval, and one value inside.
  const std::vector<float> values = {5.5f, -7.0f, 5.0f, -5.0f, 0.25f};
  const int n = static_cast<int>(values.size());
  // One row of 29 random parameters for each value, so reading the wrong row would give a
  // different curve.
  std::vector<float> params(29 * n);
  for (float& v : params)
    v = param(rng);
  std::vector<qvex::Tensor> bottoms = {Floats(2, 29, n, 1, 1, params),
                                       Floats(2, n, 1, 1, 1, values)};
  std::vector<qvex::Tensor> tops(1);
  PiecewiseRationalQuadraticTransform layer;
  ASSERT_EQ(layer.forward(bottoms, tops, qvex::Option()), 0);
  const std::vector<float> got = Scalars(tops[0]);
  ASSERT_EQ(got.size(), values.size());
  // Exact comparison, because tail values are copied and never computed.
  EXPECT_EQ(got[0], 5.5f);
  EXPECT_EQ(got[1], -7.0f);
  // The input is left alone.
  EXPECT_EQ(Scalars(bottoms[1]), values);
  // 5 sits on the last knot: bin 9's inverse gives its upper end, 5; -5
  // gives bin 0's lower end.
  EXPECT_NEAR(got[2], 5.0f, 1e-4);
  EXPECT_NEAR(got[3], -5.0f, 1e-4);
  // The last value has index 4, so its parameters start at 4 * 29 = 116.
  const DoubleSpline s = MakeSpline(params.data() + 4 * 29);
  // Checks the inverse by going forward again: the result must lead back to the input 0.25.
  EXPECT_NEAR(Forward(s, got[4]), 0.25, 1e-4);
}

TEST(PiecewiseRationalQuadraticTransformTest, RefusesShortParameterRows) {
  // One full row of 29 floats stands against two values, which need 58. The layer must refuse this
  // and not read past the end.
  std::vector<qvex::Tensor> bottoms = {Floats(2, 29, 1, 1, 1, std::vector<float>(29)),
                                       Floats(1, 2, 1, 1, 1, {0.5f, 0.5f})};
  std::vector<qvex::Tensor> tops(1);
  PiecewiseRationalQuadraticTransform layer;
  EXPECT_EQ(layer.forward(bottoms, tops, qvex::Option()), -1);
}

TEST(RegisterVoiceModelLayersTest, GraphsFindEveryTypeName) {
  EXPECT_FALSE(RegisterVoiceModelLayers(nullptr));
  const char* const kOneBlob[] = {
      "RelativePositionEmbedding", "relative_embeddings_k_module",
      "piper.train.vits.attentions.relative_embeddings_k_module",
      "relative_embeddings_v_module",
      "piper.train.vits.attentions.relative_embeddings_v_module"};
  for (const char* type : kOneBlob) {
    SCOPED_TRACE(type);
    // Each name gets a graph and a net of its own, so a failure points to that one name.
    qvex::testing::ParamWriter p;
    p.AddLayer("Input", "in", {}, {"x"});
    // The array has one element, -1, so Flip reverses each row along w.
    p.AddLayer("Flip", "flip", {"x"}, {"f"}, "-23300=1,-1");
    p.AddLayer(type, "pos", {"f"}, {"out"});
    qvex::Net net;
    // Keeps tensors unpacked; the position layers return -1 for any elempack other than 1.
    net.opt.use_packing_layout = false;
    ASSERT_TRUE(RegisterVoiceModelLayers(&net));
    const std::string text = p.Text();
    // The cursor points into text, so text has to stay alive while the graph is loaded.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    qvex::DataReaderFromMemory dr(cursor, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    qvex::Extractor ex = net.create_extractor();
    // One row of nine columns is valid input for both directions, as nine relative columns or as
    // nine absolute ones.
    const qvex::Tensor in = Floats(3, 9, 1, 1, 1, Iota(9));
    ASSERT_EQ(ex.input("x", in), 0);
    qvex::Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    // The row reads 8 .. 0 after the flip. One row of relative columns
    // keeps its centre (4); one absolute row of 9 columns keeps column 0 (8)
    // at relative column 4.
    ASSERT_FALSE(out.empty());
    // Only the v names contain "_v_". They return nine relative columns, while the others return a
    // 1 x 1 matrix.
    const bool to_relative = std::string(type).find("_v_") != std::string::npos;
    const std::vector<float> got = Scalars(out);
    ASSERT_EQ(got.size(), to_relative ? 9u : 1u);
    EXPECT_EQ(got[to_relative ? 4 : 0], to_relative ? 8.0f : 4.0f);
  }
  const char* const kSpline[] = {
      "PiecewiseRationalQuadraticTransform",
      "piecewise_rational_quadratic_transform_module",
      "piper.train.vits.modules.piecewise_rational_quadratic_transform_module"};
  for (const char* type : kSpline) {
    SCOPED_TRACE(type);
    qvex::testing::ParamWriter p;
    p.AddLayer("Input", "in_p", {}, {"p"});
    p.AddLayer("Input", "in_x", {}, {"x"});
    // The order of the inputs matters: forward takes blob 0 as the parameters and blob 1 as the
    // values.
    p.AddLayer(type, "spline", {"p", "x"}, {"out"});
    qvex::Net net;
    ASSERT_TRUE(RegisterVoiceModelLayers(&net));
    const std::string text = p.Text();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    qvex::DataReaderFromMemory dr(cursor, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    qvex::Extractor ex = net.create_extractor();
    // Zero parameters put a knot at 2 on both axes, so the value 2 must come back as itself.
    ASSERT_EQ(ex.input("p", Floats(2, 29, 1, 1, 1, std::vector<float>(29))), 0);
    ASSERT_EQ(ex.input("x", Floats(1, 1, 1, 1, 1, {2.0f})), 0);
    qvex::Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    ASSERT_FALSE(out.empty());
    EXPECT_NEAR(Scalars(out)[0], 2.0f, 1e-5);
  }
}

}  // namespace
}  // namespace offline
}  // namespace voxcore
