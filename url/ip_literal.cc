#include "url/ip_literal.h"

#include <string.h>

#include "base/logging.h"

namespace url {

namespace {

constexpr uint64_t kIPv4ValueLimit = uint64_t{1} << 32;

// The characters any IPv4 number form may contain; a host with anything else
// is a name, not an address.
bool IsIPv4Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F') || c == 'x' || c == 'X';
}

// Value of |c| as a digit of |radix| (8, 10 or 16), or -1.
int DigitValue(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  return value < radix ? value : -1;
}

// Converts one non-empty IPv4 component. Returns false when a character is
// not a digit of the component's radix. Values of 2^32 and above are reported
// as some value >= 2^32, however long the text.
bool IPv4ComponentToNumber(const char* spec,
                           const UrlComponent& component,
                           uint64_t* number) {
  int32_t i = component.begin;
  const int32_t end = component.end();
  int radix = 10;
  if (component.length >= 2 && spec[i] == '0') {
    if (spec[i + 1] == 'x' || spec[i + 1] == 'X') {
      radix = 16;
      i += 2;
    } else {
      radix = 8;
    }
  }
  while (i < end && spec[i] == '0')
    ++i;

  uint64_t value = 0;
  for (; i < end; ++i) {
    const int digit = DigitValue(spec[i], radix);
    if (digit < 0)
      return false;
    // Stop accumulating once out of range so long texts cannot overflow.
    if (value < kIPv4ValueLimit)
      value = value * radix + digit;
  }
  *number = value;
  return true;
}

// Value of up to four hex digits; the caller has checked them.
uint16_t HexGroupValue(const char* spec, const UrlComponent& component) {
  uint16_t value = 0;
  for (int32_t i = component.begin; i < component.end(); ++i)
    value = static_cast<uint16_t>(value * 16 + DigitValue(spec[i], 16));
  return value;
}

bool IsHexDigit(char c) {
  return DigitValue(c, 16) >= 0;
}

}  // namespace

IPv4ParseResult ParseIPv4Literal(const char* spec,
                                 const UrlComponent& host,
                                 unsigned char address[4],
                                 int32_t* num_components) {
  DCHECK(address);
  DCHECK(num_components);
  if (host.length <= 0)
    return kIPv4NotLiteral;

  UrlComponent components[4];
  int32_t count = 0;
  const int32_t end = host.end();
  int32_t component_begin = host.begin;
  for (int32_t i = host.begin;; ++i) {
    if (i == end || spec[i] == '.') {
      if (i == component_begin) {
        // Only a single trailing dot after a number may leave an empty part.
        if (i == end && count > 0)
          break;
        return kIPv4NotLiteral;
      }
      if (count == 4)
        return kIPv4NotLiteral;
      components[count++] = UrlComponent(component_begin, i - component_begin);
      if (i == end)
        break;
      component_begin = i + 1;
      continue;
    }
    if (!IsIPv4Char(spec[i]))
      return kIPv4NotLiteral;
  }

  uint64_t values[4];
  bool out_of_range = false;
  for (int32_t k = 0; k < count; ++k) {
    // A non-digit makes the host a name even when an earlier number was out
    // of range, so every component is checked before range errors count.
    if (!IPv4ComponentToNumber(spec, components[k], &values[k]))
      return kIPv4NotLiteral;
    if (values[k] >= kIPv4ValueLimit)
      out_of_range = true;
  }
  if (out_of_range)
    return kIPv4Invalid;

  unsigned char bytes[4];
  for (int32_t k = 0; k < count - 1; ++k) {
    if (values[k] > 255)
      return kIPv4Invalid;
    bytes[k] = static_cast<unsigned char>(values[k]);
  }
  // The last number fills all remaining bytes, most significant first.
  const int32_t remaining_bytes = 4 - (count - 1);
  uint64_t last = values[count - 1];
  if (remaining_bytes < 4 && last >= (uint64_t{1} << (8 * remaining_bytes)))
    return kIPv4Invalid;
  for (int32_t k = 3; k >= count - 1; --k) {
    bytes[k] = static_cast<unsigned char>(last & 0xff);
    last >>= 8;
  }

  memcpy(address, bytes, 4);
  *num_components = count;
  return kIPv4Valid;
}

