/*
 * Allocates and frees the bytes behind reference-counted socket buffers.
 */
#include "net/base/io_buffer.h"

#include "base/logging.h"

namespace net {

IoBuffer::IoBuffer(int32_t size) {
  CHECK_GE(size, 0);
  // Size 0 still allocates one byte, so data() is never null after this constructor.
  data_ = new char[size > 0 ? size : 1];
}

IoBuffer::IoBuffer(char* data) : data_(data) {}

IoBuffer::~IoBuffer() {
  // Deletes whatever data_ still holds; a subclass destructor runs earlier and can set data_ to
  // null to make this a no-op.
  delete[] data_;
  data_ = nullptr;
}

IoBufferWithSize::IoBufferWithSize(int32_t size)
    : IoBuffer(size), size_(size) {}

IoBufferWithSize::~IoBufferWithSize() = default;

}  // namespace net
