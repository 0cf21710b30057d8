/*
 * Runs small networks, written as parameter text by each test, through loading and extraction. Two
 * custom layers report through globals: one counts its runs and the other records the layout its
 * input arrived in, so a test sees what ran and in which form as well as the values that came out.
 * Options a test changes are set before the network is loaded, and the run counter is reset just
 * before the extraction being counted. The counter and layout globals are shared by the tests in
 * this program, whereas the net is new for each one.
 */
#include "qvex/extractor.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "qvex/cpu_testing.h"
#include "qvex/data_reader.h"
#include "qvex/half.h"
#include "qvex/layer_registry.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"
#include "platform/sys/sysctl_testing.h"

namespace qvex {
namespace {

using testing::ParamWriter;

// Counts its runs; in place, adds 1 to every float.
int g_runs = 0;
class AddOne : public Layer {
 public:
  // Packing and 16-bit storage stay off, as Layer's constructor left them, so this layer has to be
  // handed plain floats whatever the net's options say.
  AddOne() {
    one_blob_only = true;
    support_inplace = true;
  }
  // Only the in-place form is overridden. An out-of-place run goes through Layer::forward, which
  // clones the input and then lands here, so a run counts once either way.
  int forward_inplace(Tensor& t, const Option&) const override {
    g_runs++;
    // Walks channel by channel because channels may be padded apart. A packed element holds
    // elempack floats, hence the last factor.
    for (int q = 0; q < t.c; q++)
      for (int i = 0; i < t.w * t.h * t.d * t.elempack; i++)
        t.channel_ptr<float>(q)[i] += 1.f;
    return 0;
  }
};
Layer* CreateAddOne(void*) {
  return new AddOne;
}

// Records the layout its input arrived in.
int g_seen_elempack = 0;
int g_seen_elembits = 0;
// Declares packing and half-precision storage so that the extractor may use both; the globals then
// show what it chose.
class Probe : public Layer {
 public:
  Probe() {
    one_blob_only = true;
    support_packing = true;
    support_fp16_storage = true;
  }
  int forward(const Tensor& in, Tensor& out, const Option&) const override {
    g_seen_elempack = in.elempack;
    g_seen_elembits = in.elembits();
    // The output keeps the input's layout, so an extraction with type 1 shows the caller what the
    // layer was given.
    out = in;
    return 0;
  }
};
Layer* CreateProbe(void*) {
  return new Probe;
}

class ExtractorTest : public ::testing::Test {
 protected:
  void Load(const std::string& text) {
    // Registration has to come before load_param, which meets these type names in the text.
    net_.register_custom_layer("AddOne", CreateAddOne, nullptr, nullptr);
    net_.register_custom_layer("Probe", CreateProbe, nullptr, nullptr);
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
    DataReaderFromMemory dr(cursor, text.size());
    ASSERT_EQ(net_.load_param(dr), 0);
    // The networks loaded through this helper have no weights to read, so a zero-length reader is
    // enough. The int8 test needs weights and therefore does its own loading.
    const unsigned char* empty = nullptr;
    DataReaderFromMemory wr(empty, 0);
    ASSERT_EQ(net_.load_model(wr), 0);
  }

  static Tensor Ones(int w, int h, int c) {
    Tensor t;
    t.create_3d(w, h, c, 4u, nullptr);
    for (int q = 0; q < c; q++)
      for (int i = 0; i < w * h; i++)
        t.channel_ptr<float>(q)[i] = 1.f;
    return t;
  }

