/*
 * Tests how a Net is loaded from parameter text and a weight image, and what it reports when
 * either is wrong. The cases write small graphs as text, pass them through LoadParam and then
 * LoadModel, and inspect the resulting layers and blobs or run an Extractor on them. Captured log
 * lines are checked beside the return codes, because some problems are logged while the load still
 * succeeds. The custom-layer case shares a destruction counter with its callbacks.
 */
#include "qvex/net.h"

#include <string>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/layer/padding.h"
#include "qvex/model_cipher.h"
#include "qvex/testing/log_capture.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

using testing::LogCapture;
using testing::ParamWriter;
using testing::WeightWriter;

// The reader gets the length of the text, so a test can cut the text off at any word. The string
// has to live until the call returns.
int LoadParam(Net& net, const std::string& text) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(cursor, text.size());
  return net.load_param(dr);
}

// An empty string is a valid image for a net whose layers read no weights.
int LoadModel(Net& net, const std::string& bytes) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  DataReaderFromMemory dr(cursor, bytes.size());
  return net.load_model(dr);
}

TEST(NetTest, MalformedParameterTextFailsWithItsMessage) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"word first", "hello 1 1", "parse magic failed"},
      {"old magic", "7767516 1 1", "param is too old, please regenerate"},
      {"no layer count", "7767517", "parse layer_count failed"},
      {"no blob count", "7767517 1", "parse blob_count failed"},
      {"zero blobs", "7767517 1 0", "invalid layer_count or blob_count"},
      {"no type", "7767517 1 1", "parse layer_type failed"},
      {"no name", "7767517 1 1 Input", "parse layer_name failed"},
      {"bad bottom count", "7767517 1 1 Input in x", "parse bottom_count failed"},
      {"negative bottom count", "7767517 1 1 Input in -1 1 a", "parse bottom_count failed"},
      {"no top count", "7767517 1 1 Input in 0", "parse top_count failed"},
      {"unknown type", "7767517 1 1 Nope in 0 1 a", "layer Nope not exists or registered"},
      {"missing top", "7767517 1 1 Input in 0 1", "parse blob_name failed"},
      {"more blobs than announced", "7767517 1 1 Input in 0 2 a b", "parse blob_name failed"},
      {"bottoms beyond blob count", "7767517 1 1 Split s 2 0 a b", "parse bottom_name failed"},
      {"negative block length", "7767517 1 1 Input in 0 1 a = -4", "ParamDict load_param 0 in failed"},
      {"block past the end", "7767517 1 1 Input in 0 1 a = 400 0011", "ParamDict load_param 0 in failed"},
  };
  // Net and LogCapture are new for each entry, so a message from an earlier entry cannot satisfy a
  // later check.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    Net net;
    EXPECT_EQ(LoadParam(net, tc.text), -1);
    EXPECT_TRUE(log.Contains(tc.message)) << log.Lines().size();
  }
}

TEST(NetTest, AliasesScrambledBlocksAndIndexes) {
  ParamWriter p;
  p.AddLayer("Nuvela_operator_type_16", "in", {}, {"data"}, "0=4");
  p.AddLayer("Split", "split", {"data"}, {"s0", "s1"});
  p.AddLayer("Padding", "pad", {"s0"}, {"p"}, "0=1 1=2 2=3 3=4 5=2.5");
  p.AddLayer("Noop", "noop", {"s1"}, {"n"});
  Net net;
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  ASSERT_EQ(net.layers().size(), 4u);
  EXPECT_EQ(net.layers()[0]->type, "Input");
  EXPECT_EQ(net.layers()[0]->typeindex, 16);
  // The counter ran on from the first block into the third.
  const Padding* pad = dynamic_cast<const Padding*>(net.layers()[2]);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->pad_top, 1);
  EXPECT_EQ(pad->pad_bottom, 2);
  EXPECT_EQ(pad->pad_left, 3);
  EXPECT_EQ(pad->pad_right, 4);
  EXPECT_EQ(pad->fill_value, 2.5f);
  // Blobs are numbered in the order they appear: data 0, s0 1, s1 2, p 3, n 4. Nothing consumes p
  // and n, so these two are the outputs.
  EXPECT_EQ(net.input_indexes(), std::vector<int>({0}));
  EXPECT_EQ(net.output_indexes(), std::vector<int>({3, 4}));
}

TEST(NetTest, UnproducedBottomBecomesABlobWithoutProducer) {
  LogCapture log;
  ParamWriter p;
  p.AddLayer("Noop", "noop", {"ghost"}, {"out"});
  // One layer but two blobs: "ghost" takes index 0 although no layer produces it, and "out" takes
  // index 1. With a smaller count, parsing would run out of blobs.
  p.SetCounts(1, 2);
  Net net;
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  EXPECT_TRUE(log.Contains("find_blob_index_by_name ghost failed"));
  EXPECT_EQ(net.blobs()[0].producer, -1);
  ASSERT_EQ(LoadModel(net, ""), 0);
  // Extraction has no producer to run for the missing input.
  Extractor ex = net.create_extractor();
  Tensor out;
  EXPECT_EQ(ex.extract("out", out, 0), -1);
}

TEST(NetTest, ShapeHintsApplyToAtMostTheLayersOutputs) {
  ParamWriter p;
  // Three records for one output: only the first applies.
  p.AddLayer("Input", "in", {}, {"data"},
             "-23330=12,3,5,6,7,2,8,9,1,1,1,1,1");
  Net net;
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  // The 12 values form records of four: dims, w, h, c. The first, 3,5,6,7, describes the only
  // output; 2,8,9,1 and 1,1,1,1 have no output to go to. A hint sets extents and allocates
  // nothing.
  const Tensor& shape = net.blobs()[0].shape;
  EXPECT_EQ(shape.dims, 3);
  EXPECT_EQ(shape.w, 5);
  EXPECT_EQ(shape.h, 6);
  EXPECT_EQ(shape.c, 7);
  EXPECT_EQ(shape.data, nullptr);
}

