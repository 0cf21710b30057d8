/*
 * Stores a byte stream in one block of storage and tracks it with absolute positions: the held
 * bytes run from begin_ to write_, and read_ marks the reader. Writes advance write_ and pull
 * begin_ along once the storage is full, while reads move only read_. A seek may leave read_ past
 * write_, or empty the ring at its target. The storage offset of a position is its remainder by
 * the capacity, so a new capacity means laying the bytes out again. Methods ending in Locked
 * expect mutex_ to be held already.
 */
#include "audio/engine2/bgm_service/audio_bgm_pcm_ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace nuvela {

int64_t AudioBgmPcmRingBuffer::CapacityLocked() const {
  return static_cast<int64_t>(storage_.Capacity());
}

// Counts unread bytes and kept history as occupied. With capacity 1000, history 300, write 900 and
// read 500, the 700 bytes from 200 on are occupied and 300 are free. A reader past the writes
// could give more than the capacity, hence the upper bound.
int64_t AudioBgmPcmRingBuffer::FreeSpaceLocked() const {
  const int64_t capacity = CapacityLocked();
  const int64_t read = read_.load();
  const int64_t kept = std::min(read - begin_, history_limit_);
  return std::max<int64_t>(
      0, std::min(capacity, capacity - (write_ - (read - kept))));
}

void AudioBgmPcmRingBuffer::CopyIn(uint8_t* storage,
                                   int64_t capacity,
                                   int64_t position,
                                   const uint8_t* bytes,
                                   int64_t length) {
  // Needs a length of at most the capacity, so that two pieces are enough. With capacity 1000, 300
  // bytes for position 900 go to offsets 900 to 999 and then 0 to 199.
  const int64_t at = position % capacity;
  const int64_t first = std::min(length, capacity - at);
  memcpy(storage + at, bytes, static_cast<size_t>(first));
  if (first < length)
    memcpy(storage, bytes + first, static_cast<size_t>(length - first));
}

void AudioBgmPcmRingBuffer::CopyOut(const uint8_t* storage,
                                    int64_t capacity,
                                    int64_t position,
                                    uint8_t* bytes,
                                    int64_t length) const {
  const int64_t at = position % capacity;
  const int64_t first = std::min(length, capacity - at);
  memcpy(bytes, storage + at, static_cast<size_t>(first));
  if (first < length)
    memcpy(bytes + first, storage, static_cast<size_t>(length - first));
}

bool AudioBgmPcmRingBuffer::Write(const void* bytes, int64_t length) {
  if (!bytes || length < 0)
    return false;
  if (length == 0)
    return true;
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t capacity = CapacityLocked();
  if (capacity <= 0 || FreeSpaceLocked() < length)
    return false;
  // The whole capacity must be visible (and private) to write anywhere in
  // it; after Attach or GetBuffer only the written part is.
  if (static_cast<int64_t>(storage_.Size()) != capacity)
    storage_.SetSize(static_cast<uint64_t>(capacity));
  uint8_t* storage = storage_.MutableData();
  if (!storage)
    return false;
  CopyIn(storage, capacity, write_, static_cast<const uint8_t*>(bytes), length);
  write_ += length;
  // Moves begin_ past the bytes just overwritten: with capacity 1000 and write_ at 1500 it becomes
  // 500. The free-space test above ensures that these were neither unread nor kept history.
  if (write_ - begin_ > capacity)
    begin_ = write_ - capacity;
  return true;
}

bool AudioBgmPcmRingBuffer::Read(void* destination, int64_t length) {
  if (!destination || length < 0)
    return false;
  if (length == 0)
    return true;
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t capacity = CapacityLocked();
  const int64_t read = read_.load();
  const uint8_t* storage = storage_.Data();
  if (capacity <= 0 || !storage || write_ - read < length)
    return false;
  CopyOut(storage, capacity, read, static_cast<uint8_t*>(destination), length);
  read_.store(read + length);
  return true;
}

int64_t AudioBgmPcmRingBuffer::ReadUpTo(void* destination, int64_t length) {
  if (!destination || length <= 0)
    return 0;
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t capacity = CapacityLocked();
  const int64_t read = read_.load();
  const uint8_t* storage = storage_.Data();
  // Negative when a seek left the reader beyond the writes; the check below then returns 0 and
  // read_ stays put.
  const int64_t count = std::min(length, write_ - read);
  if (capacity <= 0 || !storage || count <= 0)
    return 0;
  CopyOut(storage, capacity, read, static_cast<uint8_t*>(destination), count);
  read_.store(read + count);
  return count;
}