  Net net_;
};

// Three layers take 1 to 4 in place, yet the caller's tensor, which the extractor shares, must
// still hold 1. Index 5 is the last of the 3 * 2 values in a channel.
TEST_F(ExtractorTest, LightModeChainReleasesIntermediatesAndSparesTheInput) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("AddOne", "a", {"data"}, {"x"});
  p.AddLayer("AddOne", "b", {"x"}, {"y"});
  p.AddLayer("AddOne", "c", {"y"}, {"out"});
  net_.opt.use_packing_layout = false;
  Load(p.Text());
  Tensor in = Ones(3, 2, 2);
  Extractor ex = net_.create_extractor();
  ASSERT_EQ(ex.input("data", in), 0);
  g_runs = 0;
  Tensor out;
  ASSERT_EQ(ex.extract("out", out, 0), 0);
  EXPECT_EQ(g_runs, 3);
  EXPECT_EQ(out.channel_ptr<float>(1)[5], 4.f);
  EXPECT_EQ(in.channel_ptr<float>(1)[5], 1.f);
  // Intermediates are gone: asking for one recomputes nothing it cannot.
  Tensor x;
  EXPECT_EQ(ex.extract("x", x, 0), -1);
  // The output stays: a second extraction runs nothing.
  ASSERT_EQ(ex.extract("out", out, 0), 0);
  // Still 3: the finished output was kept and handed out again.
  EXPECT_EQ(g_runs, 3);
}

// With light mode off, x must survive its consumer. If the second layer overwrote it in place, x
// would read 3 instead of 2; if x were recomputed, the run count would pass 2.
TEST_F(ExtractorTest, WithoutLightModeEveryLayerRunsOnceOutOfPlace) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("AddOne", "a", {"data"}, {"x"});
  p.AddLayer("AddOne", "b", {"x"}, {"out"});
  net_.opt.light_mode = false;
  net_.opt.use_packing_layout = false;
  Load(p.Text());
  Tensor in = Ones(2, 2, 1);
  Extractor ex = net_.create_extractor();
  ex.input("data", in);
  g_runs = 0;
  Tensor out, x;
  ASSERT_EQ(ex.extract("out", out, 0), 0);
  ASSERT_EQ(ex.extract("x", x, 0), 0);
  EXPECT_EQ(g_runs, 2);
  EXPECT_EQ(x.ptr<float>()[0], 2.f);
  EXPECT_EQ(out.ptr<float>()[0], 3.f);
  // The input blob itself comes back untouched.
  Tensor data;
  ASSERT_EQ(ex.extract("data", data, 0), 0);
  // Comparing pointers rather than values shows that the input was shared and not copied.
  EXPECT_EQ(data.data, in.data);
}

TEST_F(ExtractorTest, InputsArePackedOnlyWhenTheChannelsDivide) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Probe", "probe", {"data"}, {"out"});
  // Keeps the data in 32-bit floats, where the pack size expected below is 4. Eight channels make
  // two packs of four; six do not divide by 4 and stay at elempack 1.
  net_.opt.use_fp16_storage = false;
  Load(p.Text());
  for (int c : {6, 8}) {
    SCOPED_TRACE(c);
    Extractor ex = net_.create_extractor();
    ex.input("data", Ones(2, 2, c));
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    EXPECT_EQ(g_seen_elempack, c == 8 ? 4 : 1);
    // Type 0 always comes back unpacked float.
    EXPECT_EQ(out.elempack, 1);
    EXPECT_EQ(out.c, c);
    EXPECT_EQ(out.channel_ptr<float>(c - 1)[3], 1.f);
  }
}

