/*
 * Tests the pooled allocator, the mat wrapper, the five speech layers and model loading against a
 * real qvex runtime. Most net tests write a small graph into a temporary directory, load it, feed
 * mats through an extractor and compare the result with values worked out independently. The Run
 * helper carries the layers graph, packing and unpacking channels around their filler. Allocation
 * failures inside layers are tested on a bare qvex::Net, since the wrapper offers no way to pass
 * an allocator.
 */
#include "sdk/common/qvex_inference/inference_impl.h"

#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "nuvela_base/core/memory_pool.h"
#include "nuvela_base/core/test/log_capture.h"
#include "nuvela_base/logger/log_filter.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/failing_allocator.h"
#include "qvex/testing/model_writer.h"
#include "sdk/common/qvex_inference/inference_layers.h"
#include "sdk/common/qvex_inference/test/inference_graphs.h"

namespace nuvela {
namespace {

using test::GraphFault;
using test::InferenceGraphFiles;

// Reads the pool pointer stored 8 bytes before the block, null for system memory. Valid only for
// live blocks of InferenceMalloc; the 8 has to match the header size there.
MemoryPool* HeaderOf(void* p) {
  return *reinterpret_cast<MemoryPool**>(static_cast<unsigned char*>(p) - 8);
}

// Probes both sides of class limits: a request moves up a class as soon as its size plus 8 exceeds
// the block.
TEST(InferenceMallocTest, TakesTheSmallestClassHoldingTheHeader) {
  struct Case {
    size_t size;
    size_t pool;  // 0: the system allocator
  };
  // 120 + 8 fills 128 exactly and 121 spills into 256. 4089 + 8 is 4097, and the next class is
  // 16384. 1048568 is the largest pooled request; one byte more goes to the system allocator.
  const Case cases[] = {{0, 128},           {120, 128},         {121, 256},
                        {248, 256},         {249, 512},         {4088, 4096},
                        {4089, 16384},      {1048568, 1048576}, {1048569, 0},
                        {3 * 1048576, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    void* p = InferenceMalloc(c.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeaderOf(p), c.pool ? GetMemoryPool(c.pool) : nullptr);
    memset(p, 0xa5, c.size);  // the whole request is usable
    InferenceFree(p);
  }
  InferenceFree(nullptr);
}

TEST(InferenceMallocTest, BlocksReturnToTheirPoolFromAnyThread) {
  std::vector<void*> blocks;
  // These land in the 128 and 4096 pools and in system memory, so the other thread takes both
  // branches of InferenceFree.
  for (size_t size : {size_t{100}, size_t{3000}, size_t{2000000}})
    blocks.push_back(InferenceMalloc(size));
  std::thread other([&] {
    for (void* p : blocks)
      InferenceFree(p);
  });
  other.join();
  // The freed 128-byte block is in the other thread's cache now; this
  // thread still gets blocks.
  void* again = InferenceMalloc(100);
  // Whichever thread freed the first block, the new one must name the same 128-byte pool.
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(HeaderOf(again), GetMemoryPool(128));
  InferenceFree(again);
}

// Covers an empty mat, a flat one and one with padded channels, and the effect of Reshape on each
// filled shape.
TEST(InferenceMatTest, ShapeAccessorsAndFill) {
  std::unique_ptr<InferenceMat> empty(CreateInferenceMat());
  EXPECT_TRUE(empty->Empty());
  EXPECT_EQ(empty->Total(), 0u);
  EXPECT_EQ(empty->Data(), nullptr);

  std::unique_ptr<InferenceMat> m(CreateInferenceMat(3, 2));
  ASSERT_FALSE(m->Empty());
  EXPECT_EQ(m->Width(), 3);
  EXPECT_EQ(m->Height(), 2);
  EXPECT_EQ(m->Channels(), 1);
  EXPECT_EQ(m->Total(), 6u);
  // Rows of a channel lie back to back, so row 1 of a mat 3 wide starts at float 3.
  EXPECT_EQ(m->Row(1), m->Data() + 3);
  m->Fill(2.5f);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(m->Data()[i], 2.5f);
  m->Reshape(6);
  EXPECT_EQ(m->Width(), 6);
  EXPECT_EQ(m->Data()[5], 2.5f);
  m->Reshape(5);  // the counts differ
  EXPECT_TRUE(m->Empty());

  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  std::unique_ptr<InferenceMat> cube(net->CreateMat(3, 1, 2));
  // Channels start on 16-byte boundaries: 3 floats and one filler each.
  EXPECT_EQ(cube->Channels(), 2);
  EXPECT_EQ(cube->Channel(1), cube->Data() + 4);
  // Total counts the filler: 2 channels of 4 floats, although the shape holds only 6 values.
  EXPECT_EQ(cube->Total(), 8u);
  cube->Fill(-1.0f);
  for (size_t i = 0; i < cube->Total(); ++i)
    EXPECT_EQ(cube->Data()[i], -1.0f);
  cube->Reshape(6);  // a compact copy without the filler
  ASSERT_EQ(cube->Total(), 6u);
  EXPECT_EQ(cube->Data()[5], -1.0f);
}

// Gives each test its own directory for model files and a helper that runs the layers graph once.
class InferenceNetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  std::string Dir() const { return dir_.GetPath().value(); }

  // Runs the layers graph on |data| (w, h, c) with B = |b| (null: ones),
  // extracting |blob| into |out|.
  int Run(QvexInferenceNet* net, const std::vector<float>& data, int w, int h,
          int c, const char* blob, std::vector<float>* out,
          int* out_w = nullptr, int* out_h = nullptr, int* out_c = nullptr) {
    std::unique_ptr<InferenceMat> in(net->CreateMat(w, h, c));
    // Copies channel by channel, because |data| is tightly packed while the mat may have filler
    // after each channel.
    for (int q = 0; q < c; ++q)
      memcpy(in->Channel(q), &data[static_cast<size_t>(q) * w * h],
             sizeof(float) * w * h);
    // A real input of h rows has h / 2 + 1 distinct frequency bins, 5 for h = 8.
    const int bins = h / 2 + 1;
    // B holds a complex spectrum: c channels of real parts, then c of imaginary parts. Ones in the
    // first half and zeros in the second make each bin 1 + 0i.
    std::unique_ptr<InferenceMat> b(net->CreateMat(w, bins, 2 * c));
    b->Fill(0.0f);
    for (int q = 0; q < c; ++q) {
      for (int i = 0; i < w * bins; ++i)
        b->Channel(q)[i] = 1.0f;
    }
    std::unique_ptr<InferenceExtractor> ex(net->CreateExtractor());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(ex->Input("data", in.get()), 0);
    EXPECT_EQ(ex->Input("b", b.get()), 0);
    std::unique_ptr<InferenceMat> result(net->CreateMat());
    // A failure goes back to the caller as the runtime's code, with |out| left as it was.
    const int r = ex->Extract(blob, result.get());
    if (r != 0)
      return r;
    out->clear();
    // Appends w * h floats per channel and leaves the filler out, so callers can index the result
    // as one packed array.
    for (int q = 0; q < result->Channels(); ++q) {
      const float* p = result->Channel(q);
      out->insert(out->end(), p, p + result->Width() * result->Height());
    }
    // Only out_w is tested, so a caller passes all three pointers or none.
    if (out_w) {
      *out_w = result->Width();
      *out_h = result->Height();
      *out_c = result->Channels();
    }
    return 0;
  }

  base::ScopedTempDir dir_;
};

// Input values that are not symmetric in any way.
std::vector<float> Ramp(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<float>(sin(0.7 * i) + 0.05 * i);
  return v;
}

// The transform runs down the height, separately for each column and channel. The shapes include
// several columns, several channels, a height of 6 that is no power of two, and the small height
// 2.
TEST_F(InferenceNetTest, ForwardTransformMatchesADirectDftInDouble) {
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  InferenceGraphFiles files = test::WriteLayersGraph(Dir());
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  struct Shape {
    int w, h, c;
  };
  for (const Shape& s : {Shape{1, 8, 1}, Shape{1, 16, 2}, Shape{3, 8, 1},
                         Shape{5, 6, 3}, Shape{2, 2, 1}}) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c);
    const std::vector<float> data = Ramp(s.w * s.h * s.c);
    std::vector<float> spec;
    int w, h, c;
    ASSERT_EQ(Run(net.get(), data, s.w, s.h, s.c, "spec", &spec, &w, &h, &c), 0);
    const int bins = s.h / 2 + 1;
    ASSERT_EQ(w, s.w);
    ASSERT_EQ(h, bins);
    ASSERT_EQ(c, 2 * s.c);
    for (int q = 0; q < s.c; ++q) {
      for (int x = 0; x < s.w; ++x) {
        for (int k = 0; k < bins; ++k) {
          double re = 0, im = 0;
          // Sums the definition directly in double, so the reference shares no code with the layer
          // under test. The minus sign of the imaginary part belongs to the forward transform.
          for (int n = 0; n < s.h; ++n) {
            const double v = data[(static_cast<size_t>(q) * s.h + n) * s.w + x];
            re += v * cos(2 * M_PI * k * n / s.h);
            im -= v * sin(2 * M_PI * k * n / s.h);
          }
          // Position inside one output channel: bins are rows and the input's columns stay
          // columns.
          const size_t at = static_cast<size_t>(k) * s.w + x;
          // The layer scales by 1 / h on the way forward, hence the division of the plain sum.
          EXPECT_NEAR(spec[static_cast<size_t>(q) * s.w * bins + at], re / s.h,
                      1e-5);
          // Imaginary parts follow all the real ones: with 3 input channels, channel 1 has its
          // real part in output channel 1 and its imaginary part in 4.
          EXPECT_NEAR(spec[static_cast<size_t>(s.c + q) * s.w * bins + at],
                      im / s.h, 1e-5);
        }
      }
    }
  }
}

