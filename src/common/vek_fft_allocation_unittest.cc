// The transforms allocate nothing, whatever the size: sizes with a large
// prime factor, on which the engines take scratch space from the heap, go
// through a chirp transform made whole at creation. In the handle's test
// program, which counts the allocator's calls.
#include <vector>

#include <gtest/gtest.h>

#include "src/aecns/test/allocation_counter.h"
#include "src/common/vek_fft.h"

namespace {

TEST(VekFftAllocationTest, TransformsAllocateNothingAtAnySize) {
  if (!VekAllocationCounterAvailable())
    GTEST_SKIP() << "the sanitizer's allocator is in use";
  // The library's sizes, sizes with a large prime factor (514 = 2 x 257
  // and 2018 = 2 x 1009 allocated 2 and 6 times a transform), sizes whose
  // factors FFTW takes in place (34 = 2 x 17, 1462 = 2 x 17 x 43) or not
  // (3182 = 2 x 37 x 43), larger sizes of small factors on which FFTW
  // allocates all the same (133128 = 2^3 3^2 43^2, 163592 = 2^3 11^2 13^2),
  // and every even size up to 1024.
  std::vector<int> sizes = {320, 480, 512, 640, 12288, 2, 74, 514, 1034, 2018, 4006,
                            34, 1462, 3182, 133128, 163592};
  for (int n = 4; n <= 1024; n += 2)
    sizes.push_back(n);
  for (int n : sizes) {
    SCOPED_TRACE(n);
    for (int window : {0, 1}) {
      VekFft* fft = VekFft_Create(n, n / 2, window);
      ASSERT_NE(nullptr, fft);
      std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1);
      for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(i % 17) - 8.0f;
      const uint64_t before = VekAllocationCount();
      VekFft_ForwardSplit(fft, x.data(), re.data(), im.data(), n);
      VekFft_InverseSplit(fft, re.data(), im.data(), x.data(), n);
      EXPECT_EQ(before, VekAllocationCount()) << "window " << window;
      VekFft_Free(fft);
    }
  }
}

}  // namespace
