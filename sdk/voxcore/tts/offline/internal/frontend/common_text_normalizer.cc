/*
 * Normalises text in two passes over decoded code points. Normalize decodes the UTF-8 input, lets
 * FirstPass rewrite characters one by one or in short runs, then decodes that result again for
 * SecondPass, which drops list dashes. The second decode is needed because SecondPass copies by
 * byte offset, and the offsets must belong to the rewritten text.
 */
#include "sdk/voxcore/tts/offline/internal/frontend/common_text_normalizer.h"

#include <vector>

#include "sdk/voxcore/tts/offline/internal/frontend/utf8.h"
#include "sdk/voxcore/tts/offline/internal/offline_tts_log.h"

namespace voxcore {
namespace offline {

namespace {

// Lies above the last Unicode code point, U+10FFFF, so looking past the end matches none of the
// character tests.
constexpr uint32_t kNone = 0xFFFFFFFF;

bool IsEllipsisLike(uint32_t cp) {
  return cp == '.' || cp == 0xFF0E || cp == 0x2025 || cp == 0x2026 ||
         cp == 0x22EF;
}

bool IsDot(uint32_t cp) {
  return cp == '.' || cp == 0xFF0E;
}

void Append(uint32_t cp, std::string* out) {
  if (cp < 0x80)
    out->push_back(static_cast<char>(cp));
  else
    out->append(EncodeUtf8(cp));
}

// Line breaks, ellipses, apostrophes, full-width forms, dashes and spaces.
std::string FirstPass(const std::vector<DecodedCodePoint>& cps) {
  const size_t n = cps.size();
  auto at = [&](size_t i) { return i < n ? cps[i].code_point : kNone; };
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cp = at(i);
    // Line breaks are handled before the IsUnicodeSpace branch below, which would match them too
    // and turn them into spaces.
    if (cp == '\n' || cp == 0x2028 || cp == 0x2029) {
      out.push_back('\n');
      continue;
    }
    if (cp == '\r') {
      out.push_back('\n');
      if (at(i + 1) == '\n')
        ++i;
      continue;
    }
    // One dot alone is not an ellipsis, so "x.y" stays. Two dots or one ellipsis character start a
    // run, which then takes in mixed forms: "a.．.b" gives "a. b".
    if (cp == 0x2026 || cp == 0x2025 || cp == 0x22EF ||
        (IsDot(cp) && IsDot(at(i + 1)))) {
      size_t j = i + 1;
      while (j < n && IsEllipsisLike(at(j)))
        ++j;
      out.push_back('.');
      // "wait...what" gains a space, while "wait... what" keeps its own and the end of the text
      // gets none.
      if (j < n && !IsUnicodeSpace(at(j)))
        out.push_back(' ');
      // The loop's ++i then lands on j, the first code point after the run.
      i = j - 1;
      continue;
    }
    // Neighbours are read from the input, before conversion, so an apostrophe between full-width
    // letters stays U+2019.
    if ((cp == 0x2018 || cp == 0x2019) && i > 0 && IsAsciiLetter(at(i - 1)) &&
        IsAsciiLetter(at(i + 1))) {
      out.push_back('\'');
    } else if ((cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF3A) ||
               (cp >= 0xFF41 && cp <= 0xFF5A)) {
      // Full-width forms sit 0xFEE0 above ASCII: 0xFF21 - 0xFEE0 = 0x41, "A".
      out.push_back(static_cast<char>(cp - 0xFEE0));
    } else if (cp == 0x2012 || cp == 0x2013 || cp == 0x2015) {
      Append(0x2014, &out);
    } else if (cp == 0xFF0E) {
      out.push_back('.');
    } else if (IsUnicodeSpace(cp)) {
      // Spaces map one to one; runs are not collapsed.
      out.push_back(' ');
    } else {
      Append(cp, &out);
    }
  }
  return out;
}

// A "-" opening a line or following a non-word character, before a space,
// is a list dash: it goes together with the space, leaving one space.
std::string SecondPass(const std::string& text,
                       const std::vector<DecodedCodePoint>& cps) {
  std::string out;
  out.reserve(text.size());
  const size_t n = cps.size();
  for (size_t i = 0; i < n; ++i) {
    const DecodedCodePoint& c = cps[i];
    if (c.code_point == '-' && i + 1 < n && cps[i + 1].code_point == ' ' &&
        (i == 0 || !IsWordLike(cps[i - 1].code_point))) {
      out.push_back(' ');
      ++i;
      continue;
    }
    out.append(text, c.byte_offset, c.byte_length);
  }
  return out;
}

}  // namespace

bool IsUnicodeSpace(uint32_t cp) {
  return IsAsciiSpace(cp) || cp == 0x85 || cp == 0xA0 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool IsWordLike(uint32_t cp) {
  return IsAsciiWordChar(cp) || (cp >= 0xC0 && cp <= 0x2AF) ||
         IsCjkIdeograph(cp);
}

int CommonTextNormalizer::Normalize(std::string_view text,
                                    std::string* normalized) const {
  if (!normalized) {
    OFFLINE_TTS_LOG(kOfflineTtsError, "normalized must not be null");
    return -1;
  }
  // Cleared before |text| is read, so |text| must not view |*normalized|. A decoding failure then
  // leaves the output empty.
  normalized->clear();
  std::vector<DecodedCodePoint> cps;
  if (int status = DecodeUtf8(text, &cps))
    return status;
  std::string first = FirstPass(cps);
  // The first pass writes valid UTF-8 only, so this cannot fail.
  if (int status = DecodeUtf8(first, &cps))
    return status;
  *normalized = SecondPass(first, cps);
  return 0;
}

}  // namespace offline
}  // namespace voxcore
