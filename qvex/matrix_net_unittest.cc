// The matrix and convolution layers inside loaded networks: parameter text
// and weight images as a model file holds them, run through the extractor
// under the option sets a device uses, against results in double computed
// here. Values are small integers, so every storage the net picks (half,
// bfloat16, packed) carries them exactly.
#include <math.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/layer_fixture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::Floats;
using testing::ParamWriter;
using testing::Scalars;
using testing::WeightWriter;

// Makes a repeatable pattern of whole numbers from -3 to 3. Seed 1 starts 0, -2, 3 because 3, 8
// and 13 leave 3, 1 and 6 modulo 7, less 3. The pattern repeats every 7 entries, and the seed
// shifts its start. The largest sum of products below stays under 256, so bfloat16 with its 8
// significant bits still holds results exactly and EXPECT_EQ needs no tolerance.
std::vector<float> Small(int n, int seed) {
  std::vector<float> v(n);
  for (int i = 0; i < n; i++)
    v[i] = static_cast<float>((i * 5 + seed * 3) % 7 - 3);
  return v;
}

// One row of switches; |name| labels failures through SCOPED_TRACE.
struct Options {
  const char* name;
  bool packing, fp16, bf16;
};

// No row turns on both 16-bit formats, so each is tested on its own, together with packing.
const Options kOptions[] = {
    {"plain", false, false, false},
    {"packing", true, false, false},
    {"fp16 storage", true, true, false},
    {"bf16 storage", true, false, true},
};

// Loads the model, feeds |inputs| to blobs "x0", "x1", ... and extracts
// "out" as single precision.
int LoadAndRun(const ParamWriter& p, const WeightWriter& w, const Options& o,
        const std::vector<Tensor>& inputs, std::vector<float>* out,
        Tensor* shape) {
  // Options are set before loading, so that they are in force when the net prepares its layers.
  Net net;
  net.opt.use_packing_layout = o.packing;
  net.opt.use_fp16_storage = o.fp16;
  // The single fp16 flag drives storage, arithmetic and packed use together.
  net.opt.use_fp16_arithmetic = o.fp16;
  net.opt.use_fp16_packed = o.fp16;
  net.opt.use_bf16_storage = o.bf16;
  // Kept in a named variable because the reader works on a raw pointer into this string, which
  // must stay alive through load_param.
  const std::string text = p.Text();
  const unsigned char* tp = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(tp, text.size());
  if (net.load_param(dr) != 0)
    return -1;
  const unsigned char* wp = reinterpret_cast<const unsigned char*>(w.Bytes().data());
  DataReaderFromMemory wr(wp, w.Bytes().size());
  // The codes -1, -2 and -3 mark the parameter, weight and input stages; a failure in extract
  // returns its own code.
  if (net.load_model(wr) != 0)
    return -2;
  Extractor ex = net.create_extractor();
  for (size_t i = 0; i < inputs.size(); i++)
    if (ex.input(("x" + std::to_string(i)).c_str(), inputs[i]) != 0)
      return -3;
  Tensor t;
  const int ret = ex.extract("out", t, 0);
  if (ret != 0)
    return ret;
  *shape = t;
  *out = Scalars(t);
  return 0;
}

