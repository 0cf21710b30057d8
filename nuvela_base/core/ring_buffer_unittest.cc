/*
 * Checks the ring's byte counts, order and limits, first on one thread and then with a producer
 * and a consumer running together. Apart from the holder test, the rings are tiny, so full, empty
 * and wrapped states come up after a few calls. The threaded test depends on short counts: both
 * sides go on from what Write and Read return.
 */
#include "nuvela_base/core/ring_buffer.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(RingBufferTest, HolderCapsTheSizeAtTenMebibytes) {
  RingBufferHolder holder;
  holder.Create(20 * 1024 * 1024);
  ASSERT_NE(nullptr, holder.Get());
  EXPECT_EQ(kMaxRingBufferBytes, holder.Get()->Capacity());
  // The source is twice the cap, so the write is cut to the room there is and fills the ring.
  std::vector<uint8_t> big(20 * 1024 * 1024, 1);
  EXPECT_EQ(10485760, holder.Get()->Write(big.data(), big.size()));
  EXPECT_EQ(0u, holder.Get()->AvailableToWrite());
  holder.Create(16);
  EXPECT_EQ(16u, holder.Get()->Capacity());
  EXPECT_EQ(0u, holder.Get()->AvailableToRead());
  holder.Reset();
  EXPECT_EQ(nullptr, holder.Get());
}

TEST(RingBufferTest, ReadsAndWritesTable) {
  // Rows run in order, and each starts from the state that the row before it left.
  struct Case {
    const char* what;
    bool write;
    int64_t count;
    bool null_pointer;
    int64_t expected;
    uint32_t readable_after;
  };
  // One buffer of 8 bytes through the whole table.
  const Case kCases[] = {
      {"read from empty", false, 4, false, 0, 0},
      {"null source", true, 4, true, 0, 0},
      {"zero count", true, 0, false, 0, 0},
      {"negative count", true, -3, false, 0, 0},
      {"write 6", true, 6, false, 6, 6},
      {"write past full", true, 6, false, 2, 8},
      {"write into full", true, 1, false, 0, 8},
      {"null destination", false, 4, true, 0, 8},
      {"read 5", false, 5, false, 5, 3},
      {"wrapping write", true, 4, false, 4, 7},
      {"read all", false, 100, false, 7, 0},
      {"count too big", true, int64_t{1} << 32, false, kRingBufferCountError,
       0},
  };
  // Write and read positions go 6/0, 8/0, 8/5, 12/5, 12/12. The row named "wrapping write" starts
  // at slot 0 (8 % 8) and goes in as one piece; it is the read of 7 that is split, 3 bytes from
  // slot 5 and 4 from slot 0.
  RingBuffer ring(8);
  uint8_t in[16], out[16];
  for (int i = 0; i < 16; ++i)
    in[i] = static_cast<uint8_t>(i);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const int64_t n = c.write
                          ? ring.Write(c.null_pointer ? nullptr : in, c.count)
                          : ring.Read(c.null_pointer ? nullptr : out, c.count);
    EXPECT_EQ(c.expected, n);
    EXPECT_EQ(c.readable_after, ring.AvailableToRead());
    EXPECT_EQ(8u - c.readable_after, ring.AvailableToWrite());
  }
}

TEST(RingBufferTest, WrappedBytesComeBackInOrder) {
  RingBuffer ring(10);
  uint8_t scratch[10];
  ASSERT_EQ(7, ring.Write("abcdefg", 7));
  ASSERT_EQ(7, ring.Read(scratch, 7));
  // The write slot is 7: three bytes at the end, five at the start.
  ASSERT_EQ(8, ring.Write("01234567", 8));
  uint8_t out[8];
  ASSERT_EQ(8, ring.Read(out, 8));
  EXPECT_EQ(0, memcmp(out, "01234567", 8));
}

TEST(RingBufferTest, ClearEmpties) {
  RingBuffer ring(4);
  ASSERT_EQ(3, ring.Write("abc", 3));
  ring.Clear();
  EXPECT_EQ(0u, ring.AvailableToRead());
  EXPECT_EQ(4u, ring.AvailableToWrite());
}

TEST(RingBufferTest, ZeroCapacityMovesNothing) {
  // An array of length 0 still gets a non-null pointer, so it is the capacity test in Write and
  // Read that returns 0 here.
  RingBuffer ring(0);
  uint8_t byte = 0;
  EXPECT_EQ(0u, ring.Capacity());
  EXPECT_EQ(0, ring.Write(&byte, 1));
  EXPECT_EQ(0, ring.Read(&byte, 1));
}

// One producer and one consumer move a counting sequence through a small
// ring; the consumer must see every byte once, in order.
TEST(RingBufferTest, OneProducerOneConsumer) {
  // The sizes 61, 37 and 53 share no factor, so full chunks start at shifting slots and get split
  // in different places.
  RingBuffer ring(61);
  constexpr int kTotal = 200000;
  std::thread producer([&] {
    int sent = 0;
    uint8_t chunk[37];
    while (sent < kTotal) {
      const int n = std::min<int>(37, kTotal - sent);
      // Each byte is the low 8 bits of its stream index, so one lost or repeated byte shifts the
      // sequence and fails the check.
      for (int i = 0; i < n; ++i)
        chunk[i] = static_cast<uint8_t>(sent + i);
      int offset = 0;
      while (offset < n) {
        // Write may take only part of the chunk; the rest is offered again after the consumer has
        // had a chance to make room.
        offset += static_cast<int>(ring.Write(chunk + offset, n - offset));
        if (offset < n)
          std::this_thread::yield();
      }
      sent += n;
    }
  });
  int received = 0;
  bool in_order = true;
  uint8_t chunk[53];
  while (received < kTotal) {
    const int n = static_cast<int>(ring.Read(chunk, sizeof(chunk)));
    for (int i = 0; i < n; ++i)
      in_order &= chunk[i] == static_cast<uint8_t>(received + i);
    received += n;
    if (n == 0)
      std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(kTotal, received);
}

}  // namespace
}  // namespace nuvela
