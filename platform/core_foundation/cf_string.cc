/*
 * Stores text as UTF-16 units in heap objects with an atomic reference count, converting to and
 * from UTF-8 at the edges. Byte input must pass DecodeUtf8 before a string is handed out, while
 * unit input is stored unchecked, so EncodeCharacter has to cope with lone surrogates when
 * CFStringGetBytes reads them back. After creation only the count changes, which lets threads
 * share a string without a lock. Constants sit in a locked table and carry a flag that makes
 * retain and release skip the count. NULL strings and bad ranges abort; malformed or unsupported
 * input yields NULL or zero.
 */
#include "platform/core_foundation/cf_string.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

struct CFStringImpl {
  // Starts at 1 for the reference the creator receives.
  mutable std::atomic<CFIndex> retain_count{1};
  // Set before a constant leaves the table's lock and not changed afterwards, so it needs no
  // atomic access.
  bool immortal = false;
  std::u16string units;
};

const CFAllocatorRef kCFAllocatorDefault = nullptr;

namespace {

[[noreturn]] void FailStringCall(const char* function, const char* what) {
  fprintf(stderr, "%s: %s\n", function, what);
  fflush(stderr);
  abort();
}

// Casting away const is legal because the objects are created non-const. There is no type tag: any
// CFTypeRef is taken to be a string.
CFStringImpl* Mutable(CFTypeRef cf) {
  return const_cast<CFStringImpl*>(static_cast<const CFStringImpl*>(cf));
}

// Strict UTF-8 to UTF-16: well-formed sequences only (no overlongs, encoded
// surrogates or values above U+10FFFF). Returns false on the first flaw.
bool DecodeUtf8(const UInt8* bytes, size_t size, std::u16string* units) {
  // UTF-16 never needs more units than UTF-8 needs bytes, so this is an upper bound.
  units->reserve(size);
  size_t i = 0;
  while (i < size) {
    const UInt8 lead = bytes[i];
    uint32_t code_point;
    size_t continuations;
    // Bounds for the next continuation byte; some leads narrow them, for the first one only.
    UInt8 low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      units->push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // Leads 0xC0 and 0xC1 match no branch, since they could only spell values below 0x80.
      continuations = 1;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      code_point = lead & 0x0F;
      // After 0xE0 a lower byte would be overlong; after 0xED a higher one would encode a
      // surrogate.
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      code_point = lead & 0x07;
      // The same idea at the ends of the four-byte range: nothing below U+10000 or above U+10FFFF.
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    // Must come before the loop, which reads that many bytes past the lead. The subtraction cannot
    // wrap because i < size.
    if (size - i - 1 < continuations)
      return false;
    for (size_t k = 1; k <= continuations; ++k) {
      const UInt8 byte = bytes[i + k];
      if (byte < low || byte > high)
        return false;
      low = 0x80;
      high = 0xBF;
      code_point = (code_point << 6) | (byte & 0x3F);
    }
    i += continuations + 1;
    if (code_point < 0x10000) {
      units->push_back(static_cast<char16_t>(code_point));
    } else {
      // U+1F600 becomes 0xF600 here; its top ten bits (0x3D) give 0xD83D and its low ten (0x200)
      // give 0xDE00.
      code_point -= 0x10000;
      units->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    }
  }
  return true;
}

// Encodes the character starting at units[*i] (within |end|) as UTF-8 into
// |out| and advances *i past it; returns the byte count, or 0 for a unit that
// has no encoding (a lone surrogate), leaving *i in place.
size_t EncodeCharacter(const std::u16string& units,
                       size_t* i,
                       size_t end,
                       UInt8 out[4]) {
  uint32_t unit = units[*i];
  if (unit < 0x80) {
    out[0] = static_cast<UInt8>(unit);
    *i += 1;
    return 1;
  }
  if (unit < 0x800) {
    out[0] = static_cast<UInt8>(0xC0 | (unit >> 6));
    out[1] = static_cast<UInt8>(0x80 | (unit & 0x3F));
    *i += 1;
    return 2;
  }
  if (unit < 0xD800 || unit > 0xDFFF) {
    out[0] = static_cast<UInt8>(0xE0 | (unit >> 12));
    out[1] = static_cast<UInt8>(0x80 | ((unit >> 6) & 0x3F));
    out[2] = static_cast<UInt8>(0x80 | (unit & 0x3F));
    *i += 1;
    return 3;
  }
  // The bound is tested before the second unit is read. It is the range's end, not the string's,
  // so a pair cut by the range counts as a lone surrogate.
  if (unit > 0xDBFF || *i + 1 >= end || units[*i + 1] < 0xDC00 ||
      units[*i + 1] > 0xDFFF) {
    return 0;
  }
  const uint32_t code_point =
      0x10000 + ((unit - 0xD800) << 10) + (units[*i + 1] - 0xDC00);
  out[0] = static_cast<UInt8>(0xF0 | (code_point >> 18));
  out[1] = static_cast<UInt8>(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = static_cast<UInt8>(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = static_cast<UInt8>(0x80 | (code_point & 0x3F));
  *i += 2;
  return 4;
}

}  // namespace

CFStringRef CFStringMakeConstantString(const char* cstr) {
  // Neither object is ever destroyed, so constants stay usable during static destruction at exit.
  static std::mutex* lock = new std::mutex;
  static auto* constants = new std::map<std::string, CFStringImpl*>;
  std::lock_guard<std::mutex> hold(*lock);
  // Inserts a null entry for a new text; the reference lets the finished string be stored without
  // a second lookup.
  CFStringImpl*& entry = (*constants)[cstr];
  if (!entry) {
    auto* str = new CFStringImpl;
    str->immortal = true;
    const std::string text(cstr);
    if (!DecodeUtf8(reinterpret_cast<const UInt8*>(text.data()), text.size(),
                    &str->units)) {
      FailStringCall("CFSTR", "literal is not valid UTF-8");
    }
    entry = str;
  }
  return entry;
}

CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf)
    FailStringCall("CFRetain", "NULL argument");
  CFStringImpl* str = Mutable(cf);
  // Relaxed order is enough: the caller already holds a reference, so the string cannot vanish
  // meanwhile.
  if (!str->immortal)
    str->retain_count.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf)
    FailStringCall("CFRelease", "NULL argument");
  CFStringImpl* str = Mutable(cf);
  if (str->immortal)
    return;
  // fetch_sub returns the old value, so 1 means this was the last reference. The acquire-release
  // order makes other threads' earlier uses happen before the delete.
  if (str->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1)
    delete str;
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
  if (!cf)
    FailStringCall("CFGetRetainCount", "NULL argument");
  return static_cast<const CFStringImpl*>(cf)->retain_count.load(
      std::memory_order_relaxed);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef /*alloc*/,
                                    const UInt8* bytes,
                                    CFIndex num_bytes,
                                    CFStringEncoding encoding,
                                    Boolean is_external_representation) {
  // A null pointer is accepted with a zero count. Negative counts must stop here, as the cast to
  // size_t would make them huge.
  if (encoding != kCFStringEncodingUTF8 || is_external_representation ||
      num_bytes < 0 || (!bytes && num_bytes > 0)) {
    return nullptr;
  }
  auto* str = new CFStringImpl;
  if (!DecodeUtf8(bytes, static_cast<size_t>(num_bytes), &str->units)) {
    delete str;
    return nullptr;
  }
  return str;
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef /*alloc*/,
                                         const UniChar* chars,
                                         CFIndex num_chars) {
  if (num_chars < 0 || (!chars && num_chars > 0))
    return nullptr;
  auto* str = new CFStringImpl;
  // Copies the units, so the caller keeps ownership of its array.
  str->units.assign(chars, chars + num_chars);
  return str;
}

