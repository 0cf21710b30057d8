// Steady inference through the wrapper, whose hooks serve the runtime from
// the size-class pools, must not reach the system allocator: the program
// counts every heap allocation of the test thread.

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/files/scoped_temp_dir.h"
#include "gtest/gtest.h"
#include "sdk/common/qvex_inference/inference_impl.h"
#include "sdk/common/qvex_inference/test/heap_allocation_counter.h"
#include "sdk/common/qvex_inference/test/inference_graphs.h"

namespace nuvela {
namespace {

using test::ThreadHeapAllocations;

// Keeps a block alive in the eyes of the optimiser.
void* volatile g_sink;

TEST(HeapAllocationCounterTest, SeesEveryEntryPoint) {
  struct Case {
    const char* name;
    bool aligned;
    void* (*allocate)();
    void (*release)(void*);
  };
  const Case cases[] = {
      {"malloc", false, [] { return malloc(24); }, [](void* p) { free(p); }},
      {"calloc", false, [] { return calloc(3, 8); }, [](void* p) { free(p); }},
      {"realloc", false, [] { return realloc(nullptr, 24); },
       [](void* p) { free(p); }},
      {"aligned_alloc", true, [] { return aligned_alloc(64, 128); },
       [](void* p) { free(p); }},
      {"posix_memalign", true,
       [] {
         void* p = nullptr;
         return posix_memalign(&p, 32, 40) == 0 ? p : nullptr;
       },
       [](void* p) { free(p); }},
      {"operator new", false, [] { return ::operator new(24); },
       [](void* p) { ::operator delete(p); }},
      {"std::string", false,
       [] {
         return static_cast<void*>(
             new std::string(100, 'x'));  // the object and its characters
       },
       [](void* p) { delete static_cast<std::string*>(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.aligned && !test::CountsAlignedAllocations())
      continue;  // the sanitizer's hook does not see them
    const uint64_t before = ThreadHeapAllocations();
    g_sink = c.allocate();
    EXPECT_GE(ThreadHeapAllocations() - before, 1u);
    ASSERT_NE(g_sink, nullptr);
    c.release(g_sink);
  }
}

class InferenceAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }
  std::string Dir() const { return dir_.GetPath().value(); }

  base::ScopedTempDir dir_;
};

// One inference per output as the AI filters make it: a new extractor and
// a new output mat each time (in light mode an extractor frees the blobs it
// has consumed). Appends every output's values to |values|.
int RunOnce(QvexInferenceNet* net,
            const std::vector<std::pair<const char*, InferenceMat*>>& inputs,
            const std::vector<const char*>& outputs,
            std::vector<float>* values) {
  for (const char* name : outputs) {
    std::unique_ptr<InferenceExtractor> ex(net->CreateExtractor());
    for (const auto& input : inputs) {
      const int r = ex->Input(input.first, input.second);
      if (r != 0)
        return r;
    }
    std::unique_ptr<InferenceMat> out(net->CreateMat());
    const int r = ex->Extract(name, out.get());
    if (r != 0)
      return r;
    // Each channel without the filler that aligns the next one.
    for (int q = 0; values && q < out->Channels(); ++q) {
      const float* p = out->Channel(q);
      values->insert(values->end(), p, p + out->Width() * out->Height());
    }
  }
  return 0;
}

TEST_F(InferenceAllocationTest, SteadyInferencesMakeNoSystemAllocation) {
  struct Case {
    const char* graph;
    int w, h, c;
    std::vector<const char*> outputs;
  };
  // Every custom layer (rfft and real/imag/std take one blob, irfft two) and
  // a built-in one (the speaker graph's Padding), from narrow to wide
  // tensors.
  const Case cases[] = {
      {"layers", 1, 16, 2, {"wave", "re", "im", "std", "spec"}},
      {"layers", 64, 512, 1, {"wave"}},
      {"layers", 7, 10, 3, {"std", "wave", "im"}},
      {"speaker", 80, 98, 1, {"embedding"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.graph << " " << c.w << "x" << c.h
                                    << "x" << c.c);
    std::unique_ptr<QvexInferenceNet> net(CreateInferenceNet());
    const bool speaker = strcmp(c.graph, "speaker") == 0;
    const test::InferenceGraphFiles files =
        speaker ? test::WriteSpeakerGraph(Dir(), 192)
                : test::WriteLayersGraph(Dir());
    ASSERT_EQ(net->LoadModel(files.param.c_str(), files.weights.c_str()), 0);

    std::unique_ptr<InferenceMat> data(net->CreateMat(c.w, c.h, c.c));
    for (size_t i = 0; i < data->Total(); ++i)
      data->Data()[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    std::unique_ptr<InferenceMat> b(net->CreateMat(c.w, c.h / 2 + 1, 2 * c.c));
    b->Fill(0.5f);
    std::vector<std::pair<const char*, InferenceMat*>> inputs;
    if (speaker)
      inputs = {{"fbank", data.get()}};
    else
      inputs = {{"data", data.get()}, {"b", b.get()}};

    std::vector<float> first;
    ASSERT_EQ(RunOnce(net.get(), inputs, c.outputs, &first), 0);
    ASSERT_FALSE(first.empty());
    // Warm-up: the pools and the per-thread caches fill.
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(RunOnce(net.get(), inputs, c.outputs, nullptr), 0);

    const uint64_t before = ThreadHeapAllocations();
    for (int i = 0; i < 20; ++i) {
      if (RunOnce(net.get(), inputs, c.outputs, nullptr) != 0)
        break;
    }
    EXPECT_EQ(ThreadHeapAllocations() - before, 0u);

    // The recycled blocks give the same results.
    std::vector<float> last;
    ASSERT_EQ(RunOnce(net.get(), inputs, c.outputs, &last), 0);
    EXPECT_EQ(last, first);
  }
}

}  // namespace
}  // namespace nuvela
