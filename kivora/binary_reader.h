// BinaryReader: strictly sequential reads of a model file, from an open file
// or from memory, with little-endian integers and floats.
//
//   BinaryReader reader(file);       // not owned; may be null (reads fail)
//   int32_t version;
//   if (!reader.ReadInt32(&version)) ...   // logged: "ReadBytes failed, ..."
//
// Remaining() tells how many bytes are left, so that a loader can refuse a
// length before it allocates for it. One reader per load, on one thread.
#ifndef KIVORA_BINARY_READER_H_
#define KIVORA_BINARY_READER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace kivora {

class BinaryReader {
 public:
  explicit BinaryReader(FILE* file);
  BinaryReader(const uint8_t* data, size_t size);
  BinaryReader(const BinaryReader&) = delete;
  BinaryReader& operator=(const BinaryReader&) = delete;

  // Reads exactly |n| bytes; otherwise logs
  // "ReadBytes failed, read: %lu expect: %lu" and returns false.
  bool ReadBytes(void* buffer, size_t n);
  bool ReadInt8(int8_t* value);
  bool ReadInt16(int16_t* value);
  bool ReadInt32(int32_t* value);
  bool ReadFloat(float* value);
  // Reads and drops |n| bytes without allocating.
  bool Skip(size_t n);
  // Bytes left to read.
  size_t Remaining() const;
  // Bytes read so far.
  size_t Consumed() const { return consumed_; }

 private:
  size_t Read(void* buffer, size_t n);

  FILE* file_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t consumed_ = 0;
};

}  // namespace kivora

#endif  // KIVORA_BINARY_READER_H_