CFIndex CFStringGetLength(CFStringRef str) {
  if (!str)
    FailStringCall("CFStringGetLength", "NULL string");
  return static_cast<CFIndex>(str->units.size());
}

CFIndex CFStringGetBytes(CFStringRef str,
                         CFRange range,
                         CFStringEncoding encoding,
                         UInt8 loss_byte,
                         Boolean is_external_representation,
                         UInt8* buffer,
                         CFIndex max_buf_len,
                         CFIndex* used_buf_len) {
  if (!str)
    FailStringCall("CFStringGetBytes", "NULL string");
  const CFIndex length = static_cast<CFIndex>(str->units.size());
  // Subtracting instead of adding location and length avoids signed overflow with huge values.
  if (range.location < 0 || range.length < 0 || range.location > length ||
      range.length > length - range.location) {
    FailStringCall("CFStringGetBytes", "range out of bounds");
  }
  if (used_buf_len)
    *used_buf_len = 0;
  if (encoding != kCFStringEncodingUTF8 || is_external_representation)
    return 0;

  const size_t begin = static_cast<size_t>(range.location);
  const size_t end = begin + static_cast<size_t>(range.length);
  size_t i = begin;
  CFIndex used = 0;
  while (i < end) {
    UInt8 bytes[4];
    // A separate cursor, so that i moves only once the character is known to fit.
    size_t next = i;
    size_t count = EncodeCharacter(str->units, &next, end, bytes);
    if (count == 0) {
      if (loss_byte == 0)
        break;
      // The loss byte replaces exactly one unit, and conversion resumes at the next.
      bytes[0] = loss_byte;
      count = 1;
      next = i + 1;
    }
    if (buffer) {
      if (used + static_cast<CFIndex>(count) > max_buf_len)
        break;
      for (size_t k = 0; k < count; ++k)
        buffer[used + k] = bytes[k];
    }
    used += static_cast<CFIndex>(count);
    i = next;
  }
  if (used_buf_len)
    *used_buf_len = used;
  // Counts units, not bytes, so a caller can continue from location plus this result.
  return static_cast<CFIndex>(i - begin);
}
