// RingBuffer: a byte ring between one producer and one consumer thread,
// lock-free and allocation-free after creation, so that the real-time audio
// thread can use it. RingBufferHolder owns one.
//
//   nuvela::RingBufferHolder holder;
//   holder.Create(3840);                    // 3840 bytes (at most 10 MiB)
//   holder.Get()->Write(frame, 640);        // 640
//   holder.Get()->Read(out, 1000);          // 640: what was there
//
// Positions only grow; a position's slot is the position modulo the capacity.
// Both sides read both positions with acquire loads; each advances only its
// own position, with an atomic addition after copying its bytes.
//
// Threading: one writer thread and one reader thread at once. Clear and the
// holder's Create and Reset must not race with a reader or writer.
#ifndef NUVELA_BASE_CORE_RING_BUFFER_H_
#define NUVELA_BASE_CORE_RING_BUFFER_H_

#include <stdint.h>

#include <atomic>
#include <memory>

namespace nuvela {

// The error of a count that does not fit a signed 32-bit int.
inline constexpr int32_t kRingBufferCountError = -882;
// The largest buffer a holder makes.
inline constexpr uint32_t kMaxRingBufferBytes = 10485760;

// The capacity and the two positions of a ring.
class RingBufferCounters {
 public:
  explicit RingBufferCounters(uint32_t capacity) : capacity_(capacity) {}
  virtual ~RingBufferCounters() = default;

  uint32_t capacity() const { return capacity_; }
  virtual uint64_t GetReadPosition() const {
    return read_.load(std::memory_order_acquire);
  }
  virtual void SetReadPosition(uint64_t position) {
    read_.store(position, std::memory_order_release);
  }
  virtual void AddToReadPosition(uint64_t n) { read_.fetch_add(n); }
  virtual uint64_t GetWritePosition() const {
    return write_.load(std::memory_order_acquire);
  }
  virtual void SetWritePosition(uint64_t position) {
    write_.store(position, std::memory_order_release);
  }
  virtual void AddToWritePosition(uint64_t n) { write_.fetch_add(n); }

 private:
  const uint32_t capacity_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> write_{0};
};

class RingBuffer {
 public:
  // |capacity| bytes; a failed allocation leaves capacity 0, and every read
  // and write then moves 0 bytes.
  explicit RingBuffer(uint32_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer();

  // Copies up to |count| bytes in; returns the number written (at most the
  // free space), 0 for a null source or count ≤ 0, or kRingBufferCountError.
  int64_t Write(const void* source, int64_t count);
  // Copies up to |count| bytes out; returns the number read (at most the
  // readable bytes), 0 for a null destination or count ≤ 0, or
  // kRingBufferCountError.
  int64_t Read(void* destination, int64_t count);

  // Bytes ready to read: 0 … capacity.
  uint32_t AvailableToRead() const;
  uint32_t AvailableToWrite() const;
  uint32_t Capacity() const { return counters_->capacity(); }
  // Empties the ring (read position, then write position, to 0).
  void Clear();

 private:
  uint8_t* storage_;
  bool owns_storage_ = true;
  std::unique_ptr<RingBufferCounters> counters_;
};

class RingBufferHolder {
 public:
  RingBufferHolder() = default;
  RingBufferHolder(const RingBufferHolder&) = delete;
  RingBufferHolder& operator=(const RingBufferHolder&) = delete;

  // Replaces the held ring with a new one of min(|size|, 10 MiB) bytes.
  void Create(uint32_t size);
  // Destroys the held ring.
  void Reset() { buffer_.reset(); }
  RingBuffer* Get() const { return buffer_.get(); }

 private:
  std::unique_ptr<RingBuffer> buffer_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_RING_BUFFER_H_
