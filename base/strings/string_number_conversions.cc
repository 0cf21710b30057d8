/*
 * Number formatting funnels into one template that writes digits backwards into a stack buffer,
 * and integer parsing into another that tests for overflow before it takes in a further digit. The
 * public integer functions just pick the type and base. DigitValue is shared by the parser and the
 * strict byte decoder, while the lenient decoder reads its slices through a stream. No state
 * outlives a call.
 */
#include "base/strings/string_number_conversions.h"

#include <ctype.h>

#include <limits>
#include <sstream>
#include <type_traits>

namespace base {

namespace {

template <typename T>
std::string IntegerToString(T value) {
  using Unsigned = typename std::make_unsigned<T>::type;
  Unsigned magnitude = static_cast<Unsigned>(value);
  bool negative = false;
  if constexpr (std::is_signed<T>::value) {
    if (value < 0) {
      negative = true;
      // Unsigned negation so that the smallest value has a magnitude too.
      magnitude = static_cast<Unsigned>(0) - magnitude;
    }
  }
  // Three characters per byte are ample, since a byte adds fewer than 2.5 decimal digits, and the
  // extra one covers the sign: 13 for int32_t, where "-2147483648" needs 11.
  char buffer[3 * sizeof(T) + 1];
  char* const end = buffer + sizeof(buffer);
  char* p = end;
  // Digits come out lowest first, hence the backward fill. Testing after the first pass lets 0
  // still give "0".
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (negative)
    *--p = '-';
  return std::string(p, end);
}

template <int kBase>
bool DigitValue(char c, int* value) {
  if (c >= '0' && c <= '9') {
    *value = c - '0';
    return true;
  }
  if constexpr (kBase == 16) {
    if (c >= 'a' && c <= 'f') {
      *value = c - 'a' + 10;
      return true;
    }
    if (c >= 'A' && c <= 'F') {
      *value = c - 'A' + 10;
      return true;
    }
  }
  return false;
}

// The one parsing rule of every text-to-integer conversion. |output| is
// updated digit by digit so that a failure leaves the value read so far, or
// the limit that was crossed.
template <typename T, int kBase>
bool ParseInteger(StringView input, T* output) {
  constexpr T kMax = std::numeric_limits<T>::max();
  constexpr T kMin = std::numeric_limits<T>::min();

  const char* p = input.begin();
  const char* const end = input.end();
  bool valid = true;
  // The cast matters because isspace is undefined for negative char values other than EOF. Parsing
  // goes on after whitespace, so " 42" stores 42 and still returns false.
  while (p != end && isspace(static_cast<unsigned char>(*p))) {
    valid = false;
    ++p;
  }
  *output = 0;
  if (p == end)
    return false;

  bool negative = false;
  if (*p == '-') {
    if constexpr (!std::is_signed<T>::value)
      return false;
    negative = true;
    ++p;
  } else if (*p == '+') {
    ++p;
  }
  if constexpr (kBase == 16) {
    // "0x" alone is the digit 0 followed by garbage, not an empty prefix.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
      p += 2;
  }
  if (p == end)
    return false;

  for (const char* first = p; p != end; ++p) {
    int digit;
    if (!DigitValue<kBase>(*p, &digit))
      return false;
    // A first digit fits every type used here; later ones are tested before the multiplication,
    // which could otherwise overflow a signed type.
    if (p != first) {
      if (!negative) {
        // For int32_t in base 10 the limit splits into 214748364 and 7: after 214748364 a 7 still
        // fits, while an 8 stores 2147483647 and fails.
        if (*output > kMax / kBase ||
            (*output == kMax / kBase && static_cast<T>(digit) > kMax % kBase)) {
          *output = kMax;
          return false;
        }
      } else if constexpr (std::is_signed<T>::value) {
        // Division truncates toward zero, so kMin gives -214748364 and remainder -8; negating the
        // remainder lets digit 8 through and stops 9.
        if (*output < kMin / kBase ||
            (*output == kMin / kBase &&
             static_cast<T>(digit) > -(kMin % kBase))) {
          *output = kMin;
          return false;
        }
      }
    }
    // The negative path subtracts so that the minimum itself is reachable.
    if (negative)
      *output = static_cast<T>(*output * kBase - digit);
    else
      *output = static_cast<T>(*output * kBase + digit);
  }
  return valid;
}

}  // namespace

std::string IntToString(int32_t value) {
  return IntegerToString(value);
}

std::string UintToString(uint32_t value) {
  return IntegerToString(value);
}

std::string Int64ToString(int64_t value) {
  return IntegerToString(value);
}

std::string Uint64ToString(uint64_t value) {
  return IntegerToString(value);
}

bool StringToInt(StringView input, int32_t* output) {
  return ParseInteger<int32_t, 10>(input, output);
}

bool StringToUint(StringView input, uint32_t* output) {
  return ParseInteger<uint32_t, 10>(input, output);
}

bool StringToInt64(StringView input, int64_t* output) {
  return ParseInteger<int64_t, 10>(input, output);
}

bool StringToUint64(StringView input, uint64_t* output) {
  return ParseInteger<uint64_t, 10>(input, output);
}

bool HexStringToInt(StringView input, int32_t* output) {
  return ParseInteger<int32_t, 16>(input, output);
}

std::string HexEncode(const void* bytes, size_t size) {
  static const char kHexChars[] = "0123456789ABCDEF";
  std::string result(size * 2, '\0');
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    result[2 * i] = kHexChars[in[i] >> 4];
    result[2 * i + 1] = kHexChars[in[i] & 0x0F];
  }
  return result;
}

bool HexStringToBytes(StringView input, std::string* output) {
  if (input.empty() || input.size() % 2 != 0)
    return false;
  for (size_t i = 0; i < input.size(); i += 2) {
    int high, low;
    if (!DigitValue<16>(input[i], &high) || !DigitValue<16>(input[i + 1], &low))
      return false;
    output->push_back(static_cast<char>((high << 4) | low));
  }
  return true;
}

std::string HexDecodeViaStream(StringView input) {
  std::string result;
  result.reserve(input.size() / 2);
  for (size_t i = 0; i < input.size(); i += 2) {
    // A new stream for each slice keeps an error state or unread characters from reaching the next
    // one.
    std::istringstream stream(input.substr(i, 2).as_string());
    int value = 0;
    if (!(stream >> std::hex >> value))
      value = 0;
    // A slice such as "-1" reads as -1, and the mask turns it into 0xFF.
    result.push_back(static_cast<char>(value & 0xFF));
  }
  return result;
}

}  // namespace base