// Runs four small models under every option row. ASSERT guards the return code and the size before
// results are indexed, so a failure there ends the whole test, including later rows.
TEST(MatrixNetTest, InnerProductConvolutionGemmEinsum) {
  for (const Options& o : kOptions) {
    SCOPED_TRACE(o.name);
    {
      // Weights hold one row of 12 per output, 96 in total, followed by 8 biases. Output 0 sums to
      // 24 and is kept; output 1 sums to -15 and must come out as 0, which exercises the
      // activation chosen by 9=1.
      SCOPED_TRACE("InnerProduct");
      const int num_input = 12, num_output = 8;
      const std::vector<float> w = Small(num_input * num_output, 1), b = Small(num_output, 2);
      const std::vector<float> x = Small(num_input, 3);
      ParamWriter p;
      p.AddLayer("Input", "in", {}, {"x0"}, "0=12");
      p.AddLayer("InnerProduct", "fc", {"x0"}, {"out"}, "0=8 1=1 2=96 9=1");
      WeightWriter ww;
      // The image is read in sequence, so the weights must be written before the biases.
      ww.AddFloat32(w);
      ww.AddRaw(b);
      std::vector<float> got;
      Tensor shape;
      ASSERT_EQ(LoadAndRun(p, ww, o, {testing::Floats1d(x)}, &got, &shape), 0);
      ASSERT_EQ(got.size(), static_cast<size_t>(num_output));
      for (int q = 0; q < num_output; q++) {
        double s = b[q];
        for (int i = 0; i < num_input; i++)
          s += static_cast<double>(w[q * num_input + i]) * x[i];
        EXPECT_EQ(got[q], s > 0 ? s : 0) << q;
      }
    }
    {
      // The weight count 54 is 3 outputs x 2 inputs x 9 kernel entries. The expected output keeps
      // the 5 x 4 input size, giving 60 values.
      SCOPED_TRACE("Convolution");
      const int W = 5, H = 4, inch = 2, outch = 3;
      const std::vector<float> w = Small(outch * inch * 9, 4), b = Small(outch, 5);
      const std::vector<float> x = Small(W * H * inch, 6);
      ParamWriter p;
      p.AddLayer("Input", "in", {}, {"x0"}, "0=5 1=4 2=2");
      p.AddLayer("Convolution", "conv", {"x0"}, {"out"}, "0=3 1=3 4=-233 5=1 6=54");
      WeightWriter ww;
      ww.AddFloat32(w);
      ww.AddRaw(b);
      std::vector<float> got;
      Tensor shape;
      ASSERT_EQ(LoadAndRun(p, ww, o, {Floats(3, W, H, 1, inch, x)}, &got, &shape), 0);
      ASSERT_EQ(got.size(), static_cast<size_t>(W * H * outch));
      for (int q = 0; q < outch; q++)
        for (int y = 0; y < H; y++)
          for (int xx = 0; xx < W; xx++) {
            double s = b[q];
            for (int c = 0; c < inch; c++)
              for (int ky = 0; ky < 3; ky++)
                for (int kx = 0; kx < 3; kx++) {
                  // Subtracting 1 centres the 3 x 3 kernel on the output position. Positions
                  // outside the image are skipped, which equals zero padding: at corner (0, 0)
                  // only 4 of the 9 entries contribute per channel.
                  const int iy = y + ky - 1, ix = xx + kx - 1;
                  if (iy >= 0 && iy < H && ix >= 0 && ix < W)
                    s += static_cast<double>(x[(c * H + iy) * W + ix]) *
                         w[((q * inch + c) * 3 + ky) * 3 + kx];
                }
            EXPECT_EQ(got[(q * H + y) * W + xx], s) << q << "," << y << "," << xx;
          }
    }
    {
      // Both operands arrive as inputs, so the weight image stays empty. Parameter 0 scales the
      // product, hence 2 * s below; Input lists width before height, so 0=4 1=3 is 3 rows of 4.
      SCOPED_TRACE("Gemm");
      const int M = 3, K = 4, N = 5;
      const std::vector<float> a = Small(M * K, 7), bm = Small(K * N, 8);
      ParamWriter p;
      p.AddLayer("Input", "in0", {}, {"x0"}, "0=4 1=3");
      p.AddLayer("Input", "in1", {}, {"x1"}, "0=5 1=4");
      p.AddLayer("Gemm", "gemm", {"x0", "x1"}, {"out"}, "0=2.0");
      WeightWriter ww;
      std::vector<float> got;
      Tensor shape;
      ASSERT_EQ(LoadAndRun(p, ww, o, {Floats(2, K, M, 1, 1, a), Floats(2, N, K, 1, 1, bm)},
                    &got, &shape), 0);
      ASSERT_EQ(got.size(), static_cast<size_t>(M * N));
      for (int i = 0; i < M; i++)
        for (int j = 0; j < N; j++) {
          double s = 0;
          for (int k = 0; k < K; k++)
            s += static_cast<double>(a[i * K + k]) * bm[k * N + j];
          EXPECT_EQ(got[i * N + j], 2 * s) << i << "," << j;
        }
    }
    {
      // The equation sums along j, leaving one value per row: row 0 holds 3, 1, -1, -3 and gives
      // 0, row 1 holds 2, 0, -2, 3 and gives 3. The leading 5 in the array parameter is its
      // length.
      SCOPED_TRACE("Einsum");
      const std::vector<float> a = Small(12, 9);
      ParamWriter p;
      p.AddLayer("Input", "in0", {}, {"x0"}, "0=4 1=3");
      // "ij->i" as character codes.
      p.AddLayer("Einsum", "sum", {"x0"}, {"out"}, "-23300=5,105,106,45,62,105");
      WeightWriter ww;
      std::vector<float> got;
      Tensor shape;
      ASSERT_EQ(LoadAndRun(p, ww, o, {Floats(2, 4, 3, 1, 1, a)}, &got, &shape), 0);
      ASSERT_EQ(got.size(), 3u);
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(got[i], a[i * 4] + a[i * 4 + 1] + a[i * 4 + 2] + a[i * 4 + 3]) << i;
    }
  }
}

}  // namespace
}  // namespace qvex