TEST(NetTest, LayerWithBadParametersLeavesAnEmptySlotThatLoadModelReports) {
  LogCapture log;
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Noop", "bad", {"data"}, {"out"}, "40=1");
  Net net;
  // Unlike the bad blocks in the malformed-text table, this failure is logged while load_param
  // still returns 0. It becomes an error code only in load_model.
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  EXPECT_TRUE(log.Contains("ParamDict load_param 1 bad failed"));
  EXPECT_EQ(LoadModel(net, ""), -1);
  EXPECT_TRUE(log.Contains("load_model error at layer 1"));
}

TEST(NetTest, ShortWeightImageFailsInsteadOfReadingPastIt) {
  LogCapture log;
  ParamWriter p;
  p.AddLayer("MemoryData", "m", {}, {"out"}, "0=8");
  Net net;
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  WeightWriter weights;
  // Three floats are 12 bytes, the number in the expected message, where eight floats need 32.
  weights.AddRaw({1, 2, 3});  // 8 floats announced
  EXPECT_EQ(LoadModel(net, weights.Bytes()), -1);
  EXPECT_TRUE(log.Contains("ModelBin read weight_data failed 12"));
  EXPECT_TRUE(log.Contains("layer load_model 0 m failed"));
}

Layer* g_created = nullptr;
// Counts calls of DestroyTwice; set to 0 right before net.clear() so that only that call is
// measured.
int g_destroyed = 0;
// Doubles its tensor in place. The two flags announce a layer with one input and one output that
// can run through forward_inplace, the only forward method it defines.
class Twice : public Layer {
 public:
  Twice() {
    one_blob_only = true;
    support_inplace = true;
  }
  int forward_inplace(Tensor& t, const Option&) const override {
    for (size_t i = 0; i < t.total() * t.elempack; i++)
      t.ptr<float>()[i] *= 2;
    return 0;
  }
};
Layer* CreateTwice(void* userdata) {
  g_created = new Twice;
  g_created->userdata = userdata;
  return g_created;
}
// Has to delete the layer itself, which CreateTwice made with new.
void DestroyTwice(Layer* layer, void*) {
  g_destroyed++;
  delete layer;
}

TEST(NetTest, CustomAndOverwrittenLayers) {
  LogCapture log;
  Net net;
  static const char kTwice[] = "Twice";
  static const char kReLU[] = "ReLU";
  // Registered first so that Twice gets the second custom index, the 257 checked below.
  ASSERT_EQ(net.register_custom_layer("Other", CreateTwice, nullptr, nullptr), 0);
  ASSERT_EQ(net.register_custom_layer(kTwice, CreateTwice, DestroyTwice, nullptr), 0);
  // The second registration replaces the first, hence two "built-in" messages and one "existing"
  // message. Only the second passes DestroyTwice, so the final count of 2, one for each layer made
  // by CreateTwice, also shows that the replacement took effect.
  net.register_custom_layer(kReLU, CreateTwice, nullptr, nullptr);
  net.register_custom_layer(kReLU, CreateTwice, DestroyTwice, nullptr);
  EXPECT_EQ(log.Count("overwrite built-in layer type ReLU"), 2);
  EXPECT_EQ(log.Count("overwrite existing overwritten built-in layer index 26"), 1);

  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Twice", "t", {"data"}, {"a"});
  p.AddLayer("ReLU", "r", {"a"}, {"b"});
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  EXPECT_EQ(net.layers()[1]->typeindex, 257);
  EXPECT_EQ(net.layers()[2]->typeindex, 26);
  ASSERT_EQ(LoadModel(net, ""), 0);

  Tensor in;
  in.create_1d(3, 4u, nullptr);
  in.ptr<float>()[0] = 1;
  in.ptr<float>()[1] = 2;
  in.ptr<float>()[2] = 3;
  Tensor out;
  {
    Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", in), 0);
    ASSERT_EQ(ex.extract("b", out, 0), 0);
  }
  // Doubled by both layers: 3 * 2 * 2 = 12.
  EXPECT_EQ(out.ptr<float>()[2], 12.f);
  // The caller's input was shared, so the first in-place layer copied it.
  EXPECT_EQ(in.ptr<float>()[2], 3.f);
  g_destroyed = 0;
  net.clear();
  EXPECT_EQ(g_destroyed, 2);
}

TEST(NetTest, NamesThatNoBlobHasGiveHints) {
  ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Noop", "n", {"data"}, {"out"});
  Net net;
  ASSERT_EQ(LoadParam(net, p.Text()), 0);
  ASSERT_EQ(LoadModel(net, ""), 0);
  LogCapture log;
  Extractor ex = net.create_extractor();
  Tensor t;
  EXPECT_EQ(ex.input("nope", t), -1);
  EXPECT_TRUE(log.Contains("find_blob_index_by_name nope failed"));
  EXPECT_TRUE(log.Contains("    ex.input(\"data\", in0);"));
  EXPECT_EQ(ex.extract("nope", t, 0), -1);
  EXPECT_TRUE(log.Contains("    ex.extract(\"out\", out0);"));
  // The net has blobs 0 and 1, so 9 lies past the end and -1 before the start; both are refused.
  EXPECT_EQ(ex.extract_by_index(9, t, 0), -1);
  EXPECT_EQ(ex.input_by_index(-1, t), -1);
}

}  // namespace
}  // namespace qvex