bool ParseIPv6Literal(const char* spec,
                      const UrlComponent& host,
                      unsigned char address[16]) {
  DCHECK(address);
  if (host.length < 3 || spec[host.begin] != '[' || spec[host.end() - 1] != ']')
    return false;
  const int32_t begin = host.begin + 1;
  const int32_t end = host.end() - 1;

  UrlComponent groups[8];
  int32_t num_groups = 0;
  // Number of groups before the "::", or -1 without one.
  int32_t contraction_index = -1;
  UrlComponent ipv4;

  auto add_group = [&](int32_t group_begin, int32_t group_end) {
    if (group_end - group_begin > 4 || num_groups == 8)
      return false;
    groups[num_groups++] = UrlComponent(group_begin, group_end - group_begin);
    return true;
  };

  int32_t i = begin;
  if (spec[i] == ':') {
    if (i + 1 >= end || spec[i + 1] != ':')
      return false;
    contraction_index = 0;
    i += 2;
  }
  int32_t group_begin = i;
  for (;;) {
    if (i == end) {
      if (i == group_begin) {
        // Empty only right after a "::" ("[::]", "[1::]"); a single trailing
        // ':' leaves an empty group behind.
        const bool after_contraction = contraction_index >= 0 &&
                                       i - begin >= 2 && spec[i - 1] == ':' &&
                                       spec[i - 2] == ':';
        if (!after_contraction)
          return false;
      } else if (!add_group(group_begin, i)) {
        return false;
      }
      break;
    }
    const char c = spec[i];
    if (c == ':') {
      if (i == group_begin || !add_group(group_begin, i))
        return false;
      if (i + 1 < end && spec[i + 1] == ':') {
        if (contraction_index >= 0)
          return false;
        contraction_index = num_groups;
        i += 2;
      } else {
        ++i;
      }
      group_begin = i;
      continue;
    }
    if (IsHexDigit(c)) {
      ++i;
      continue;
    }
    if (c == '.' || c == 'x' || c == 'X') {
      ipv4 = UrlComponent(group_begin, end - group_begin);
      break;
    }
    return false;
  }

  const int32_t ipv4_bytes = ipv4.is_present() ? 4 : 0;
  const int32_t bytes = 2 * num_groups + ipv4_bytes;
  int32_t zero_bytes = 0;
  if (contraction_index >= 0) {
    // "::" must stand for at least one group.
    zero_bytes = 16 - bytes < 2 ? 2 : 16 - bytes;
  }
  if (bytes + zero_bytes != 16)
    return false;

  unsigned char result[16];
  int32_t out = 0;
  for (int32_t g = 0; g < num_groups; ++g) {
    if (g == contraction_index) {
      memset(result + out, 0, zero_bytes);
      out += zero_bytes;
    }
    const uint16_t value = HexGroupValue(spec, groups[g]);
    result[out++] = static_cast<unsigned char>(value >> 8);
    result[out++] = static_cast<unsigned char>(value & 0xff);
  }
  if (contraction_index == num_groups) {
    memset(result + out, 0, zero_bytes);
    out += zero_bytes;
  }
  if (ipv4.is_present()) {
    int32_t ipv4_components = 0;
    if (ParseIPv4Literal(spec, ipv4, result + out, &ipv4_components) !=
        kIPv4Valid) {
      return false;
    }
    out += 4;
  }
  DCHECK_EQ(out, 16);

  memcpy(address, result, 16);
  return true;
}

void AppendIPv4Text(const unsigned char address[4],
                    GrowableTextBuffer* output) {
  DCHECK(output);
  for (int i = 0; i < 4; ++i) {
    char digits[3];
    int n = 0;
    unsigned value = address[i];
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0)
      output->Append(digits[--n]);
    if (i != 3)
      output->Append('.');
  }
}

void AppendIPv6Text(const unsigned char address[16],
                    GrowableTextBuffer* output) {
  DCHECK(output);
  uint16_t groups[8];
  for (int g = 0; g < 8; ++g)
    groups[g] =
        static_cast<uint16_t>((address[2 * g] << 8) | address[2 * g + 1]);

  // Longest run of zero groups; a strictly longer run is needed to replace
  // an earlier one, so the first of equal runs wins.
  int run_begin = -1;
  int run_length = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int length = 0;
    while (g + length < 8 && groups[g + length] == 0)
      ++length;
    if (length >= 2 && length > run_length) {
      run_begin = g;
      run_length = length;
    }
    g += length;
  }

  static const char kHexDigits[] = "0123456789abcdef";
  for (int g = 0; g < 8;) {
    if (g == run_begin) {
      if (g == 0)
        output->Append(':');
      output->Append(':');
      g += run_length;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (groups[g] >> shift) & 0xf;
      if (leading && nibble == 0 && shift != 0)
        continue;
      leading = false;
      output->Append(kHexDigits[nibble]);
    }
    ++g;
    if (g < 8)
      output->Append(':');
  }
}

}  // namespace url
