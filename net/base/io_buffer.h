// IoBuffer: the heap bytes a socket operation reads into or writes from.
// Reference counted, so a pending operation keeps the bytes alive after the
// caller has dropped its own reference.
//
//   auto buffer = base::MakeRefCounted<net::IoBufferWithSize>(512);
//   int rv = socket->Read(buffer.get(), buffer->size(), std::move(done));
//   buffer = nullptr;   // the socket still holds the bytes while pending
//
// The bytes are not cleared. The count is atomic: references may be dropped
// on any thread; the bytes belong to the thread of the operation using them.
#ifndef NET_BASE_IO_BUFFER_H_
#define NET_BASE_IO_BUFFER_H_

#include <stddef.h>
#include <stdint.h>

#include "base/memory/ref_counted.h"

namespace net {

class IoBuffer : public base::RefCountedThreadSafe<IoBuffer> {
 public:
  // |size| bytes, 0 or more (a negative size is a programming error).
  explicit IoBuffer(int32_t size);

  char* data() const { return data_; }
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(data_); }

 protected:
  friend class base::RefCountedThreadSafe<IoBuffer>;
  // Wraps |data| without owning it; for subclasses that own it otherwise.
  explicit IoBuffer(char* data);
  virtual ~IoBuffer();

  char* data_ = nullptr;
};

// An IoBuffer that knows its size.
class IoBufferWithSize : public IoBuffer {
 public:
  explicit IoBufferWithSize(int32_t size);
  int32_t size() const { return size_; }

 private:
  ~IoBufferWithSize() override;
  const int32_t size_;
};

}  // namespace net

#endif  // NET_BASE_IO_BUFFER_H_
