// A written network that moves and pools token embeddings: Input -> Embed ->
// Reshape -> Concat -> Slice -> Permute -> Pooling, run through the
// Extractor with packing on, against the chain worked out by index.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

TEST(ShapeNetTest, EmbeddingsMoveAndPoolThroughTheExtractor) {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"tokens"});
  p.AddLayer("Embed", "embed", {"tokens"}, {"rows"}, "0=4 1=10 2=0 3=40");
  p.AddLayer("Reshape", "reshape", {"rows"}, {"map"}, "0=4 1=2 2=4");
  p.AddLayer("Split", "split", {"map"}, {"map_a", "map_b"});
  p.AddLayer("Concat", "concat", {"map_a", "map_b"}, {"joined"}, "0=0");
  p.AddLayer("Slice", "slice", {"joined"}, {"half", "rest"}, "-23300=2,4,-233 1=0");
  p.AddLayer("Permute", "permute", {"half"}, {"moved"}, "0=3");
  p.AddLayer("Pooling", "pool", {"moved"}, {"out"}, "0=0 1=2 2=1 5=1");
  std::vector<float> table(40);
  for (int i = 0; i < 40; i++)
    table[i] = static_cast<float>((i * 11) % 23) - 11.f;
  testing::WeightWriter weights;
  weights.AddFloat32(table);
  const int tokens[8] = {3, -5, 9, 12, 0, 7, 7, 1};

  for (bool packing : {true, false}) {
    SCOPED_TRACE(packing);
    Net net;
    net.opt.use_packing_layout = packing;
    const std::string text = p.Text();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(cursor, text.size());
    ASSERT_EQ(net.load_param(dr), 0);
    const unsigned char* wcursor =
        reinterpret_cast<const unsigned char*>(weights.Bytes().data());
    DataReaderFromMemory wr(wcursor, weights.Bytes().size());
    ASSERT_EQ(net.load_model(wr), 0);

    Tensor in;
    in.create_1d(8, 4u, nullptr);
    memcpy(in.data, tokens, sizeof(tokens));
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("tokens", in), 0);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);

    // rows (w 4, h 8) -> map (w 4, h 2, c 4): flat f = token * 4 + j.
    auto map = [&](int q, int y, int x) {
      const int f = q * 8 + y * 4 + x;
      const int t = std::min(std::max(tokens[f / 4], 0), 9);
      return table[t * 4 + f % 4];
    };
    // half = joined channels 0..3 = map; moved (c 2, h 4, w 4):
    // moved(i, j, k) = half(channel k, row i, column j).
    auto moved = [&](int i, int j, int k) { return map(k, i, j); };
    ASSERT_EQ(out.dims, 3);
    ASSERT_EQ(out.w, 3);
    ASSERT_EQ(out.h, 3);
    ASSERT_EQ(out.c, 2);
    for (int i = 0; i < 2; i++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) {
          const float expect = std::max(std::max(moved(i, y, x), moved(i, y, x + 1)),
                                        std::max(moved(i, y + 1, x), moved(i, y + 1, x + 1)));
          EXPECT_EQ(out.channel_ptr<float>(i)[y * 3 + x], expect) << i << " " << y << " " << x;
        }
  }
}

}  // namespace
}  // namespace qvex
