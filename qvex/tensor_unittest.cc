/*
 * Checks the storage rules of Tensor: how channels are padded, where the reference count lies,
 * when data is shared and when it is copied, and what remains after a failed or empty allocation.
 * The tests read the public fields directly, so they pin down the memory layout as well as the
 * behaviour. Most pass a null allocator; RefusesOnce stands in where an allocation has to fail
 * first and then succeed.
 */
#include "qvex/tensor.h"

#include <stdint.h>
#include <string.h>

#include "gtest/gtest.h"

namespace qvex {
namespace {

TEST(TensorTest, ChannelsStartOnSixteenBytes) {
  Tensor t;
  // Three floats take 12 bytes, rounded up to 16, so cstep is 4. Two channels make 8 elements, or
  // 32 bytes.
  t.create_3d(3, 1, 2, 4u, nullptr);
  EXPECT_EQ(t.cstep, 4u);
  EXPECT_EQ(t.total(), 8u);
  // The count sits right after the 32-byte element block.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(t.refcount),
            t.ptr<unsigned char>() + 32);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.channel_ptr<float>(1)) % 16, 0u);

  Tensor m;
  // A 2-D tensor has a single channel and gets no padding: cstep stays 3 and the count follows at
  // byte 12.
  m.create_2d(3, 1, 4u, nullptr);
  EXPECT_EQ(m.cstep, 3u);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(m.refcount), m.ptr<unsigned char>() + 12);
}

TEST(TensorTest, ZeroExtentKeepsShapeWithoutData) {
  Tensor t;
  t.create_3d(0, 2, 3, 4u, nullptr);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.dims, 3);
  EXPECT_EQ(t.h, 2);
  EXPECT_EQ(t.c, 3);
  EXPECT_TRUE(t.empty());
}

TEST(TensorTest, SizesThatWrapAroundFailLikeAnAllocation) {
  Tensor t;
  // The first shape has 2^80 elements, more than 64 bits can count. The second needs 2^64 bytes
  // per channel, which would wrap to 0. The third stays just below 2^64 bytes and must fail as
  // well.
  t.create_4d(1 << 20, 1 << 20, 1 << 20, 1 << 20, 4u, nullptr);
  EXPECT_EQ(t.data, nullptr);
  t.create_3d(1 << 30, 1 << 30, 16, 16u, nullptr);
  EXPECT_EQ(t.data, nullptr);
  t.create_2d(0x7FFFFFFF, 0x7FFFFFFF, 4u, nullptr);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_TRUE(t.empty());
}

TEST(TensorTest, RecreateWithSameParametersKeepsSharedData) {
  Tensor t;
  t.create_2d(4, 4, 4u, nullptr);
  Tensor shared = t;
  void* data = t.data;
  // An identical request keeps the block even though it is shared, so writes afterwards are still
  // seen through the other tensor.
  t.create_2d(4, 4, 4u, nullptr);
  EXPECT_EQ(t.data, data);
  EXPECT_EQ(*t.refcount, 2);
  // A new shape makes t drop its reference and take its own block, leaving shared as the only
  // holder.
  t.create_2d(4, 5, 4u, nullptr);
  EXPECT_NE(t.data, nullptr);
  EXPECT_EQ(*shared.refcount, 1);
}

// Refuses its first request, then serves from the aligned heap.
class RefusesOnce : public Allocator {
 public:
  void* fast_malloc(size_t size) override {
    // The post-increment yields 0 on the first call, which is refused, and a nonzero value on
    // later ones.
    return refused_++ ? aligned_malloc(size) : nullptr;
  }
  void fast_free(void* ptr) override { aligned_free(ptr); }

 private:
  int refused_ = 0;
};

TEST(TensorTest, RecreateAfterAFailedAllocationTriesAgain) {
  RefusesOnce allocator;
  Tensor t;
  t.create_2d(4, 4, 4u, &allocator);
  EXPECT_TRUE(t.empty());
  // The request repeats the failed one exactly, so the shortcut for equal parameters must also
  // look at whether there is data.
  t.create_2d(4, 4, 4u, &allocator);
  ASSERT_NE(t.data, nullptr);
  EXPECT_EQ(t.w, 4);
  t.release();
}

TEST(TensorTest, CopiesShareAndReleaseClearsAllButAllocator) {
  Tensor t;
  t.create_1d(8, 4u, nullptr);
  {
    Tensor a = t;
    Tensor b;
    b = a;
    EXPECT_EQ(*t.refcount, 3);
    Tensor& alias = b;
    b = alias;  // self-assignment keeps the count
    EXPECT_EQ(*t.refcount, 3);
  }
  EXPECT_EQ(*t.refcount, 1);
  t.release();
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.refcount, nullptr);
  EXPECT_EQ(t.dims, 0);
  EXPECT_EQ(t.w, 0);
  EXPECT_EQ(t.cstep, 0u);
}

