/*
 * Builds small models in memory, damages or varies them, and checks what the engine returns, logs
 * and computes. Most tests start from SmallModel or RoutingModel, serialise the spec, load it with
 * LoadBytes and run a frame with Infer. Both helpers capture stderr themselves, and gtest allows
 * one stderr capture at a time, so they must not be called while a test holds its own. Expected
 * log lines are matched as substrings, so a change to a message in the runtime has to be made here
 * too.
 */
#include "kivora/kivora_inference_engine.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivora/kivora_log.h"
#include "kivora/kivora_types.h"
#include "kivora/test/model_writer.h"
#include "platform/sys/sysctl_testing.h"

namespace kivora {
namespace {

using test::KivoraLayerSpec;
using test::KivoraModelSpec;

// Byte offsets of the fixed header fields of a model with no reserve block
// and one output index.
constexpr size_t kReserveDataOffset = 6 + 32 + 16 + 4 + 4;
// The header before this point is the magic, the name, the version text and two int32 fields: 6 +
// 32 + 16 + 4 + 4 = 62. With no reserve block the tensor type starts right there.
constexpr size_t kTensorTypeOffset = kReserveDataOffset;
// Byte 66.
constexpr size_t kOutputCountOffset = kTensorTypeOffset + 4;
// The count and its single index take 8 bytes, which puts the layer count at 74. A model with
// another number of outputs moves everything from here on.
constexpr size_t kLayerCountOffset = kOutputCountOffset + 8;
// Byte 78.
constexpr size_t kFirstLayerOffset = kLayerCountOffset + 4;
// The layer index and type come first, 4 bytes each, so the input count is at 86.
constexpr size_t kFirstInputCountOffset = kFirstLayerOffset + 8;
// Index, type, one input, no activation, no reserve: then the data length.
constexpr size_t kFirstDataLengthOffset = kFirstLayerOffset + 24;

// One dense layer, 2 -> 1: y = 0.5 x0 - x1 + 0.25.
KivoraModelSpec SmallModel() {
  KivoraModelSpec spec;
  spec.outputs = {0};
  // With no activation the result is the plain weighted sum. The data block is 28 bytes long and
  // its two weights end at byte 20, two numbers that the truncation cases below rely on.
  spec.layers.push_back(
      test::DenseLayerSpec({-1}, 2, 1, {0.5f, -1.0f}, {0.25f}));
  return spec;
}

// The outcome of a load together with all it wrote to stderr, so a test can check the reason as
// well as the result.
struct Load {
  bool ok;
  std::string log;
};

// The reader covers exactly the given bytes, so a truncated vector behaves like a truncated file.
Load LoadBytes(KivoraInferenceEngine* engine, const std::vector<uint8_t>& bytes) {
  BinaryReader reader(bytes.data(), bytes.size());
  testing::internal::CaptureStderr();
  const bool ok = engine->LoadModelInternal(&reader);
  return {ok, testing::internal::GetCapturedStderr()};
}

// Standard output is the host program's: the runtime's lines, a failed load
// among them, go to standard error only.
TEST(KivoraLogTest, LinesNeverReachStandardOutput) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  KIVORA_LOG("layer_count: %d", 3);
  KivoraInferenceEngine engine;
  // Sixteen bytes are enough to fill the magic, so the load fails on the comparison and not on a
  // short read.
  const std::vector<uint8_t> garbage(16, 0xff);
  BinaryReader reader(garbage.data(), garbage.size());
  EXPECT_FALSE(engine.LoadModelInternal(&reader));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_NE(std::string::npos,
            err.find("[kivora_inference_engine_unittest.cc:"))
      << err;
  EXPECT_NE(std::string::npos, err.find("] layer_count: 3\n")) << err;
  // The failed load said why, on a line of its own.
  EXPECT_LE(2, std::count(err.begin(), err.end(), '\n')) << err;
}

// Overwrites four bytes in place and keeps the size, so the caller must pass an offset with four
// bytes after it. memcpy is used because offsets such as 62 are not aligned for an int32.
void Patch(std::vector<uint8_t>* bytes, size_t offset, int32_t value) {
  memcpy(bytes->data() + offset, &value, 4);  // the tests run little-endian
}

// The shape is taken from the size before the values are moved out; the two must agree, because
// the engine copies both into the layer's buffer.
KivoraTensor Vector(std::vector<float> values) {
  KivoraTensor t(1, 1, static_cast<int32_t>(values.size()));
  t.data = std::move(values);
  return t;
}

struct InferenceRun {
  bool ok;
  std::vector<KivoraTensor> outputs;
  std::string log;
};

// Runs one frame with a fresh output list, so an empty list after a failure shows that nothing was
// appended.
InferenceRun Infer(KivoraInferenceEngine* engine, std::vector<float> input) {
  InferenceRun run;
  testing::internal::CaptureStderr();
  run.ok = engine->Inference(Vector(std::move(input)), &run.outputs);
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

TEST(KivoraLoaderTest, LoadsAndRunsAModel) {
  KivoraInferenceEngine engine;
  const Load load = LoadBytes(&engine, test::WriteKivoraModel(SmallModel()));
  ASSERT_TRUE(load.ok) << load.log;
  EXPECT_TRUE(engine.loaded());
  EXPECT_NE(std::string::npos, load.log.find("layer_count: 1"));
  EXPECT_NE(std::string::npos,
            load.log.find("layer_index[0] layer_type[linear] "
                          "input_layer_index_count[1] activation_count[0] "
                          "layer_data_length[28]"));
  const InferenceRun run = Infer(&engine, {2.0f, 3.0f});
  ASSERT_TRUE(run.ok) << run.log;
  ASSERT_EQ(1u, run.outputs.size());
  ASSERT_EQ(1u, run.outputs[0].size());
  // For (2, 3) this is 1 - 3 + 0.25 = -1.75.
  EXPECT_FLOAT_EQ(0.5f * 2 - 3 + 0.25f, run.outputs[0].data[0]);
}

// Each malformed model is refused with its own line, leaves the engine
// unloaded, and reads nothing outside its bytes.
TEST(KivoraLoaderTest, RefusesMalformedModels) {
  using Mutation = std::function<std::vector<uint8_t>()>;
  // Changes the spec before it is written, for faults that the writer can express. The change is
  // captured by value because the mutation runs later, after this lambda has returned.
  auto with_spec = [](std::function<void(KivoraModelSpec*)> change) {
    return Mutation([change] {
      KivoraModelSpec spec = SmallModel();
      change(&spec);
      return test::WriteKivoraModel(spec);
    });
  };
  // Changes the finished bytes instead, so a count can disagree with the records that follow it.
  auto patched = [](size_t offset, int32_t value) {
    return Mutation([offset, value] {
      std::vector<uint8_t> bytes = test::WriteKivoraModel(SmallModel());
      Patch(&bytes, offset, value);
      return bytes;
    });
  };
  // Cuts a valid model short. The fields before the cut are all good, so the loader gets as far as
  // the one that the case is about.
  auto truncated = [](size_t size) {
    return Mutation([size] {
      std::vector<uint8_t> bytes = test::WriteKivoraModel(SmallModel());
      bytes.resize(size);
      return bytes;
    });
  };
  // The sizes written and the lengths of the two vectors are set separately, which lets them
  // contradict each other.
  auto dense = [](int32_t in, int32_t out, size_t weights, size_t bias) {
    return [=](KivoraModelSpec* spec) {
      spec->layers[0].data = test::DenseData(
          in, out, std::vector<float>(weights, 0.1f), std::vector<float>(bias, 0.2f));
    };
  };

  // Several lines are listed where one fault is reported at more than one level, such as the
  // layer's own message and then the engine's. Their order in the log is not checked.
  struct Case {
    const char* name;
    Mutation bytes;
    std::vector<std::string> lines;
  };
  // The cases roughly follow the order in which the loader reads. Cutting at kOutputCountOffset +
  // 6 leaves 2 bytes after the count, and one index needs 4, so the count itself is refused and
  // the read of the index is never reached.
  const Case kCases[] = {
      {"empty", [] { return std::vector<uint8_t>(); },
       {"read kivora name failed"}},
      {"short magic", truncated(3), {"ReadBytes failed, read: 3 expect: 6"}},
      {"bad magic", with_spec([](KivoraModelSpec* s) { s->magic = "kivorb"; }),
       {"kivora name is invalid, name: kivorb"}},
      {"missing name", truncated(20), {"read model name failed"}},
      {"missing version", truncated(6 + 32 + 5), {"read model version failed"}},
      {"missing format version", truncated(6 + 32 + 16 + 2),
       {"read model format version failed"}},
      {"format version 2",
       with_spec([](KivoraModelSpec* s) { s->format_version = 2; }),
       {"model format version is invalid, version[2] > kModelFormatVersion[1]"}},
      {"reserve too long",
       with_spec([](KivoraModelSpec* s) { s->reserve_length = 102401; }),
       {"reserve data length is invalid, length[102401] > "
        "kMaxReserveDataLength[102400]"}},
      {"reserve past the end",
       [] {
         KivoraModelSpec spec = SmallModel();
         spec.reserve_length = 100;
         std::vector<uint8_t> bytes = test::WriteKivoraModel(spec);
         // The cut leaves 50 of the 100 reserve bytes, so the length passes its limit and the skip
         // then runs dry.
         bytes.resize(kReserveDataOffset + 50);
         return bytes;
       },
       {"read reserve data failed, reserve_data_length[100]"}},
      {"tensor type 0", patched(kTensorTypeOffset, 0),
       {"Unsupported tensor type: 0", "tensor_type[0] is invalid"}},
      {"tensor type 6", patched(kTensorTypeOffset, 6),
       {"tensor_type[6] is invalid"}},
      {"negative output count", patched(kOutputCountOffset, -1),
       {"output layer count is invalid: -1"}},
      {"output count past the end", patched(kOutputCountOffset, 1000000),
       {"output layer count is invalid: 1000000"}},
      {"missing output index", truncated(kOutputCountOffset + 6),
       {"output layer count is invalid: 1"}},
      {"missing layer count", truncated(kLayerCountOffset + 2),
       {"read layer count failed"}},
      {"negative layer count", patched(kLayerCountOffset, -1),
       {"layer count is invalid: -1"}},
      {"more layers than records", patched(kLayerCountOffset, 2),
       {"read layer index failed"}},
      {"missing layer type", truncated(kFirstLayerOffset + 5),
       {"read layer type failed"}},
      {"conv2d layer", with_spec([](KivoraModelSpec* s) { s->layers[0].type = 2; }),
       {"LoadModel failed, unsupported layer type: conv2d"}},
      {"max_pool2d layer",
       with_spec([](KivoraModelSpec* s) { s->layers[0].type = 4; }),
       {"LoadModel failed, unsupported layer type: max_pool2d"}},
      {"unknown layer type",
       with_spec([](KivoraModelSpec* s) { s->layers[0].type = 9; }),
       {"Unsupported layer type: 9",
        "LoadModel failed, unsupported layer type: unknown"}},
      {"negative input count", patched(kFirstInputCountOffset, -1),
       {"input count is invalid: -1", "BaseLayer read layer header failed",
        "read layer[linear] failed"}},
      {"input count past the end", patched(kFirstInputCountOffset, 1 << 30),
       {"input count is invalid: 1073741824"}},
      {"layer reserve too long",
       with_spec([](KivoraModelSpec* s) { s->layers[0].reserve_length = 102401; }),
       {"reserve data length is invalid, length[102401] > "
        "kMaxReserveDataLength[102400]",
        "BaseLayer read layer header failed"}},
      {"dense data of 8 bytes",
       with_spec([](KivoraModelSpec* s) { s->layers[0].data.resize(8); }),
       {"layer[linear] data ends early, layer_data_length[8]",
        "BaseLayer read layer data failed", "read layer[linear] failed"}},
      {"dense data ends after the weights",
       with_spec([](KivoraModelSpec* s) { s->layers[0].data.resize(20); }),
       {"layer[linear] data ends early, layer_data_length[20]"}},
      {"dense weight count mismatch", with_spec(dense(2, 1, 3, 1)),
       {"layer[linear] weight byte count[12] does not match its sizes"}},
      {"dense bias count mismatch", with_spec(dense(2, 1, 2, 2)),
       {"layer[linear] weight byte count[8] does not match its sizes"}},
      {"dense negative size", with_spec(dense(-2, 1, 2, 1)),
       {"linear sizes are invalid, input[-2] output[1]"}},
      {"data length beyond the block",
       with_spec([](KivoraModelSpec* s) { s->layers[0].data_length = 32; }),
       {"check layer data size failed, expect_size[32] total_read_size[28]"}},
      {"data length inside the weights",
       with_spec([](KivoraModelSpec* s) { s->layers[0].data_length = 14; }),
       {"check layer data size failed, expect_size[14] total_read_size[20]"}},
      {"negative data length", patched(kFirstDataLengthOffset, -5),
       {"layer data length is invalid: -5"}},
      {"weights past the end of the file", truncated(kFirstLayerOffset + 50),
       {"read layer[linear] failed"}},
      {"gru hidden size 257",
       with_spec([](KivoraModelSpec* s) {
         s->layers[0].type = kLayerTypeGru;
         // The weight lists are empty, so the expected message depends on the hidden size being
         // checked before any weights are needed.
         s->layers[0].data = test::GruData(1, 257, false, {}, {}, {});
       }),
       {"gru hidden size is too large, hidden[257] > kMaxHiddenSize[256]",
        "read layer[gru] failed"}},
      {"conv1d window 1537",
       with_spec([](KivoraModelSpec* s) {
         s->layers[0].type = kLayerTypeConv1d;
         // One frame of 1537 inputs is one more than the limit of 1536.
         s->layers[0].data = test::Conv1dData(1537, 1, 1, {}, {});
       }),
       {"conv1d window is too large, window[1537] > kMaxWindowSize[1536]"}},
      {"conv1d window 3 x 513",
       with_spec([](KivoraModelSpec* s) {
         s->layers[0].type = kLayerTypeConv1d;
         // The window is inputs times frames: 513 x 3 = 1539. Neither number is over the limit
         // alone, so this case fails if just one of them is tested.
         s->layers[0].data = test::Conv1dData(513, 1, 3, {}, {});
       }),
       {"conv1d window is too large, window[1539] > kMaxWindowSize[1536]"}},
      {"weight block larger than the file",
       with_spec([](KivoraModelSpec* s) {
         test::ByteWriter w;
         w.Int32(20000);
         w.Int32(20000);
         // 20000 x 20000 floats of 4 bytes are exactly 1600000000, and the data length below is
         // larger still, so the claimed sizes agree with one another. What gives the block away is
         // that its bytes are not there.
         w.Int32(1600000000);  // 400 million floats claimed, none present
         s->layers[0].data = w.bytes();
         s->layers[0].data_length = 0x7ffffff0;
       }),
       {"check layer data size failed"}},
      {"input names the layer itself",
       with_spec([](KivoraModelSpec* s) { s->layers[0].inputs = {0}; }),
       {"layer_index[0] input layer index[0] is not an earlier layer"}},
      {"output index beyond the layers",
       with_spec([](KivoraModelSpec* s) { s->outputs = {0, 1}; }),
       {"output layer index[1] is invalid, layer_count[1]"}},
      {"negative output index",
       with_spec([](KivoraModelSpec* s) { s->outputs = {-1}; }),
       {"output layer index[-1] is invalid, layer_count[1]"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new engine for each case also brings a new log throttle, so the failed inference below
    // gets its line logged each time.
    KivoraInferenceEngine engine;
    const Load load = LoadBytes(&engine, c.bytes());
    EXPECT_FALSE(load.ok);
    EXPECT_FALSE(engine.loaded());
    for (const std::string& line : c.lines)
      EXPECT_NE(std::string::npos, load.log.find(line)) << load.log;
    // Some cases fail after a layer has already been read, so this shows that the loaded flag, and
    // not the presence of layers, decides whether a frame runs.
    const InferenceRun run = Infer(&engine, {1.0f, 1.0f});
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.outputs.empty());
    EXPECT_NE(std::string::npos,
              run.log.find("kivora inference failed, model is not loaded"));
  }
}

// The counterpart of the refusals above: 102400 passes where 102401 fails, 256 where 257 fails,
// and a window of 1536 where 1537 fails. A check changed from > to >= would show up here.
TEST(KivoraLoaderTest, AcceptsTheLimits) {
  const struct {
    const char* name;
    std::function<void(KivoraModelSpec*)> change;
  } kCases[] = {
      {"format version 0", [](KivoraModelSpec* s) { s->format_version = 0; }},
      {"reserve 102400", [](KivoraModelSpec* s) { s->reserve_length = 102400; }},
      {"negative reserve", [](KivoraModelSpec* s) { s->reserve_length = -5; }},
      {"layer reserve 102400",
       [](KivoraModelSpec* s) { s->layers[0].reserve_length = 102400; }},
      {"gru hidden 256",
       [](KivoraModelSpec* s) {
         s->layers[0].type = kLayerTypeGru;
         // The recurrent matrix has 256 x 768 values, with 768 = 3 x 256, and the bias has 768.
         // The input size stays at 2 so that the shared frame below fits.
         s->layers[0].data = test::GruData(
             2, 256, false, std::vector<float>(2 * 768, 0.01f),
             std::vector<float>(256 * 768, 0.01f), std::vector<float>(768, 0.0f));
       }},
      {"conv1d window 1536",
       [](KivoraModelSpec* s) {
         s->layers[0].type = kLayerTypeConv1d;
         // Two inputs over 768 frames give a window of exactly 1536.
         s->layers[0].data =
             test::Conv1dData(2, 1, 768, std::vector<float>(1536, 0.01f), {0.0f});
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KivoraModelSpec spec = SmallModel();
    c.change(&spec);
    KivoraInferenceEngine engine;
    const Load load = LoadBytes(&engine, test::WriteKivoraModel(spec));
    EXPECT_TRUE(load.ok) << load.log;
    // One frame of two values serves all the cases, because each changed model still takes two
    // inputs.
    const InferenceRun run = Infer(&engine, {1.0f, 2.0f});
    EXPECT_TRUE(run.ok) << run.log;
    EXPECT_EQ(1u, run.outputs.size());
  }
}

// Weights stored in each tensor type come back as floats with its scale.
TEST(KivoraLoaderTest, TensorTypesAndScales) {
  // With x = 1 the result is weight plus bias, so an error in either shows. For type 1 the stored
  // steps are 100 and -3, and 97 x 0.003921569 is about 0.3804; for type 2 they are 1000 and 5,
  // and 1005 x 1.5259022e-5 is about 0.01534. Types 3 and 4 expect the numbers back unscaled.
  const struct {
    int32_t type;
    float weight, bias;     // as written
    float expected;         // y for x = 1
  } kCases[] = {
      {1, 100.0f / 255, -3.0f / 255, (100 - 3) * 0.003921569f},
      {2, 1000.0f / 65535, 5.0f / 65535, 1005 * 1.5259022e-5f},
      {3, -7.0f, 2.0f, -5.0f},
      {4, 300.0f, -1000.0f, -700.0f},
      {5, 0.125f, 1e-3f, 0.126f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    KivoraModelSpec spec = SmallModel();
    // The type in the header and the type used to encode the data must be the same, since the
    // engine hands the header's value to each layer to decode its weights.
    spec.tensor_type = c.type;
    spec.layers[0].data = test::DenseData(1, 1, {c.weight}, {c.bias}, c.type);
    KivoraInferenceEngine engine;
    const Load load = LoadBytes(&engine, test::WriteKivoraModel(spec));
    ASSERT_TRUE(load.ok) << load.log;
    const InferenceRun run = Infer(&engine, {1.0f});
    ASSERT_TRUE(run.ok);
    // The tolerance leaves room for rounding in the stored form and in the scale.
    EXPECT_NEAR(c.expected, run.outputs[0].data[0], 1e-6f);
  }
}

// Follows the order of checks in LoadModel: processor, repeated load, null path, then opening the
// file. The path given to each call is chosen so that the earlier checks pass and the expected one
// stops it.
TEST(KivoraLoaderTest, LoadModelChecksCpuPathAndRepeats) {
  const std::string path =
      test::WriteTempFile(test::WriteKivoraModel(SmallModel()));
  ASSERT_FALSE(path.empty());
  {
    // The value 7 differs from kKivoraCpuTypeArm64. The inner block ends the override before the
    // successful load further down, which has to pass this same check.
    ScopedSysctlOverride x86("hw.cputype", 7);
    KivoraInferenceEngine engine;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(engine.LoadModel(path.c_str()));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                     "unsupported cpu for instruction"));
  }
  // One engine goes through both failures and then loads, which shows that a failure before any
  // parsing does not block a later attempt.
  KivoraInferenceEngine engine;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(engine.LoadModel(nullptr));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find("filename is null"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(engine.LoadModel("/nonexistent/kivora.bin"));
  EXPECT_NE(std::string::npos,
            testing::internal::GetCapturedStderr().find(
                "open [/nonexistent/kivora.bin] failed, please check model "
                "file path"));

  testing::internal::CaptureStderr();
  EXPECT_TRUE(engine.LoadModel(path.c_str()));
  testing::internal::GetCapturedStderr();
  // A second load is refused before the file is looked at.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(engine.LoadModel("/nonexistent/kivora.bin"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("repeated loading is not allowed"));
  // Opening this path would have logged "open [", so its absence shows that the repeat check comes
  // first.
  EXPECT_EQ(std::string::npos, log.find("open ["));
  EXPECT_TRUE(engine.loaded());
  remove(path.c_str());
}

// The clock is handed over as a plain function that can hold no state, so the time sits in a
// global. A test that uses it must set it first.
int64_t g_now_ms = 1000;
int64_t FakeClock() { return g_now_ms; }

TEST(KivoraEngineTest, FailuresLogOncePerInterval) {
  KivoraInferenceEngine engine;
  engine.set_clock_for_testing(&FakeClock);
  g_now_ms = 1000;
  std::string log;
  for (int i = 0; i < 10; ++i) {
    // The failures fall at 1100, 1200 and so on up to 2000. The one at 1100 is logged and starts
    // the interval, and the other nine are dropped.
    g_now_ms += 100;  // ten failures within one second
    log += Infer(&engine, {1.0f}).log;
  }
  size_t lines = 0;
  // The search resumes one character after each match, so it always moves on and ends at npos.
  for (size_t at = log.find("model is not loaded"); at != std::string::npos;
       at = log.find("model is not loaded", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(1u, lines);
  // At 6100 exactly 5000 ms have passed since the logged line, which is not yet enough; the line
  // returns at 6101. It also shows that dropped failures do not restart the interval, as the last
  // one at 2000 would have kept the log quiet past 6101.
  g_now_ms = 1100 + 5000;  // 5 s after the logged line: still quiet
  EXPECT_EQ("", Infer(&engine, {1.0f}).log);
  g_now_ms += 1;
  EXPECT_NE(std::string::npos,
            Infer(&engine, {1.0f}).log.find("model is not loaded"));
}

// L0 = 2 x, L1 = x0 + 10 x1, L2 over [L0, L1] = L0_0 + 100 L0_1 + 10000 L1.
KivoraModelSpec RoutingModel(std::vector<int32_t> l2_inputs, int32_t l2_size,
                             std::vector<float> l2_weights) {
  KivoraModelSpec spec;
  // The last layer is listed before the first, so outputs returned in layer order would be
  // noticed.
  spec.outputs = {2, 0};
  spec.layers.push_back(
      test::DenseLayerSpec({-1}, 2, 2, {2.0f, 0.0f, 0.0f, 2.0f}, {0.0f, 0.0f}));
  spec.layers.push_back(test::DenseLayerSpec({-1}, 2, 1, {1.0f, 10.0f}, {0.0f}));
  // The weights passed by the callers are spaced by factors of 100, so a value landing in the
  // wrong slot changes the sum visibly.
  spec.layers.push_back(test::DenseLayerSpec(std::move(l2_inputs), l2_size, 1,
                                             std::move(l2_weights), {0.0f}));
  return spec;
}

TEST(KivoraEngineTest, RoutesInputsAndOutputs) {
  // For (1, 2) the first layer gives (2, 4) and the second 1 + 20 = 21. Joined, they give 2 + 400
  // + 210000 = 210402. Where -1 is in the list the model input takes the whole buffer, so both
  // orders give 1 + 200 = 201, while the first layer's output would have given 402. The last case
  // is 3 x 21 = 63.
  const struct {
    const char* name;
    std::vector<int32_t> inputs;
    int32_t size;
    std::vector<float> weights;
    float expected;  // for x = (1, 2)
  } kCases[] = {
      {"concatenated layers", {0, 1}, 3, {1.0f, 100.0f, 10000.0f},
       2 + 400 + 10000 * 21},
      {"model input first", {-1, 0}, 2, {1.0f, 100.0f}, 1 + 200},
      {"model input after a layer", {0, -1}, 2, {1.0f, 100.0f}, 1 + 200},
      {"one earlier layer", {1}, 1, {3.0f}, 63},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KivoraInferenceEngine engine;
    const Load load =
        LoadBytes(&engine, test::WriteKivoraModel(
                               RoutingModel(c.inputs, c.size, c.weights)));
    ASSERT_TRUE(load.ok) << load.log;
    // The first frame creates the input buffers and the second reuses them. The results must
    // match, because leftovers from the frame before would otherwise reach the sum.
    for (int frame = 0; frame < 2; ++frame) {
      const InferenceRun run = Infer(&engine, {1.0f, 2.0f});
      ASSERT_TRUE(run.ok) << run.log;
      ASSERT_EQ(2u, run.outputs.size());
      // Exact comparison works because all the values are whole numbers small enough for a float
      // to hold exactly.
      EXPECT_EQ(c.expected, run.outputs[0].data[0]);
      EXPECT_EQ((std::vector<float>{2.0f, 4.0f}), run.outputs[1].data);
    }
  }
}

// A count of zero is valid for the loader. The layers still run, and there is simply nothing to
// copy at the end.
TEST(KivoraEngineTest, EmptyOutputListSucceedsWithNothing) {
  KivoraModelSpec spec = SmallModel();
  spec.outputs.clear();
  KivoraInferenceEngine engine;
  ASSERT_TRUE(LoadBytes(&engine, test::WriteKivoraModel(spec)).ok);
  const InferenceRun run = Infer(&engine, {1.0f, 2.0f});
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.outputs.empty());
}

TEST(KivoraEngineTest, InferenceFailuresAreReported) {
  // These models load without complaint and fail when a frame runs: the first in the engine's own
  // input count check, the other two inside Forward. That is why the load is asserted to succeed
  // before the failure is tested.
  const struct {
    const char* name;
    std::function<void(KivoraModelSpec*)> change;
    std::vector<float> input;
    std::vector<std::string> lines;
  } kCases[] = {
      {"layer without inputs",
       [](KivoraModelSpec* s) { s->layers[0].inputs.clear(); },
       {1.0f, 2.0f},
       {"kivora inference failed, layer_index[0] input_io_nums[0]"}},
      {"input shorter than the layer", [](KivoraModelSpec*) {}, {1.0f},
       {"kivora inference failed, layer_index[0]"}},
      {"unsupported activation",
       [](KivoraModelSpec* s) { s->layers[0].activations = {9}; },
       {1.0f, 2.0f},
       {"Kivora Activation Not Support",
        "kivora inference failed, layer_index[0]"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    KivoraModelSpec spec = SmallModel();
    c.change(&spec);
    KivoraInferenceEngine engine;
    const Load load = LoadBytes(&engine, test::WriteKivoraModel(spec));
    ASSERT_TRUE(load.ok) << load.log;
    const InferenceRun run = Infer(&engine, c.input);
    EXPECT_FALSE(run.ok);
    // Outputs are copied after the last layer has succeeded, so a failing layer must leave the
    // list empty.
    EXPECT_TRUE(run.outputs.empty());
    for (const std::string& line : c.lines)
      EXPECT_NE(std::string::npos, run.log.find(line)) << run.log;
  }
}

TEST(KivoraLogTest, LinePrefixesTheBaseName) {
  testing::internal::CaptureStderr();
  // The directory part is dropped at the last slash or backslash, so both path styles print just
  // the file name.
  KivoraLog("a/b/c/file.cc", 12, "F", "x=%d", 5);
  KivoraLog("dir\\win.cc", 3, "F", "y");
  // The message is longer than the log accepts and is cut to 16383 characters. The prefix is not
  // part of that count, and the newline is still written.
  KivoraLog("plain.cc", 4, "F", "%s", std::string(20000, 'z').c_str());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, log.find("[file.cc:12] x=5\n[win.cc:3] y\n[plain.cc:4] " +
                         std::string(16383, 'z') + "\n"));
  // The prefix "[plain.cc:4] " is 13 characters long; adding 16383 for the text and 1 for the
  // newline must reach the end of the log, so nothing follows the cut line.
  EXPECT_EQ(log.size(), log.find("[plain.cc:4] ") + 13 + 16383 + 1);
}

}  // namespace
}  // namespace kivora
