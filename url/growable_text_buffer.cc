#include "url/growable_text_buffer.h"

#include "base/logging.h"

namespace url {

namespace {

// An empty buffer grows as if it had held this many characters.
constexpr int64_t kMinGrowthBase = 16;

}  // namespace

GrowableTextBuffer::GrowableTextBuffer(std::string* storage)
    : storage_(storage) {
  DCHECK(storage_);
  DCHECK_LE(storage_->size(), static_cast<size_t>(kMaxCapacity));
  length_ = static_cast<int32_t>(storage_->size());
}

GrowableTextBuffer::~GrowableTextBuffer() {
  Complete();
}

void GrowableTextBuffer::Append(char c) {
  if (length_ >= capacity() && !Grow(1))
    return;
  (*storage_)[length_++] = c;
}

void GrowableTextBuffer::Append(const char* text, int32_t length) {
  for (int32_t i = 0; i < length; ++i)
    Append(text[i]);
}

void GrowableTextBuffer::Complete() {
  storage_->resize(length_);
}

bool GrowableTextBuffer::Grow(int32_t min_additional) {
  const int64_t needed = static_cast<int64_t>(length_) + min_additional;
  int64_t new_capacity = capacity() == 0 ? kMinGrowthBase : capacity();
  do {
    new_capacity *= 2;
    if (new_capacity > kMaxCapacity)
      return false;
  } while (new_capacity < needed);
  storage_->resize(static_cast<size_t>(new_capacity));
  return true;
}

}  // namespace url
