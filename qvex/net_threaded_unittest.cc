#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "qvex/data_reader.h"
#include "qvex/extractor.h"
#include "qvex/net.h"
#include "qvex/testing/model_writer.h"

namespace qvex {
namespace {

// Extractors on one net run on several threads at once: they share its
// layers and its local pools, and each gets its own correct result.
TEST(NetThreadedTest, ConcurrentExtractorsShareLayersAndPools) {
  testing::ParamWriter p;
  p.AddLayer("Input", "in", {}, {"data"});
  p.AddLayer("Padding", "pad", {"data"}, {"p"}, "0=1 1=1 2=1 3=1 4=1");
  p.AddLayer("Crop", "crop", {"p"}, {"c"}, "0=1 1=1 3=-233 4=-233 5=-233 6=1 7=1");
  p.AddLayer("Flatten", "flat", {"c"}, {"out"});
  Net net;
  const std::string text = p.Text();
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(text.data());
  DataReaderFromMemory dr(cursor, text.size());
  ASSERT_EQ(net.load_param(dr), 0);
  const unsigned char* empty = nullptr;
  DataReaderFromMemory wr(empty, 0);
  ASSERT_EQ(net.load_model(wr), 0);

  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; round++) {
        Tensor in;
        in.create_3d(5, 4, 8, 4u, nullptr);
        // Whole numbers below 2048, so half-precision storage keeps them.
        const float base = static_cast<float>(t * 400 + round);
        for (int q = 0; q < 8; q++)
          for (int i = 0; i < 20; i++)
            in.channel_ptr<float>(q)[i] = base + q * 20 + i;
        Extractor ex = net.create_extractor();
        ex.input("data", in);
        Tensor out;
        if (ex.extract("out", out, 0) != 0 || out.w != 160) {
          mismatches[t]++;
          continue;
        }
        // Padding then cropping the same border gives the input back.
        for (int i = 0; i < 160; i++)
          mismatches[t] += out.ptr<float>()[i] != base + i;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace qvex