// With B as a complex one in each bin, the inverse has to return the input, shape included. This
// also ties the two scalings together: a factor in only one direction would show here.
TEST_F(InferenceNetTest, InverseAfterForwardWithUnitSpectrumGivesTheInput) {
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  InferenceGraphFiles files = test::WriteLayersGraph(Dir());
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  struct Shape {
    int w, h, c;
  };
  for (const Shape& s : {Shape{1, 8, 1}, Shape{1, 512, 1}, Shape{4, 16, 2},
                         Shape{7, 10, 3}}) {
    SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.c);
    const std::vector<float> data = Ramp(s.w * s.h * s.c);
    std::vector<float> wave;
    int w, h, c;
    ASSERT_EQ(Run(net.get(), data, s.w, s.h, s.c, "wave", &wave, &w, &h, &c), 0);
    ASSERT_EQ(w, s.w);
    ASSERT_EQ(h, s.h);
    ASSERT_EQ(c, s.c);
    for (size_t i = 0; i < data.size(); ++i)
      ASSERT_NEAR(wave[i], data[i], 1e-5) << i;
  }
}

// Eight ones sum to 8, and 8 / 8 gives 1 in bin 0. The result has 5 bins in a real and an
// imaginary channel, 10 floats, which are compared exactly.
TEST_F(InferenceNetTest, AColumnOfOnesHasOnlyADcTerm) {
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  InferenceGraphFiles files = test::WriteLayersGraph(Dir());
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  std::vector<float> spec;
  ASSERT_EQ(Run(net.get(), std::vector<float>(8, 1.0f), 1, 8, 1, "spec", &spec), 0);
  ASSERT_EQ(spec.size(), 10u);
  const std::vector<float> expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(spec, expected);
}

