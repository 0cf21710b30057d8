/*
 * Exercises the ring buffer's contract on a ten-element buffer of int16_t that the fixture makes
 * afresh for each test. The tests steer the read and write positions up to and across the physical
 * end of the array, then compare returned counts, element values and logged state changes. Ramps
 * of consecutive numbers serve as data, so a lost, repeated or reordered element shows up as a
 * wrong value. Null handles and null data pointers are tried without the fixture.
 */
#include "src/common/audio_ring_buffer.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/test/log_capture.h"

namespace {

std::vector<int16_t> Ramp(int16_t first, size_t n) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class RingBufferTest : public testing::Test {
 protected:
  void SetUp() override {
    rb_ = VekRingBuffer_Create(kCapacity, sizeof(int16_t));
    ASSERT_NE(nullptr, rb_);
  }
  void TearDown() override { EXPECT_EQ(nullptr, VekRingBuffer_Free(rb_)); }

  static constexpr size_t kCapacity = 10;
  VekRingBuffer* rb_ = nullptr;
};

TEST_F(RingBufferTest, CreateRefusesZeroSizes) {
  EXPECT_EQ(nullptr, VekRingBuffer_Create(0, 2));
  EXPECT_EQ(nullptr, VekRingBuffer_Create(10, 0));
  // SIZE_MAX x 4 bytes does not fit in size_t, so the creation has to fail rather than work from a
  // wrapped product.
  EXPECT_EQ(nullptr, VekRingBuffer_Create(SIZE_MAX, 4));
}

TEST_F(RingBufferTest, OverrunIsLoggedOnlyOnStateChanges) {
  VekLogCapture log;
  const std::vector<int16_t> data = Ramp(1, kCapacity);
  EXPECT_EQ(kCapacity, VekRingBuffer_WriteAudioData(rb_, data.data(), kCapacity));
  EXPECT_EQ(kCapacity, VekRingBuffer_AvailableToRead(rb_));
  EXPECT_EQ(0u, VekRingBuffer_AvailableToWrite(rb_));
  EXPECT_EQ(0u, log.Lines().size());

  // Both writes find no room, but only the first changes the state, so one line covers the two.
  EXPECT_EQ(0u, VekRingBuffer_WriteAudioData(rb_, data.data(), 1));
  EXPECT_EQ(0u, VekRingBuffer_WriteAudioData(rb_, data.data(), 3));
  EXPECT_EQ(1u, log.Count("ringbuffer: data overrun state 0 -> 1"));
  EXPECT_EQ(1u, log.Lines().size());
  EXPECT_EQ(-1, log.Lines()[0].level);

  int16_t out[4];
  // Taking 4 leaves 5 to 10 in the buffer and 4 free places. The write of 2 fits whole, which ends
  // the overrun; the next one offers 5 elements for the last 2 places and starts it again.
  EXPECT_EQ(4u, VekRingBuffer_ReadAudioData(rb_, out, 4));
  EXPECT_EQ(2u, VekRingBuffer_WriteAudioData(rb_, data.data(), 2));
  EXPECT_EQ(1u, log.Count("ringbuffer: data overrun state 1 -> 0"));
  // A partial write keeps what fits, in order, and drops the rest.
  EXPECT_EQ(2u, VekRingBuffer_WriteAudioData(rb_, data.data() + 5, 5));
  EXPECT_EQ(2u, log.Count("overrun state 0 -> 1"));
  int16_t all[kCapacity];
  EXPECT_EQ(kCapacity, VekRingBuffer_ReadAudioData(rb_, all, kCapacity));
  // 5 to 10 are left of the first write, 1 and 2 come from the write that fitted, 6 and 7 are the
  // part of the last one that was kept.
  const int16_t expected[kCapacity] = {5, 6, 7, 8, 9, 10, 1, 2, 6, 7};
  for (size_t i = 0; i < kCapacity; ++i)
    EXPECT_EQ(expected[i], all[i]) << i;
}

TEST_F(RingBufferTest, ShortReadsZeroFillAndLogUnderrunOnce) {
  VekLogCapture log;
  int16_t out[10];
  // 77 marks places the read did not touch, so the zeros checked below must have been written by
  // it.
  std::fill(out, out + 10, 77);
  EXPECT_EQ(0u, VekRingBuffer_ReadAudioData(rb_, out, 10));
  for (int16_t v : out)
    EXPECT_EQ(0, v);
  EXPECT_EQ(1u, log.Count("ringbuffer: data underrun state 0 -> 1"));

  const std::vector<int16_t> data = Ramp(1, 4);
  VekRingBuffer_WriteAudioData(rb_, data.data(), 4);
  std::fill(out, out + 10, 77);
  EXPECT_EQ(4u, VekRingBuffer_ReadAudioData(rb_, out, 10));
  const int16_t expected[10] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(expected[i], out[i]) << i;
  EXPECT_EQ(1u, log.Lines().size());

  VekRingBuffer_WriteAudioData(rb_, data.data(), 4);
  EXPECT_EQ(2u, VekRingBuffer_ReadAudioData(rb_, out, 2));
  EXPECT_EQ(1u, log.Count("underrun state 1 -> 0"));
}

// Reads and writes of every size pair keep FIFO order across the physical
// end of the array, including the zero-copy primitive read.
TEST_F(RingBufferTest, FifoOrderAcrossTheEnd) {
  VekLogCapture quiet;
  for (size_t write_size = 1; write_size <= kCapacity; ++write_size) {
    for (size_t read_size = 1; read_size <= kCapacity; ++read_size) {
      SCOPED_TRACE(testing::Message() << write_size << "/" << read_size);
      VekRingBuffer_Clear(rb_);
      int16_t next_in = 0, next_out = 0;
      for (int round = 0; round < 40; ++round) {
        const std::vector<int16_t> block = Ramp(next_in, write_size);
        // Only the accepted count moves the ramp on, so dropped elements are offered again next
        // round. With write size 10 and read size 1, round 0 accepts 10 and round 1 just 1.
        next_in = static_cast<int16_t>(
            next_in + VekRingBuffer_WriteAudioData(rb_, block.data(), write_size));
        int16_t out[kCapacity];
        void* place = nullptr;
        const size_t got =
            round % 2 ? VekRingBuffer_ReadAudioData(rb_, out, read_size)
                      : VekRingBuffer_Read(rb_, &place, out, read_size);
        const int16_t* values =
            round % 2 || !place ? out : static_cast<const int16_t*>(place);
        for (size_t i = 0; i < got; ++i)
          ASSERT_EQ(next_out++, values[i]);
        ASSERT_EQ(VekRingBuffer_AvailableToRead(rb_) +
                      VekRingBuffer_AvailableToWrite(rb_),
                  kCapacity);
      }
    }
  }
}

TEST_F(RingBufferTest, ZeroCopyReadPointsIntoTheBuffer) {
  const std::vector<int16_t> data = Ramp(1, 6);
  VekRingBuffer_WriteAudioData(rb_, data.data(), 6);
  int16_t scratch[4];
  void* place = nullptr;
  EXPECT_EQ(4u, VekRingBuffer_Read(rb_, &place, scratch, 4));
  EXPECT_EQ(static_cast<void*>(rb_->data), place);
  // Spanning the end, the elements are copied and the pointer says so.
  VekRingBuffer_WriteAudioData(rb_, data.data(), 6);
  // Elements 5 and 6 wait at places 4 and 5; the second write filled places 6 to 9 and then 0 and
  // 1. The 8 elements therefore wrap round the end and cannot be handed out in place.
  int16_t spanning[8];
  EXPECT_EQ(8u, VekRingBuffer_Read(rb_, &place, spanning, 8));
  EXPECT_EQ(static_cast<void*>(spanning), place);
  const int16_t expected[8] = {5, 6, 1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(expected[i], spanning[i]);
}

TEST_F(RingBufferTest, MovingBackReExposesWhatWasRead) {
  VekLogCapture quiet;
  const std::vector<int16_t> data = Ramp(1, 8);
  // Put the read position near the end so the moves cross it.
  VekRingBuffer_WriteAudioData(rb_, data.data(), 8);
  int16_t out[8];
  VekRingBuffer_ReadAudioData(rb_, out, 8);
  // These five land in places 8, 9, 0, 1 and 2, so the move back by 5 goes from 3 across the end
  // to 8.
  VekRingBuffer_WriteAudioData(rb_, data.data(), 5);
  EXPECT_EQ(5u, VekRingBuffer_ReadAudioData(rb_, out, 5));
  EXPECT_EQ(-5, VekRingBuffer_MoveReadPointer(rb_, -5));
  int16_t again[5];
  EXPECT_EQ(5u, VekRingBuffer_ReadAudioData(rb_, again, 5));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(out[i], again[i]);

  // Forward moves are limited to what is readable, backward ones to the free
  // space.
  VekRingBuffer_WriteAudioData(rb_, data.data(), 3);
  EXPECT_EQ(3, VekRingBuffer_MoveReadPointer(rb_, 7));
  EXPECT_EQ(0u, VekRingBuffer_AvailableToRead(rb_));
  // An empty buffer has all 10 places free, so -100 is cut to -10 and the whole storage becomes
  // readable again, leaving no room to write.
  EXPECT_EQ(-static_cast<ptrdiff_t>(kCapacity),
            VekRingBuffer_MoveReadPointer(rb_, -100));
  EXPECT_EQ(kCapacity, VekRingBuffer_AvailableToRead(rb_));
  EXPECT_EQ(0u, VekRingBuffer_AvailableToWrite(rb_));
}

TEST_F(RingBufferTest, ClearEmptiesAndZeroes) {
  VekLogCapture quiet;
  const std::vector<int16_t> data = Ramp(1, kCapacity);
  VekRingBuffer_WriteAudioData(rb_, data.data(), kCapacity);
  VekRingBuffer_WriteAudioData(rb_, data.data(), 1);  // overrun state 1
  VekRingBuffer_Clear(rb_);
  EXPECT_EQ(0u, VekRingBuffer_AvailableToRead(rb_));
  EXPECT_EQ(0, rb_->overrun);
  // Stepping back over the whole storage exposes every place. Had Clear reset only the positions,
  // the old ramp would be read here instead of zeros.
  EXPECT_EQ(-static_cast<ptrdiff_t>(kCapacity),
            VekRingBuffer_MoveReadPointer(rb_, -static_cast<ptrdiff_t>(kCapacity)));
  int16_t out[kCapacity];
  VekRingBuffer_ReadAudioData(rb_, out, kCapacity);
  for (int16_t v : out)
    EXPECT_EQ(0, v);
}

TEST(RingBufferNullTest, NullHandleDoesNothing) {
  int16_t data[4] = {1, 2, 3, 4};
  void* place = nullptr;
  EXPECT_EQ(0u, VekRingBuffer_WriteAudioData(nullptr, data, 4));
  EXPECT_EQ(0u, VekRingBuffer_ReadAudioData(nullptr, data, 4));
  EXPECT_EQ(0u, VekRingBuffer_Read(nullptr, &place, data, 4));
  EXPECT_EQ(0, VekRingBuffer_MoveReadPointer(nullptr, -3));
  EXPECT_EQ(0u, VekRingBuffer_AvailableToRead(nullptr));
  EXPECT_EQ(0u, VekRingBuffer_AvailableToWrite(nullptr));
  VekRingBuffer_Clear(nullptr);
  EXPECT_EQ(nullptr, VekRingBuffer_Free(nullptr));
  // With a null handle the read does not even zero-fill its destination, and the pointer argument
  // keeps its value.
  EXPECT_EQ(1, data[0]);
  EXPECT_EQ(nullptr, place);

  VekRingBuffer* rb = VekRingBuffer_Create(4, 2);
  EXPECT_EQ(0u, VekRingBuffer_WriteAudioData(rb, nullptr, 4));
  EXPECT_EQ(0u, VekRingBuffer_ReadAudioData(rb, nullptr, 4));
  VekRingBuffer_Free(rb);
}

}  // namespace
