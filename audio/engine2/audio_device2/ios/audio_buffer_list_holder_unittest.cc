/*
 * Checks that the buffer holder zeroes its memory, grows on demand, ignores smaller requests and
 * has no data block at capacity zero.
 */
#include "audio/engine2/audio_device2/ios/audio_buffer_list_holder.h"

#include <string.h>

#include "gtest/gtest.h"

namespace nuvela {
namespace {

TEST(AudioBufferListHolderTest, GrowsNeverShrinks) {
  AudioBufferListHolder holder(3840);
  AudioBufferList* list = holder.list();
  ASSERT_EQ(1u, list->mNumberBuffers);
  EXPECT_EQ(3840u, list->mBuffers[0].mDataByteSize);
  EXPECT_EQ(0u, list->mBuffers[0].mNumberChannels);
  const uint8_t* data = static_cast<uint8_t*>(list->mBuffers[0].mData);
  ASSERT_NE(nullptr, data);
  for (int i = 0; i < 3840; ++i)
    ASSERT_EQ(0, data[i]);
  memset(list->mBuffers[0].mData, 0x55, 3840);  // writable to the end
  list->mBuffers[0].mDataByteSize = 100;         // the owner's business
  // 1920 is below the 3840 held, so both pointers stay valid and the byte size of 100 survives.
  EXPECT_EQ(list, holder.EnsureCapacity(1920)->list());
  EXPECT_EQ(data, list->mBuffers[0].mData);
  EXPECT_EQ(100u, list->mBuffers[0].mDataByteSize);
  // Growth rebuilds the list, so the byte size becomes 7680 instead of 100, and list() must be
  // read again.
  holder.EnsureCapacity(7680);
  EXPECT_EQ(7680u, holder.capacity());
  EXPECT_EQ(7680u, holder.list()->mBuffers[0].mDataByteSize);
  memset(holder.list()->mBuffers[0].mData, 0x11, 7680);
}

TEST(AudioBufferListHolderTest, ZeroCapacityHasNoData) {
  AudioBufferListHolder holder(0);
  EXPECT_EQ(nullptr, holder.list()->mBuffers[0].mData);
  EXPECT_EQ(0u, holder.list()->mBuffers[0].mDataByteSize);
  // 0 is not below 0, so nothing is rebuilt; the request for 16 then allocates the first data
  // block.
  holder.EnsureCapacity(0);
  EXPECT_EQ(nullptr, holder.list()->mBuffers[0].mData);
  holder.EnsureCapacity(16);
  EXPECT_NE(nullptr, holder.list()->mBuffers[0].mData);
}

}  // namespace
}  // namespace nuvela
