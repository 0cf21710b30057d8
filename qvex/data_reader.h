// DataReader: how the loader reads a parameter text and a weight image. The
// memory reader is bounded by the buffer's length: reads at the end come back
// short instead of running past it.
//
//   const unsigned char* cursor = text;     // "7767517 1 1 ..."
//   qvex::DataReaderFromMemory dr(cursor, text_length);
//   int magic = 0;
//   dr.scan("%d", &magic);                  // 1; magic == 7767517
//   // cursor now points just past "7767517"
//
// A reader is used by one thread at a time.
#ifndef QVEX_DATA_READER_H_
#define QVEX_DATA_READER_H_

#include <stddef.h>

namespace qvex {

class DataReader {
 public:
  virtual ~DataReader();
  // Converts one value as sscanf does with |format| and advances past what
  // was consumed; returns the number of conversions, 0 when nothing was
  // consumed.
  virtual int scan(const char* format, void* p) const;
  // Copies up to |size| bytes and advances; returns the bytes copied.
  virtual size_t read(void* buf, size_t size) const;
  // Points |*buf| at the next |size| bytes without copying and advances;
  // returns |size|, or 0 (and does not advance) when the reader cannot hand
  // out that many bytes by reference.
  virtual size_t reference(size_t size, const void** buf) const;
};

// Reads from memory through the caller's cursor, which it advances, so the
// caller sees how far reading got. |size| bytes are readable from the cursor.
class DataReaderFromMemory : public DataReader {
 public:
  DataReaderFromMemory(const unsigned char*& cursor, size_t size);
  DataReaderFromMemory(const DataReaderFromMemory&) = delete;
  DataReaderFromMemory& operator=(const DataReaderFromMemory&) = delete;
  ~DataReaderFromMemory() override;

  int scan(const char* format, void* p) const override;
  size_t read(void* buf, size_t size) const override;
  size_t reference(size_t size, const void** buf) const override;

 private:
  size_t remaining() const;

  const unsigned char*& cursor_;
  const unsigned char* const end_;
};

}  // namespace qvex

#endif  // QVEX_DATA_READER_H_