// The bytes come out in stream order, not reversed, and read_ ends at the first of them. A zero
// length has no early success here, unlike in Read: it fails while there is no storage.
bool AudioBgmPcmRingBuffer::ReadBackward(void* destination, int64_t length) {
  if (!destination || length < 0)
    return false;
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t capacity = CapacityLocked();
  const int64_t read = read_.load();
  const uint8_t* storage = storage_.Data();
  // Beyond the writes there is nothing behind the reader to give back.
  if (capacity <= 0 || !storage || read > write_ || read - begin_ < length)
    return false;
  CopyOut(storage, capacity, read - length, static_cast<uint8_t*>(destination),
          length);
  read_.store(read - length);
  return true;
}

int64_t AudioBgmPcmRingBuffer::Seek(int64_t position) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t p = std::max<int64_t>(position, 0);
  int64_t result = 0;
  if (p < begin_) {
    result = p - begin_;
    // Emptying the ring at the target lets the next write supply position p. With 500 to 1499
    // held, seeking to 400 returns -100 and leaves nothing held.
    begin_ = p;
    write_ = p;
  } else if (p > write_) {
    // The held bytes stay, and writes go on from write_, so they must fill the gap before anything
    // can be read.
    result = p - write_;
  }
  read_.store(p);
  return result;
}

void AudioBgmPcmRingBuffer::Reset(int64_t position) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t p = std::max<int64_t>(position, 0);
  begin_ = p;
  write_ = p;
  read_.store(p);
}

void AudioBgmPcmRingBuffer::Reserve(int64_t capacity) {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t old_capacity = CapacityLocked();
  if (capacity <= old_capacity)
    return;
  // A position gets another offset under a new capacity: 1200 lies at 200 in a ring of 1000 and at
  // 1200 in one of 4000. So the bytes are taken out in stream order and then placed afresh.
  const int64_t held = write_ - begin_;
  std::vector<uint8_t> copy;
  if (held > 0 && storage_.Data()) {
    copy.resize(static_cast<size_t>(held));
    CopyOut(storage_.Data(), old_capacity, begin_, copy.data(), held);
  }
  storage_ = SharedByteBuffer(static_cast<uint64_t>(capacity),
                              static_cast<uint64_t>(capacity));
  if (!copy.empty()) {
    CopyIn(storage_.MutableData(), CapacityLocked(), begin_, copy.data(), held);
  }
}

void AudioBgmPcmRingBuffer::SetHistoryLimit(int64_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Limited by the capacity at the time of the call: set on a ring without storage it becomes 0,
  // and a later Reserve does not raise it.
  history_limit_ = std::min(CapacityLocked(), std::max<int64_t>(bytes, 0));
}

bool AudioBgmPcmRingBuffer::Attach(const SharedByteBuffer& buffer) {
  std::lock_guard<std::mutex> hold(mutex_);
  storage_ = buffer;
  write_ = static_cast<int64_t>(buffer.Size());
  read_.store(0);
  return true;
}

SharedByteBuffer AudioBgmPcmRingBuffer::GetBuffer() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Never beyond the capacity: a ring that wrapped holds a capacity's worth.
  const int64_t size = std::min(write_, CapacityLocked());
  if (storage_.Data() || size > 0)
    storage_.SetSize(static_cast<uint64_t>(std::max<int64_t>(size, 0)));
  return storage_;
}

int64_t AudioBgmPcmRingBuffer::begin() {
  std::lock_guard<std::mutex> hold(mutex_);
  return begin_;
}

int64_t AudioBgmPcmRingBuffer::write_position() {
  std::lock_guard<std::mutex> hold(mutex_);
  return write_;
}

int64_t AudioBgmPcmRingBuffer::capacity() {
  std::lock_guard<std::mutex> hold(mutex_);
  return CapacityLocked();
}

int64_t AudioBgmPcmRingBuffer::FreeSpace() {
  std::lock_guard<std::mutex> hold(mutex_);
  return FreeSpaceLocked();
}

int64_t AudioBgmPcmRingBuffer::Available() {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::max<int64_t>(0, write_ - read_.load());
}

int64_t AudioBgmPcmRingBuffer::Behind() {
  std::lock_guard<std::mutex> hold(mutex_);
  const int64_t read = read_.load();
  if (write_ < read)
    return 0;
  return std::max<int64_t>(0, read - begin_);
}

}  // namespace nuvela
