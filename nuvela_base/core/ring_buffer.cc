/*
 * Moves bytes through a fixed ring whose two positions live in the counters object. Write takes
 * the smaller of the request and the free space, copies from the write position's slot, then
 * advances that position; Read mirrors it. A request that doesn't fit is cut short, so callers
 * must use the returned count.
 */
#include "nuvela_base/core/ring_buffer.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

namespace nuvela {

// storage_ is declared before counters_, so it is already set when the counters' capacity is
// chosen.
RingBuffer::RingBuffer(uint32_t capacity)
    : storage_(new (std::nothrow) uint8_t[capacity]),
      counters_(std::make_unique<RingBufferCounters>(storage_ ? capacity : 0)) {
}

RingBuffer::~RingBuffer() {
  if (owns_storage_)
    delete[] storage_;
}

uint32_t RingBuffer::AvailableToRead() const {
  const uint64_t write = counters_->GetWritePosition();
  const uint64_t read = counters_->GetReadPosition();
  if (write < read)
    return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(write - read, counters_->capacity()));
}

uint32_t RingBuffer::AvailableToWrite() const {
  return counters_->capacity() - AvailableToRead();
}

int64_t RingBuffer::Write(const void* source, int64_t count) {
  // Capacity 0 must stop here, since the slot is found with a modulo by it.
  if (!source || count <= 0 || !storage_ || counters_->capacity() == 0)
    return 0;
  // Tested before the cast to 32 bits, which would turn 2^32 into 0.
  if (count > std::numeric_limits<int32_t>::max())
    return kRingBufferCountError;
  const uint32_t capacity = counters_->capacity();
  const uint32_t n =
      std::min<uint32_t>(static_cast<uint32_t>(count), AvailableToWrite());
  if (n == 0)
    return 0;
  const uint32_t slot =
      static_cast<uint32_t>(counters_->GetWritePosition() % capacity);
  const uint8_t* bytes = static_cast<const uint8_t*>(source);
  // With capacity 8, slot 6 and n 5, 2 bytes go to the end and 3 to the start.
  const uint32_t first = std::min(n, capacity - slot);
  memcpy(storage_ + slot, bytes, first);
  memcpy(storage_, bytes + first, n - first);
  // Advancing last publishes the bytes: a reader that sees the new position also sees them.
  counters_->AddToWritePosition(n);
  return n;
}

int64_t RingBuffer::Read(void* destination, int64_t count) {
  if (!destination || count <= 0 || !storage_ || counters_->capacity() == 0)
    return 0;
  if (count > std::numeric_limits<int32_t>::max())
    return kRingBufferCountError;
  const uint32_t capacity = counters_->capacity();
  const uint32_t n =
      std::min<uint32_t>(static_cast<uint32_t>(count), AvailableToRead());
  if (n == 0)
    return 0;
  const uint32_t slot =
      static_cast<uint32_t>(counters_->GetReadPosition() % capacity);
  uint8_t* bytes = static_cast<uint8_t*>(destination);
  const uint32_t first = std::min(n, capacity - slot);
  memcpy(bytes, storage_ + slot, first);
  memcpy(bytes + first, storage_, n - first);
  // Until this addition the writer counts these slots as taken, so it can't overwrite them during
  // the copy.
  counters_->AddToReadPosition(n);
  return n;
}

void RingBuffer::Clear() {
  counters_->SetReadPosition(0);
  counters_->SetWritePosition(0);
}

void RingBufferHolder::Create(uint32_t size) {
  buffer_ = std::make_unique<RingBuffer>(std::min(size, kMaxRingBufferBytes));
}

}  // namespace nuvela
