/*
 * Implements copy-on-write bytes over a counted Storage, and a growing packet writer. Copying a
 * buffer adds a reference and copies the view. Before an operation would change an array that
 * others hold, the buffer moves to a fresh Storage, usually through ReplaceStorage; shrinking only
 * lowers size_ and so leaves a shared storage alone. Unref frees the storage with its last
 * reference, so each storage_ pointer must account for exactly one.
 */
#include "nuvela_base/core/shared_byte_buffer.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace nuvela {

// The count starts at 1 for the buffer that creates the storage, so no Ref follows NewStorage.
struct SharedByteBuffer::Storage {
  std::atomic<int32_t> references{1};
  PooledByteArray array;
};

SharedByteBuffer::Storage* SharedByteBuffer::NewStorage() {
  return new Storage;
}

void SharedByteBuffer::Ref(Storage* storage) {
  // Relaxed is enough: the buffer being copied already holds a reference, so the count can't reach
  // zero meanwhile.
  if (storage)
    storage->references.fetch_add(1, std::memory_order_relaxed);
}

void SharedByteBuffer::Unref(Storage* storage) {
  // fetch_sub returns the old value, so 1 means that this was the last holder.
  if (storage && storage->references.fetch_sub(1) == 1)
    delete storage;
}

SharedByteBuffer::SharedByteBuffer(uint64_t size, uint64_t capacity) {
  if (size == 0 && capacity == 0)
    return;
  storage_ = NewStorage();
  if (size > 0)
    storage_->array.Resize(size);
  if (capacity > 0)
    storage_->array.Reserve(capacity);
  size_ = size;
}

SharedByteBuffer::SharedByteBuffer(const SharedByteBuffer& other)
    : storage_(other.storage_), offset_(other.offset_), size_(other.size_) {
  Ref(storage_);
}

SharedByteBuffer& SharedByteBuffer::operator=(const SharedByteBuffer& other) {
  if (this == &other)
    return *this;
  Ref(other.storage_);
  Unref(storage_);
  storage_ = other.storage_;
  offset_ = other.offset_;
  size_ = other.size_;
  return *this;
}

SharedByteBuffer::SharedByteBuffer(SharedByteBuffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      offset_(std::exchange(other.offset_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SharedByteBuffer& SharedByteBuffer::operator=(
    SharedByteBuffer&& other) noexcept {
  if (this != &other) {
    Unref(storage_);
    storage_ = std::exchange(other.storage_, nullptr);
    offset_ = std::exchange(other.offset_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedByteBuffer::~SharedByteBuffer() {
  Unref(storage_);
}

SharedByteBuffer SharedByteBuffer::FromBytes(const void* data,
                                             uint64_t length) {
  SharedByteBuffer buffer;
  if (length == 0)
    return buffer;
  buffer.storage_ = NewStorage();
  buffer.storage_->array.Assign(data, length);
  buffer.size_ = length;
  return buffer;
}

SharedByteBuffer SharedByteBuffer::FromString(const std::string& text) {
  return FromBytes(text.data(), text.size());
}

SharedByteBuffer SharedByteBuffer::WithSize(uint64_t n) {
  return SharedByteBuffer(n, 0);
}

const uint8_t* SharedByteBuffer::Data() const {
  return storage_ ? storage_->array.data() + offset_ : nullptr;
}

uint64_t SharedByteBuffer::Capacity() const {
  return storage_ ? storage_->array.capacity() - offset_ : 0;
}

bool SharedByteBuffer::IsShared() const {
  // The acquiring load pairs with the decrement in Unref, so a writer that sees 1 comes after the
  // reads of holders that have left.
  return storage_ && storage_->references.load(std::memory_order_acquire) != 1;
}

uint8_t* SharedByteBuffer::MutableData() {
  if (!storage_)
    return nullptr;
  // Asking for the current capacity lets a private storage return at once and gives a shared one a
  // copy with the same room.
  UnshareAndReserve(Capacity());
  return storage_->array.data() + offset_;
}

void SharedByteBuffer::ReplaceStorage(uint64_t reserve, bool copy) {
  Storage* fresh = NewStorage();
  fresh->array.Reserve(std::max(reserve, copy ? size_ : 0));
  // Data() still points into the old storage, so the copy must come before Unref, which may free
  // it.
  if (copy && size_ > 0)
    fresh->array.Assign(Data(), size_);
  Unref(storage_);
  storage_ = fresh;
  offset_ = 0;
}

void SharedByteBuffer::UnshareAndReserve(uint64_t n) {
  if (storage_ && !IsShared() && Capacity() >= n)
    return;
  ReplaceStorage(n, /*copy=*/true);
}

void SharedByteBuffer::SetSize(uint64_t n) {
  if (!storage_) {
    if (n == 0)
      return;
    storage_ = NewStorage();
    storage_->array.Resize(n);
    offset_ = 0;
    size_ = n;
    return;
  }
  if (n > size_) {
    // The larger figure keeps spare room when a shared storage is replaced: with capacity 64 and n
    // 8, the new one reserves 64.
    UnshareAndReserve(std::max(n, Capacity()));
    storage_->array.Resize(offset_ + n);
  }
  size_ = n;
}

void SharedByteBuffer::EnsureCapacity(uint64_t n) {
  if (storage_) {
    if (Capacity() < n)
      UnshareAndReserve(n);
    return;
  }
  if (n == 0)
    return;
  storage_ = NewStorage();
  storage_->array.Reserve(n);
  offset_ = 0;
  size_ = 0;
}

void SharedByteBuffer::Clear() {
  if (!storage_)
    return;
  if (!IsShared()) {
    storage_->array.Resize(0);
  } else {
    size_ = 0;  // nothing to copy into the new storage
    ReplaceStorage(Capacity(), /*copy=*/false);
  }
  offset_ = 0;
  size_ = 0;
}

void SharedByteBuffer::SetData(const void* data, uint64_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // The range ends at the capacity, not at size_, so a source beyond a shrunk view is caught too.
  if (storage_ && length > 0 && bytes >= storage_->array.data() &&
      bytes < storage_->array.data() + storage_->array.capacity()) {
    // The source lies in this storage, which the assignment would overwrite
    // or free: copy it out first.
    *this = FromBytes(data, length);
    return;
  }
  if (storage_) {
    // Other holders keep the old storage, and nothing is copied over because the assignment below
    // replaces all the bytes.
    if (IsShared()) {
      const uint64_t room = Capacity();
      size_ = 0;
      ReplaceStorage(room, /*copy=*/false);
    }
    offset_ = 0;
    storage_->array.Assign(data, length);
  } else if (length > 0) {
    storage_ = NewStorage();
    storage_->array.Assign(data, length);
  }
  offset_ = 0;
  size_ = length;
}

ByteWriter::ByteWriter() {
  array_.Reserve(4096);
}

void ByteWriter::Write(const void* data, uint64_t length) {
  const uint64_t end = position_ + length;
  // Writing inside the array overwrites without changing its size: in 4 bytes, position 1 and
  // length 2 end at 3, so nothing is resized.
  if (end > array_.size())
    array_.Resize(end);
  if (length > 0)
    memcpy(array_.data() + position_, data, static_cast<size_t>(length));
  position_ = end;
}

void ByteWriter::Seek(uint64_t position) {
  // Seeking back doesn't shorten the array, so bytes after the position stay in the packet.
  if (position > array_.size())
    array_.Resize(position);
  position_ = position;
}

}  // namespace nuvela
