/*
 * Turns a printf format and its arguments into text in a caller's reused string. FormatLogText
 * first lets FormatSimple walk the format once, appending literal runs and simple conversions
 * straight to the string. When that walk meets something it does not handle, its partial text is
 * dropped and FormatWithLibrary formats the whole line again with vsnprintf. The two attempts
 * share the output string but not their position in the arguments, so the second one starts from
 * the first argument.
 */
#include "nuvela_base/logger/log_format.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

namespace nuvela {
namespace internal {

namespace {

// A reused line keeps its text's buffer: formatting writes straight into
// it, and allocates only when a line outgrows every earlier one.
constexpr size_t kMinTextCapacity = 256;

// kInt also stands for "no modifier", which is what %c, %s and %% test for. h and hh have no
// entry, so they reach the conversion switch as unknown letters and send the line to the library.
enum class Length { kInt, kLong, kLongLong, kIntMax, kSize, kPtrDiff };

void AppendUnsigned(unsigned long long value, unsigned base, bool upper,
                    std::string* out) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Enough for the smallest base used, 10: the largest 64-bit value, 18446744073709551615, has 20
  // digits. Digits come out lowest first, so the buffer is filled from its end.
  char buffer[24];
  char* end = buffer + sizeof(buffer);
  char* p = end;
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    *--p = digits[value % base];
    value /= base;
  } while (value != 0);
  out->append(p, static_cast<size_t>(end - p));
}

void AppendSigned(long long value, std::string* out) {
  if (value < 0) {
    out->push_back('-');
    // Negated in unsigned arithmetic, so the most negative value works.
    AppendUnsigned(0ULL - static_cast<unsigned long long>(value), 10, false,
                   out);
    return;
  }
  AppendUnsigned(static_cast<unsigned long long>(value), 10, false, out);
}

// Takes the list by pointer so that the caller's position moves on. The type read must be the one
// the modifier promises, or this and all later arguments are misread.
long long TakeSigned(Length length, va_list* args) {
  switch (length) {
    case Length::kInt:
      return va_arg(*args, int);
    case Length::kLong:
      return va_arg(*args, long);
    case Length::kLongLong:
      return va_arg(*args, long long);
    case Length::kIntMax:
      return va_arg(*args, intmax_t);
    case Length::kSize:
      return va_arg(*args, ssize_t);
    case Length::kPtrDiff:
      return va_arg(*args, ptrdiff_t);
  }
  return 0;
}

unsigned long long TakeUnsigned(Length length, va_list* args) {
  switch (length) {
    // Read as unsigned int and then widened with zeros, so a 32-bit -1 under %x gives ffffffff and
    // not sixteen digits.
    case Length::kInt:
      return va_arg(*args, unsigned int);
    case Length::kLong:
      return va_arg(*args, unsigned long);
    case Length::kLongLong:
      return va_arg(*args, unsigned long long);
    case Length::kIntMax:
      return va_arg(*args, uintmax_t);
    case Length::kSize:
      return va_arg(*args, size_t);
    case Length::kPtrDiff:
      // The unsigned type of ptrdiff_t's width.
      return static_cast<unsigned long long>(va_arg(*args, ptrdiff_t));
  }
  return 0;
}

// Formats |format| into |out| when every conversion is one this file
// handles; false (|out| then holds a part) otherwise.
bool FormatSimple(const char* format, va_list* args, std::string* out) {
  const char* p = format;
  for (;;) {
    const char* literal = p;
    while (*p && *p != '%')
      ++p;
    out->append(literal, static_cast<size_t>(p - literal));
    if (!*p)
      return out->size() <= INT_MAX;  // vsnprintf fails beyond.
    ++p;  // '%'
    Length length = Length::kInt;
    switch (*p) {
      case 'l':
        // Looking one character ahead stays inside the format, since its terminating NUL comes at
        // the earliest right after this 'l'.
        if (p[1] == 'l') {
          length = Length::kLongLong;
          p += 2;
        } else {
          length = Length::kLong;
          ++p;
        }
        break;
      case 'j':
        length = Length::kIntMax;
        ++p;
        break;
      case 'z':
        length = Length::kSize;
        ++p;
        break;
      case 't':
        length = Length::kPtrDiff;
        ++p;
        break;
      default:
        break;
    }
    switch (*p) {
      case 'd':
      case 'i':
        AppendSigned(TakeSigned(length, args), out);
        break;
      case 'u':
        AppendUnsigned(TakeUnsigned(length, args), 10, false, out);
        break;
      case 'x':
      case 'X':
        AppendUnsigned(TakeUnsigned(length, args), 16, *p == 'X', out);
        break;
      case 'c':
        if (length != Length::kInt)
          return false;  // %lc is a wide character.
        // A char arrives promoted to int. A zero is kept as a character of the text, so the length
        // is size() and not strlen.
        out->push_back(static_cast<char>(va_arg(*args, int)));
        break;
      case 's': {
        if (length != Length::kInt)
          return false;  // %ls is a wide string.
        const char* text = va_arg(*args, const char*);
        if (!text)
          return false;  // The C library's own text for null.
        out->append(text);
        break;
      }
      case '%':
        if (length != Length::kInt)
          return false;
        out->push_back('%');
        break;
      // Flags, widths, precisions and other letters end here. So does a '%' at the end of the
      // format, where *p is the NUL; returning keeps the ++p below from stepping past it.
      default:
        return false;
    }
    ++p;
  }
}

void FormatWithLibrary(const char* format, va_list args, std::string* out) {
  // A string's buffer holds capacity() characters and the terminating NUL.
  out->resize(out->capacity());
  va_list first;
  va_copy(first, args);
  // Works on a copy because vsnprintf leaves its list unusable and a second pass may need the
  // arguments again.
  int n = vsnprintf(&(*out)[0], out->size() + 1, format, first);
  va_end(first);
  // Negative is a failure and zero an empty result; both leave an empty text.
  if (n <= 0) {
    out->clear();
    return;
  }
  const size_t size = static_cast<size_t>(n);
  // |n| is the full length even when the text was cut. With room for 256, a 256-character line is
  // done here, while one of 300 grows the string and is formatted again.
  if (size <= out->size()) {
    out->resize(size);
    return;
  }
  out->resize(size);
  va_list second;
  va_copy(second, args);
  vsnprintf(&(*out)[0], size + 1, format, second);
  va_end(second);
}

}  // namespace

void FormatLogText(const char* format, va_list args, std::string* out) {
  out->clear();
  // Asked first because before C++20 a reserve below the current capacity may shrink the buffer.
  if (out->capacity() < kMinTextCapacity)
    out->reserve(kMinTextCapacity);
  va_list walk;
  // FormatSimple moves through this copy, so |args| still stands at the first argument for the
  // fallback.
  va_copy(walk, args);
  const bool done = FormatSimple(format, &walk, out);
  va_end(walk);
  if (done)
    return;
  // Drops what the walk had written: "%d then %5d" leaves "1 then " behind.
  out->clear();
  FormatWithLibrary(format, args, out);
}

}  // namespace internal
}  // namespace nuvela