// One reshape: the source shape, the target shape, whether both should use the same data pointer,
// and the cstep expected of the result.
struct ReshapeCase {
  const char* name;
  int src_dims, sw, sh, sc;
  int dst_dims, w, h, c;
  bool shares;
  size_t cstep;
};

TEST(TensorTest, ReshapeSharesWhereLayoutAllowsElseCopiesInOrder) {
  // Sharing needs both layouts to be free of gaps. Width 3 has one pad float per channel, so it
  // must be copied; width 4 fills its 16 bytes and can be shared. A 3x2 channel has 6 floats,
  // padded to 8.
  const ReshapeCase cases[] = {
      {"padded 3-D to 1-D copies", 3, 3, 1, 4, 1, 12, 1, 1, false, 12},
      {"1-D to padded 3-D copies", 1, 12, 1, 1, 3, 3, 2, 2, false, 8},
      {"1-D to aligned 3-D shares", 1, 12, 1, 1, 3, 4, 1, 3, true, 4},
      {"compact 3-D to 2-D shares", 3, 4, 1, 3, 2, 6, 2, 1, true, 12},
      {"3-D to 3-D, other channels", 3, 3, 1, 4, 3, 2, 1, 6, false, 4},
      {"2-D to 1-D shares", 2, 5, 3, 1, 1, 15, 1, 1, true, 15},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Tensor src;
    if (tc.src_dims == 1)
      src.create_1d(tc.sw, 4u, nullptr);
    else if (tc.src_dims == 2)
      src.create_2d(tc.sw, tc.sh, 4u, nullptr);
    else
      src.create_3d(tc.sw, tc.sh, tc.sc, 4u, nullptr);
    // Logical element i holds i.
    int n = 0;
    // Going through channel_ptr steps over the padding, so the numbering counts only real
    // elements.
    for (int q = 0; q < src.c; q++)
      for (int i = 0; i < src.w * src.h; i++)
        src.channel_ptr<float>(q)[i] = static_cast<float>(n++);
    Tensor dst = tc.dst_dims == 1   ? src.reshape_1d(tc.w, nullptr)
                 : tc.dst_dims == 2 ? src.reshape_2d(tc.w, tc.h, nullptr)
                                    : src.reshape_3d(tc.w, tc.h, tc.c, nullptr);
    ASSERT_FALSE(dst.empty());
    EXPECT_EQ(dst.data == src.data, tc.shares);
    EXPECT_EQ(dst.cstep, tc.cstep);
    n = 0;
    for (int q = 0; q < dst.c; q++)
      for (int i = 0; i < dst.w * dst.h; i++)
        ASSERT_EQ(dst.channel_ptr<float>(q)[i], static_cast<float>(n++));
  }
}

TEST(TensorTest, ReshapeToAnotherCountIsEmpty) {
  Tensor t;
  t.create_2d(3, 4, 4u, nullptr);
  EXPECT_TRUE(t.reshape_1d(11, nullptr).empty());
  EXPECT_TRUE(t.reshape_3d(2, 2, 4, nullptr).empty());
}

TEST(TensorTest, CloneIsDeepAndKeepsPacking) {
  Tensor t;
  t.create_3d_packed(3, 1, 2, 16u, 4, nullptr);
  // The total counts packed elements of four floats each: 3 per channel times 2 channels gives 24
  // floats.
  for (size_t i = 0; i < t.total() * 4; i++)
    t.ptr<float>()[i] = static_cast<float>(i);
  Tensor c = t.clone(nullptr);
  ASSERT_FALSE(c.empty());
  EXPECT_NE(c.data, t.data);
  EXPECT_EQ(c.elempack, 4);
  EXPECT_EQ(c.cstep, t.cstep);
  EXPECT_EQ(memcmp(c.data, t.data, t.total() * t.elemsize), 0);
  c.ptr<float>()[0] = -1.f;
  EXPECT_EQ(t.ptr<float>()[0], 0.f);
  EXPECT_TRUE(Tensor().clone(nullptr).empty());
}

TEST(TensorTest, ExternalMemoryIsNeverFreed) {
  float buffer[6] = {1, 2, 3, 4, 5, 6};
  {
    // A null count marks memory the tensor doesn't own. The buffer is on the stack, so freeing it
    // when t or its copy goes out of scope would be an error.
    Tensor t = Tensor::create_external(buffer, 2, 3, 2, 1, 1, 4u, 1);
    Tensor copy = t;
    EXPECT_EQ(t.refcount, nullptr);
    EXPECT_EQ(copy.ptr<float>()[5], 6.f);
  }
  EXPECT_EQ(buffer[0], 1.f);
}

}  // namespace
}  // namespace qvex