TEST_F(ExtractorTest, HalfPrecisionStorageComesBackAsFloatForTypeZero) {
  // A processor with half-precision arithmetic packs 16-bit data by 8.
  auto fp16 = std::make_unique<ScopedSysctlOverride>("hw.optional.arm.FEAT_FP16", 1);
  // Detection has to run after the override is in place and before the net is loaded, so that
  // loading and extraction see the processor with half-precision arithmetic.
  redetect_cpu_for_testing();
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Probe", "probe", {"data"}, {"out"});
  Load(p.Text());
  Tensor in = Ones(2, 1, 16);
  // A value that half precision holds exactly, so the round trip can be compared with EXPECT_EQ.
  // Channel 13 = 8 + 5 sits in lane 5 of the second pack, so wrong unpacking would put it
  // elsewhere.
  in.channel_ptr<float>(13)[1] = 2.5f;
  {
    Extractor ex = net_.create_extractor();
    ex.input("data", in);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 1), 0);
    EXPECT_EQ(g_seen_elembits, 16);
    EXPECT_EQ(g_seen_elempack, 8);
    EXPECT_EQ(out.elempack, 8);
    EXPECT_EQ(out.elembits(), 16);
  }
  {
    Extractor ex = net_.create_extractor();
    ex.input("data", in);
    Tensor out;
    ASSERT_EQ(ex.extract("out", out, 0), 0);
    EXPECT_EQ(out.elempack, 1);
    EXPECT_EQ(out.elemsize, 4u);
    EXPECT_EQ(out.c, 16);
    EXPECT_EQ(out.channel_ptr<float>(13)[1], 2.5f);
  }
  // The override ends first and detection runs second; the other way round, later tests would
  // still see the pretended processor feature.
  fp16.reset();
  redetect_cpu_for_testing();
}

TEST_F(ExtractorTest, Int8ResultComesBackAsFloatForTypeZero) {
  ParamWriter p;
  // This layer takes its tensor from the weights and has no input blob, so nothing is set before
  // extracting. Its width of 8 matches the eight int8 values written below.
  p.AddLayer("MemoryData", "m", {}, {"q"}, "0=8 21=0");
  net_.opt.use_packing_layout = false;
  const std::string text = p.Text();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(cursor, text.size());
  ASSERT_EQ(net_.load_param(dr), 0);
  testing::WeightWriter w;
  w.AddInt8({-128, -1, 0, 1, 2, 3, 4, 127});
  const unsigned char* wc = reinterpret_cast<const unsigned char*>(w.Bytes().data());
  DataReaderFromMemory wr(wc, w.Bytes().size());
  ASSERT_EQ(net_.load_model(wr), 0);
  Extractor ex = net_.create_extractor();
  Tensor raw, floats;
  ASSERT_EQ(ex.extract("q", raw, 1), 0);
  EXPECT_EQ(raw.elemsize, 1u);
  Extractor ex2 = net_.create_extractor();
  // The conversion to float keeps the numeric value and applies no scale: -128 becomes -128.f and
  // 127 becomes 127.f.
  ASSERT_EQ(ex2.extract("q", floats, 0), 0);
  ASSERT_EQ(floats.elemsize, 4u);
  EXPECT_EQ(floats.ptr<float>()[0], -128.f);
  EXPECT_EQ(floats.ptr<float>()[7], 127.f);
}

TEST_F(ExtractorTest, TooSmallBlobCountStillCoversTheNet) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("AddOne", "a", {"data"}, {"out"});
  net_.opt.use_packing_layout = false;
  Load(p.Text());
  // Asks for one blob although the net has two, data and out. The extractor must still reach the
  // second.
  Extractor ex(&net_, 1);
  ASSERT_EQ(ex.input("data", Ones(1, 1, 1)), 0);
  Tensor out;
  ASSERT_EQ(ex.extract("out", out, 0), 0);
  EXPECT_EQ(out.ptr<float>()[0], 2.f);
}

TEST_F(ExtractorTest, ResultsOutliveTheNetsPools) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Padding", "pad", {"data"}, {"out"}, "0=1");
  net_.opt.use_packing_layout = false;
  Load(p.Text());
  Tensor out;
  {
    // The inner scope ends the extractor before the net is cleared, since the net has to outlive
    // it; only the result crosses over.
    Extractor ex = net_.create_extractor();
    ex.input("data", Ones(2, 2, 1));
    ASSERT_EQ(ex.extract("out", out, 0), 0);
  }
  // A null allocator means the aligned heap, so the memory does not depend on the net's pools.
  EXPECT_EQ(out.allocator, nullptr);
  net_.clear();  // destroys the pools; |out| must not live in them
  EXPECT_EQ(out.h, 3);
  EXPECT_EQ(out.ptr<float>()[5], 1.f);
}

}  // namespace
}  // namespace qvex
