// SharedByteBuffer: the copy-on-write byte buffer that audio frames, report
// packets and HTTP bodies share between components. Copies share one
// reference-counted storage; a writer gets a private copy first, so bytes
// that another holder sees never change.
//
//   nuvela::SharedByteBuffer a = nuvela::SharedByteBuffer::FromBytes("abc", 3);
//   nuvela::SharedByteBuffer b = a;        // shares a's storage
//   b.MutableData()[0] = 'x';              // b copies first: a still "abc"
//   b.SetSize(2);                          // "xb", a smaller view
//
// A buffer is a view (offset, size) into a PooledByteArray held by the
// storage. Bytes added by growing are uninitialised.
//
// Threading: a buffer may be copied to and read on several threads at once;
// the reference count is atomic (increment relaxed, decrement with full
// ordering, uniqueness tested with an acquiring load). Each buffer object is
// used by one thread at a time.
#ifndef NUVELA_BASE_CORE_SHARED_BYTE_BUFFER_H_
#define NUVELA_BASE_CORE_SHARED_BYTE_BUFFER_H_

#include <stdint.h>

#include <string>

#include "nuvela_base/core/pooled_memory.h"

namespace nuvela {

class SharedByteBuffer {
 public:
  // Empty: no storage, offset 0, size 0.
  SharedByteBuffer() = default;
  // Storage when either figure is non-zero: the array resized to |size| and
  // reserved to |capacity|.
  SharedByteBuffer(uint64_t size, uint64_t capacity);
  SharedByteBuffer(const SharedByteBuffer& other);
  SharedByteBuffer& operator=(const SharedByteBuffer& other);
  SharedByteBuffer(SharedByteBuffer&& other) noexcept;
  SharedByteBuffer& operator=(SharedByteBuffer&& other) noexcept;
  ~SharedByteBuffer();

  // A private copy of |length| bytes (no storage for 0).
  static SharedByteBuffer FromBytes(const void* data, uint64_t length);
  static SharedByteBuffer FromString(const std::string& text);
  // |n| uninitialised bytes; the empty buffer for 0.
  static SharedByteBuffer WithSize(uint64_t n);

  // The visible bytes (null without storage).
  const uint8_t* Data() const;
  uint64_t Size() const { return size_; }
  bool IsEmpty() const { return size_ == 0; }

  // Writable visible bytes: unshares first. Null without storage.
  uint8_t* MutableData();

  // Makes the storage private with room for |n| bytes from the offset,
  // copying the visible bytes and moving the offset to 0 when needed.
  void UnshareAndReserve(uint64_t n);

  // Grows (unsharing, keeping the visible bytes) or shrinks the view.
  void SetSize(uint64_t n);

  // Room for |n| bytes from the offset; a shared storage with enough room
  // stays shared.
  void EnsureCapacity(uint64_t n);

  // Size 0; other holders keep their bytes.
  void Clear();

  // Replaces the bytes with a copy of |length| bytes of |data|.
  void SetData(const void* data, uint64_t length);

  // Bytes from the offset to the end of the storage's capacity (0 without
  // storage).
  uint64_t Capacity() const;

  // Whether another buffer shares this one's storage (tests and diagnostics).
  bool IsShared() const;

 private:
  struct Storage;

  static Storage* NewStorage();
  static void Ref(Storage* storage);
  static void Unref(Storage* storage);
  // Replaces the storage with a new private one reserved to |reserve|
  // holding a copy of the visible bytes (or none when |copy| is false).
  void ReplaceStorage(uint64_t reserve, bool copy);

  Storage* storage_ = nullptr;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

// Builds a packet in a pooled byte array reserved to 4096 bytes.
class ByteWriter {
 public:
  ByteWriter();
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  // Writes |length| bytes at the write position, growing the array as
  // needed, and moves the position past them.
  void Write(const void* data, uint64_t length);
  // Moves the write position to |position|; the array grows (uninitialised)
  // when the position lies past its end.
  void Seek(uint64_t position);

  uint64_t position() const { return position_; }
  const uint8_t* data() const { return array_.data(); }
  uint64_t size() const { return array_.size(); }

 private:
  uint64_t position_ = 0;
  PooledByteArray array_;
};

}  // namespace nuvela

#endif  // NUVELA_BASE_CORE_SHARED_BYTE_BUFFER_H_
