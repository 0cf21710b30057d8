#include "qvex/data_reader.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace qvex {
namespace {

// The longest run of text one scan looks at after leading white space: the
// longest token of the formats (255 characters) with room to spare.
constexpr size_t kScanWindow = 512;

// Whether sscanf would skip white space before the first directive.
bool SkipsLeadingSpace(const char* format) {
  if (isspace(static_cast<unsigned char>(format[0])))
    return true;
  if (format[0] != '%')
    return false;
  const char* p = format + 1;
  while (isdigit(static_cast<unsigned char>(*p)))
    p++;
  return *p != '[' && *p != 'c' && *p != 'n' && *p != '%';
}

}  // namespace

DataReader::~DataReader() = default;

int DataReader::scan(const char*, void*) const {
  return 0;
}

size_t DataReader::read(void*, size_t) const {
  return 0;
}

size_t DataReader::reference(size_t, const void**) const {
  return 0;
}

DataReaderFromMemory::DataReaderFromMemory(const unsigned char*& cursor,
                                           size_t size)
    : cursor_(cursor), end_(cursor + size) {}

DataReaderFromMemory::~DataReaderFromMemory() = default;

size_t DataReaderFromMemory::remaining() const {
  return cursor_ < end_ ? static_cast<size_t>(end_ - cursor_) : 0;
}

int DataReaderFromMemory::scan(const char* format, void* p) const {
  // sscanf needs a terminated text; the buffer has none of its own, so the
  // scan runs over a terminated copy of a window at the cursor.
  size_t skipped = 0;
  const size_t left = remaining();
  if (SkipsLeadingSpace(format)) {
    while (skipped < left && isspace(cursor_[skipped]))
      skipped++;
  }
  const size_t window = left - skipped < kScanWindow ? left - skipped : kScanWindow;
  char text[kScanWindow + 1];
  memcpy(text, cursor_ + skipped, window);
  text[window] = '\0';

  std::string format_n(format);
  format_n += "%n";
  int consumed = 0;
  int result = sscanf(text, format_n.c_str(), p, &consumed);
  if (consumed <= 0)
    return 0;
  cursor_ += skipped + static_cast<size_t>(consumed);
  return result;
}

size_t DataReaderFromMemory::read(void* buf, size_t size) const {
  const size_t n = size < remaining() ? size : remaining();
  if (n)
    memcpy(buf, cursor_, n);
  cursor_ += n;
  return n;
}

size_t DataReaderFromMemory::reference(size_t size, const void** buf) const {
  if (size > remaining())
    return 0;
  *buf = cursor_;
  cursor_ += size;
  return size;
}

}  // namespace qvex
