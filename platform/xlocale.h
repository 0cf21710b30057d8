// Per-thread locales: newlocale, uselocale, freelocale and LC_ALL_MASK, which
// Apple systems declare in <xlocale.h>.
//
//   locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
//   locale_t previous = uselocale(c);  // this thread now formats "1.5"
//   uselocale(previous);
//
// How the stand-in differs from Apple's header: it only forwards to the C
// library's <locale.h>, which declares the same POSIX.1-2008 calls with the
// same per-thread meaning; the "_l" variants of Apple's header (printf_l and
// the like) are not provided.
#ifndef PLATFORM_XLOCALE_H_
#define PLATFORM_XLOCALE_H_

#include <locale.h>

#endif  // PLATFORM_XLOCALE_H_