// The sample deviation divides by h - 1. For {1, 2, 3, 4} the mean is 2.5 and the squared
// distances sum to 5, giving sqrt(5 / 3).
TEST_F(InferenceNetTest, StdDividesByHeightLessOneAndAtLeastOne) {
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  InferenceGraphFiles files = test::WriteLayersGraph(Dir());
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  struct Case {
    std::vector<float> column;
    float expected;
  };
  const Case cases[] = {
      {{1, 3}, sqrtf(2.0f)},  // divisor 1
      {{5, 5}, 0.0f},
      {{1, 2, 3, 4}, sqrtf(5.0f / 3.0f)},
      {{-2, 0, 2, 0, 0, 0}, sqrtf(8.0f / 5.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    std::vector<float> sd;
    int w, h, ch;
    const int rows = static_cast<int>(c.column.size());
    ASSERT_EQ(Run(net.get(), c.column, 1, rows, 1, "std", &sd, &w, &h, &ch), 0);
    EXPECT_EQ(h, 1);
    ASSERT_EQ(sd.size(), 1u);
    EXPECT_NEAR(sd[0], c.expected, 1e-6);
  }
  // Two columns of one channel each: per column.
  std::vector<float> columns;
  // The data is in row order, so the columns are {1, 3} and {10, 10}: deviations sqrt(2) and 0.
  // Mixing the columns would change both.
  ASSERT_EQ(Run(net.get(), {1, 10, 3, 10}, 2, 2, 1, "std", &columns), 0);
  EXPECT_NEAR(columns[0], sqrtf(2.0f), 1e-6);
  EXPECT_NEAR(columns[1], 0.0f, 1e-6);
}

// Real takes the first half of the channels and imag the second. For one row the deviation must be
// 0, where a divisor of h - 1 would be 0 as well.
TEST_F(InferenceNetTest, StdOverOneRowIsZeroAndRealImagSplitChannels) {
  const std::string text = [] {
    qvex::testing::ParamWriter p;
    p.AddLayer("Input", "in", {}, {"data"});
    // Gives each of the three layers its own blob of the same input.
    p.AddLayer("Split", "split", {"data"}, {"d0", "d1", "d2"});
    p.AddLayer("torch.real", "real", {"d0"}, {"re"});
    p.AddLayer("torch.imag", "imag", {"d1"}, {"im"});
    p.AddLayer("torch.std", "std", {"d2"}, {"std"});
    return p.Text();
  }();
  InferenceGraphFiles files = test::WriteGraph(Dir(), "parts", text);
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  struct Case {
    int w, h, c;
    int re_channels;   // from channel 0
    int im_first;      // -1: zeros of the input's shape
  };
  // With 5 channels, real gets 0 and 1, imag gets 2 and 3, and the odd last one goes to neither. A
  // single channel leaves real with no channels and imag with zeros.
  const Case cases[] = {
      {2, 3, 5, 2, 2}, {1, 4, 4, 2, 2}, {3, 1, 1, 0, -1}, {2, 2, 2, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.c);
    std::unique_ptr<InferenceMat> in(net->CreateMat(c.w, c.h, c.c));
    const size_t plane = static_cast<size_t>(c.w) * c.h;
    for (int q = 0; q < c.c; ++q) {
      for (size_t i = 0; i < plane; ++i)
        in->Channel(q)[i] = 100.0f * q + i;
    }
    std::unique_ptr<InferenceExtractor> ex(net->CreateExtractor());
    ASSERT_EQ(ex->Input("data", in.get()), 0);
    std::unique_ptr<InferenceMat> re(net->CreateMat());
    std::unique_ptr<InferenceMat> im(net->CreateMat());
    std::unique_ptr<InferenceMat> sd(net->CreateMat());
    ASSERT_EQ(ex->Extract("re", re.get()), 0);
    ASSERT_EQ(ex->Extract("im", im.get()), 0);
    ASSERT_EQ(ex->Extract("std", sd.get()), 0);
    EXPECT_EQ(re->Channels(), c.re_channels);
    for (int q = 0; q < c.re_channels; ++q) {
      for (size_t i = 0; i < plane; ++i)
        EXPECT_EQ(re->Channel(q)[i], 100.0f * q + i);
    }
    if (c.im_first < 0) {
      EXPECT_EQ(im->Channels(), c.c);
      EXPECT_EQ(im->Width(), c.w);
      EXPECT_EQ(im->Height(), c.h);
      for (size_t i = 0; i < im->Total(); ++i)
        EXPECT_EQ(im->Data()[i], 0.0f);
    } else {
      EXPECT_EQ(im->Channels(), c.c / 2);
      for (int q = 0; q < c.c / 2; ++q) {
        for (size_t i = 0; i < plane; ++i)
          EXPECT_EQ(im->Channel(q)[i], 100.0f * (c.im_first + q) + i);
      }
    }
    if (c.h == 1) {
      for (int q = 0; q < c.c; ++q) {
        for (int x = 0; x < c.w; ++x)
          EXPECT_EQ(sd->Channel(q)[x], 0.0f);
      }
    }
  }
}

// The layers through the runtime directly, to hand them an allocator.
int ExtractWithAllocator(const std::string& text, const qvex::Tensor& data,
                         const char* blob, qvex::Allocator* allocator) {
  // Returns the extract result, or -1000 when the graph does not load, so a broken set-up cannot
  // pass for the -100 the test expects.
  qvex::Net net;
  RegisterInferenceLayers(&net);
  const std::string param = test::EncipheredParam(text);
  const std::string weights = test::EncipheredWeights();
  if (net.load_param_from_memory(param.data(), static_cast<int>(param.size())) ||
      net.load_model_from_memory(weights.data(),
                                 static_cast<int>(weights.size())))
    return -1000;
  qvex::Extractor ex = net.create_extractor();
  // Set before extract, which is when the layers run and ask for their output memory.
  ex.set_blob_allocator(allocator);
  ex.input("data", data);
  qvex::Tensor b;
  // Sized from |data| like the B of the fixture; for the odd height 7 that is 7 / 2 + 1 = 4 bins.
  // Its content is zero because only the return code matters.
  b.create_3d(data.w, data.h / 2 + 1, 2 * data.c, 4u, nullptr);
  memset(b.data, 0, b.total() * 4);
  ex.input("b", b);
  qvex::Tensor out;
  return ex.extract(blob, out, 0);
}

TEST(InferenceLayersTest, RefusedOutputsAndOddFftSizesGiveMinus100) {
  // Needed because no factory runs here: the tensors below should be allocated and freed under the
  // same hooks.
  InstallInferenceHooks();
  qvex::Tensor data;
  data.create_3d(2, 8, 2, 4u, nullptr);
  memset(data.data, 0, data.total() * 4);
  for (const char* blob : {"spec", "wave", "re", "im", "std"}) {
    SCOPED_TRACE(blob);
    qvex::testing::FailingAllocator refusing;
    EXPECT_EQ(ExtractWithAllocator(test::LayersGraphText(), data, blob, &refusing),
              -100);
    // The same graph and blob must succeed with an allocator that serves, which shows that the
    // -100 above came from the refused memory.
    qvex::testing::FailingAllocator serving(100);
    EXPECT_EQ(ExtractWithAllocator(test::LayersGraphText(), data, blob, &serving),
              0);
  }
  // An odd height: the FFT has no context for it.
  qvex::Tensor odd;
  odd.create_3d(1, 7, 1, 4u, nullptr);
  memset(odd.data, 0, odd.total() * 4);
  // Uses the serving allocator, so the -100 expected here comes from the height and not from
  // refused memory.
  qvex::testing::FailingAllocator serving(100);
  EXPECT_EQ(ExtractWithAllocator(test::LayersGraphText(), odd, "spec", &serving),
            -100);
}

// The files are opened before the net is touched, so a failed open must leave indexes and weights
// of the earlier model working.
TEST_F(InferenceNetTest, MissingFileLeavesTheLoadedNetAlone) {
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  InferenceGraphFiles files = test::WriteSpeakerGraph(Dir(), 192);
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  const std::vector<int32_t> inputs = net->GetInputIndexes();
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(net->GetOutputCount(), 1u);

  test::LogCapture log;
  const std::string missing = Dir() + "/missing.nuvelabin";
  // The param file exists and only the weights are missing: one absent file is enough to refuse
  // the load.
  EXPECT_EQ(net->LoadModel(files.param.c_str(), missing.c_str()), -1);
  EXPECT_EQ(log.Count("[qvex-inference]load model failed, param_path: " +
                      files.param + ", model_path: " + missing +
                      ", open file failed"),
            1);
  // Null paths appear as empty strings in the log line.
  EXPECT_EQ(net->LoadModel(nullptr, nullptr), -1);
  EXPECT_EQ(log.Count("load model failed, param_path: , model_path: , open "
                      "file failed"),
            1);
  EXPECT_EQ(net->GetInputIndexes(), inputs);
  // Running the net shows that its weights survived too, not just its indexes. The 192 outputs are
  // the size given to WriteSpeakerGraph.
  std::unique_ptr<InferenceMat> in(net->CreateMat(80, 3));
  in->Fill(1.0f);
  std::unique_ptr<InferenceExtractor> ex(net->CreateExtractor());
  ASSERT_EQ(ex->Input(inputs[0], in.get()), 0);
  std::unique_ptr<InferenceMat> out(net->CreateMat());
  EXPECT_EQ(ex->Extract(net->GetOutputIndexes()[0], out.get()), 0);
  EXPECT_EQ(out->Total(), 192u);
}

// Unlike a missing file, a file that opens but does not load empties the net, and the same object
// must then accept a good model.
TEST_F(InferenceNetTest, BrokenFilesFailAndClearTheNetWhichLoadsAgain) {
  struct Case {
    GraphFault fault;
    const char* line;
  };
  // Truncated weights are the one case whose param file must still load with result 0; the others
  // check the general failure line.
  const Case cases[] = {
      {GraphFault::kTruncatedWeights, "load_param_res: 0, model_path: "},
      {GraphFault::kTruncatedParam, "load model failed, param_path: "},
      {GraphFault::kWrongKey, "load model failed, param_path: "},
      {GraphFault::kGarbageParam, "load model failed, param_path: "},
  };
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  const InferenceGraphFiles good = test::WriteSpeakerGraph(Dir(), 192);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    base::ScopedTempDir bad_dir;
    ASSERT_TRUE(bad_dir.CreateUniqueTempDir());
    const InferenceGraphFiles bad =
        test::WriteSpeakerGraph(bad_dir.GetPath().value(), 192, c.fault);
    // Loads a good model in each round, so that the empty lists checked below come from the failed
    // load and not from a net that was empty already.
    ASSERT_EQ(net->LoadModel(good.param.c_str(), good.weights.c_str()), 0);
    // Equal figures from one call site would be dropped as a repeat.
    LogFilterRegistry::GetInstance()->ForgetAllSitesForTesting();
    test::LogCapture log;
    EXPECT_EQ(net->LoadModel(bad.param.c_str(), bad.weights.c_str()), -1);
    EXPECT_EQ(log.Count(c.line), 1);
    // Only the line for a failed parse carries this text, so the files were opened and the failure
    // came later.
    EXPECT_EQ(log.Count("load_model_res: "), 1);
    EXPECT_TRUE(net->GetInputIndexes().empty());
    EXPECT_EQ(net->GetOutputCount(), 0u);
  }
  EXPECT_EQ(net->LoadModel(good.param.c_str(), good.weights.c_str()), 0);
  EXPECT_EQ(net->GetOutputCount(), 1u);
}

// The wrapper returns -1 for a null mat before it reaches the runtime, in the index and the name
// overloads alike.
TEST_F(InferenceNetTest, NullMatsAreRefused) {
  std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
  InferenceGraphFiles files = test::WriteSpeakerGraph(Dir(), 192);
  ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);
  std::unique_ptr<InferenceExtractor> ex(net->CreateExtractor());
  EXPECT_EQ(ex->Input(0, nullptr), -1);
  EXPECT_EQ(ex->Input("fbank", nullptr), -1);
  EXPECT_EQ(ex->Extract(2, nullptr), -1);
  EXPECT_EQ(ex->Extract("embedding", nullptr), -1);
  // An unknown blob is the runtime's -1.
  std::unique_ptr<InferenceMat> m(net->CreateMat(80, 1));
  EXPECT_EQ(ex->Input(99, m.get()), -1);
  EXPECT_EQ(ex->Input("nope", m.get()), -1);
  // The owning handle serves like the plain one.
  std::unique_ptr<InferenceExtractor> owned = net->CreateOwnedExtractor();
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->Input("fbank", m.get()), 0);
}

}  // namespace
}  // namespace nuvela
