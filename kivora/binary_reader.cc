/*
 * Turns a byte stream, taken from a FILE or a block of memory, into fixed-size values. The typed
 * reads and Skip all end in ReadBytes, which demands an exact count, and ReadBytes calls Read, the
 * one place that picks the source and advances consumed_. Remaining is worked out from consumed_
 * and the size_ fixed at construction, so bytes that other code takes from the same FILE are not
 * counted.
 */
#include "kivora/binary_reader.h"

#include <string.h>
#include <sys/stat.h>

#include "kivora/kivora_log.h"

namespace kivora {

BinaryReader::BinaryReader(FILE* file) : file_(file) {
  struct stat info;
  if (file && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
    // The FILE may already have been read in part, so size_ covers just what follows the current
    // position: 100 bytes at offset 30 give 70.
    const long position = ftell(file);
    size_ = static_cast<size_t>(info.st_size);
    consumed_ = 0;
    if (position > 0)
      size_ = size_ > static_cast<size_t>(position)
                  ? size_ - static_cast<size_t>(position)
                  : 0;
  } else if (file) {
    size_ = SIZE_MAX;  // a pipe or device: its length is unknown
  }
}

BinaryReader::BinaryReader(const uint8_t* data, size_t size)
    : data_(data), size_(data ? size : 0) {}

size_t BinaryReader::Read(void* buffer, size_t n) {
  size_t got = 0;
  if (file_) {
    got = fread(buffer, 1, n, file_);
  } else if (data_) {
    // consumed_ never grows by more than this difference, so the subtraction cannot wrap.
    got = n < size_ - consumed_ ? n : size_ - consumed_;
    memcpy(buffer, data_ + consumed_, got);
  }
  consumed_ += got;
  return got;
}

bool BinaryReader::ReadBytes(void* buffer, size_t n) {
  // Bytes of a short read stay consumed, so the same read cannot be tried again.
  const size_t got = Read(buffer, n);
  if (got != n) {
    KIVORA_LOG("ReadBytes failed, read: %lu expect: %lu",
               static_cast<unsigned long>(got), static_cast<unsigned long>(n));
    return false;
  }
  return true;
}

bool BinaryReader::ReadInt8(int8_t* value) {
  return ReadBytes(value, 1);
}

bool BinaryReader::ReadInt16(int16_t* value) {
  uint8_t b[2];
  if (!ReadBytes(b, sizeof(b)))
    return false;
  *value = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
  return true;
}

bool BinaryReader::ReadInt32(int32_t* value) {
  uint8_t b[4];
  if (!ReadBytes(b, sizeof(b)))
    return false;
  const uint32_t bits = static_cast<uint32_t>(b[0]) |
                        (static_cast<uint32_t>(b[1]) << 8) |
                        (static_cast<uint32_t>(b[2]) << 16) |
                        (static_cast<uint32_t>(b[3]) << 24);
  *value = static_cast<int32_t>(bits);
  return true;
}

bool BinaryReader::ReadFloat(float* value) {
  int32_t bits;
  if (!ReadInt32(&bits))
    return false;
  memcpy(value, &bits, sizeof(*value));
  return true;
}

bool BinaryReader::Skip(size_t n) {
  uint8_t chunk[4096];
  while (n > 0) {
    // A skip of 9996 bytes, for example, runs as 4096, 4096 and 1804.
    const size_t step = n < sizeof(chunk) ? n : sizeof(chunk);
    if (!ReadBytes(chunk, step))
      return false;
    n -= step;
  }
  return true;
}

size_t BinaryReader::Remaining() const {
  if (size_ == SIZE_MAX)
    return SIZE_MAX;
  return size_ > consumed_ ? size_ - consumed_ : 0;
}

}  // namespace kivora
