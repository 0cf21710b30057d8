/*
 * Implements the searches, comparisons and copies of the two view types. Positions are clamped or
 * checked against the length before any character is read, and empty views are mostly answered
 * early, since their data pointer may be null. Searches for a set of bytes build a lookup table on
 * the stack, with shortcuts for some empty or one-byte sets. The 16-bit view has only comparison
 * and slicing.
 */
#include "base/strings/string_view.h"

#include <string.h>

#include <algorithm>
#include <ostream>

namespace base {

namespace {

// Membership table of a byte set, built once per search so each scanned byte
// costs one lookup whatever the size of the set.
class ByteSet {
 public:
  // One entry for each of the 256 byte values, so Contains needs no range check once the char is
  // cast to unsigned.
  explicit ByteSet(StringView set) {
    memset(table_, 0, sizeof(table_));
    for (char c : set)
      table_[static_cast<unsigned char>(c)] = true;
  }
  ByteSet(const ByteSet&) = delete;
  ByteSet& operator=(const ByteSet&) = delete;

  bool Contains(char c) const { return table_[static_cast<unsigned char>(c)]; }

 private:
  bool table_[256];
};

}  // namespace

StringView::StringView(const char* str)
    : data_(str), length_(str ? strlen(str) : 0) {}

int StringView::compare(StringView other) const {
  size_t common = std::min(length_, other.length_);
  // With nothing in common memcmp is skipped, as either pointer may be null. For "ab" and "abc"
  // the 2 common bytes match and the lengths decide: -1.
  if (common) {
    int r = memcmp(data_, other.data_, common);
    if (r)
      return r;
  }
  if (length_ == other.length_)
    return 0;
  return length_ < other.length_ ? -1 : 1;
}

StringView StringView::substr(size_t pos, size_t n) const {
  // pos is clamped first so that length_ - pos cannot wrap. On 9 bytes, substr(20) gives pos 9 and
  // n 0, an empty view at the end.
  pos = std::min(pos, length_);
  n = std::min(n, length_ - pos);
  return StringView(data_ + pos, n);
}

size_t StringView::find(char c, size_t pos) const {
  if (pos >= length_)
    return npos;
  const void* hit = memchr(data_ + pos, c, length_ - pos);
  return hit ? static_cast<const char*>(hit) - data_ : npos;
}

size_t StringView::find(StringView s, size_t pos) const {
  // pos equal to the length is let through, unlike in the search for a char, because an empty s is
  // found there.
  if (pos > length_)
    return npos;
  if (s.empty())
    return pos;
  const char* hit =
      std::search(data_ + pos, data_ + length_, s.data_, s.data_ + s.length_);
  // The end pointer can only mean "not found", since a non-empty s cannot start there.
  return hit == data_ + length_ ? npos : static_cast<size_t>(hit - data_);
}

size_t StringView::rfind(char c, size_t pos) const {
  if (length_ == 0)
    return npos;
  for (size_t i = std::min(pos, length_ - 1);; --i) {
    if (data_[i] == c)
      return i;
    // i is unsigned, so the loop must stop at 0 before --i would wrap it round. The other backward
    // searches do the same.
    if (i == 0)
      break;
  }
  return npos;
}

size_t StringView::find_first_of(StringView set, size_t pos) const {
  if (length_ == 0 || set.length_ == 0)
    return npos;
  if (set.length_ == 1)
    return find(set.data_[0], pos);
  ByteSet table(set);
  for (size_t i = pos; i < length_; ++i) {
    if (table.Contains(data_[i]))
      return i;
  }
  return npos;
}

size_t StringView::find_first_not_of(StringView set, size_t pos) const {
  if (length_ == 0)
    return npos;
  if (set.length_ == 1)
    return find_first_not_of(set.data_[0], pos);
  // An empty set leaves the table all false, so pos itself is returned when it is inside the view.
  // Trimming with no characters relies on this.
  ByteSet table(set);
  for (size_t i = pos; i < length_; ++i) {
    if (!table.Contains(data_[i]))
      return i;
  }
  return npos;
}

size_t StringView::find_first_not_of(char c, size_t pos) const {
  for (size_t i = pos; i < length_; ++i) {
    if (data_[i] != c)
      return i;
  }
  return npos;
}

size_t StringView::find_last_of(StringView set, size_t pos) const {
  if (length_ == 0 || set.length_ == 0)
    return npos;
  if (set.length_ == 1)
    return rfind(set.data_[0], pos);
  ByteSet table(set);
  for (size_t i = std::min(pos, length_ - 1);; --i) {
    if (table.Contains(data_[i]))
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

size_t StringView::find_last_not_of(StringView set, size_t pos) const {
  if (length_ == 0)
    return npos;
  size_t i = std::min(pos, length_ - 1);
  // Every byte is outside an empty set, so the clamped start is the answer.
  if (set.length_ == 0)
    return i;
  ByteSet table(set);
  for (;; --i) {
    if (!table.Contains(data_[i]))
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

bool StringView::EndsWith(const char* text, size_t n) const {
  if (length_ < n)
    return false;
  return n == 0 || memcmp(data_ + length_ - n, text, n) == 0;
}

std::string StringView::as_string() const {
  // The length test avoids building a std::string from a null pointer.
  return length_ ? std::string(data_, length_) : std::string();
}

void StringView::CopyToString(std::string* target) const {
  if (length_)
    target->assign(data_, length_);
  else
    target->clear();
}

void StringView::AppendToString(std::string* target) const {
  if (length_)
    target->append(data_, length_);
}

bool operator==(StringView a, StringView b) {
  if (a.size() != b.size())
    return false;
  return a.empty() || memcmp(a.data(), b.data(), a.size()) == 0;
}

std::ostream& operator<<(std::ostream& out, StringView view) {
  // write() is unformatted output, so a field width set on the stream does not pad the view.
  out.write(view.data(), static_cast<std::streamsize>(view.size()));
  return out;
}

StringView16::StringView16(const char16* str) : data_(str), length_(0) {
  if (str) {
    while (str[length_])
      ++length_;
  }
}

int StringView16::compare(StringView16 other) const {
  size_t common = std::min(length_, other.length_);
  for (size_t i = 0; i < common; ++i) {
    // Units are compared as numbers, not with memcmp, which on a little-endian machine would look
    // at the low byte first and put 0x0100 before 0x00ff.
    if (data_[i] != other.data_[i])
      return data_[i] < other.data_[i] ? -1 : 1;
  }
  if (length_ == other.length_)
    return 0;
  return length_ < other.length_ ? -1 : 1;
}

StringView16 StringView16::substr(size_t pos, size_t n) const {
  pos = std::min(pos, length_);
  n = std::min(n, length_ - pos);
  return StringView16(data_ + pos, n);
}

bool operator==(StringView16 a, StringView16 b) {
  // Sizes must match first: std::equal takes no end for b and would read past it if a were longer.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace base
