// A character buffer that writes into a caller's std::string, growing it by
// doubling. The text-form writers of url/ip_literal.h append to it.
//
//   std::string text;
//   {
//     url::GrowableTextBuffer buffer(&text);
//     url::AppendIPv4Text(bytes, &buffer);
//   }  // |text| now holds exactly the characters written.
//
// Writing starts after the string's current contents. While writing, the
// string may be longer than the text written (the spare capacity); Complete()
// or the destructor cuts it to the written length. Not thread-safe.

#ifndef URL_GROWABLE_TEXT_BUFFER_H_
#define URL_GROWABLE_TEXT_BUFFER_H_

#include <stdint.h>

#include <string>

namespace url {

class GrowableTextBuffer {
 public:
  // The buffer never grows beyond this many characters; characters that do
  // not fit are dropped.
  static constexpr int32_t kMaxCapacity = 1073741823;

  // |storage| must outlive the buffer.
  explicit GrowableTextBuffer(std::string* storage);
  GrowableTextBuffer(const GrowableTextBuffer&) = delete;
  GrowableTextBuffer& operator=(const GrowableTextBuffer&) = delete;
  // Completes the buffer.
  ~GrowableTextBuffer();

  // Appends one character, growing when full; drops it when growing fails.
  void Append(char c);
  // Appends |length| characters one by one, as Append(char).
  void Append(const char* text, int32_t length);

  // Cuts the storage string to the written length.
  void Complete();

  // The characters written so far (not NUL-terminated while writing).
  const char* data() const { return storage_->data(); }
  // Number of characters written, including the storage's initial contents.
  int32_t length() const { return length_; }
  // Characters the storage can hold before it must grow again.
  int32_t capacity() const { return static_cast<int32_t>(storage_->size()); }

 private:
  // Grows the capacity to hold at least |min_additional| more characters.
  bool Grow(int32_t min_additional);

  std::string* const storage_;
  int32_t length_;
};

}  // namespace url

#endif  // URL_GROWABLE_TEXT_BUFFER_H_
