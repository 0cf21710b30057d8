// Application text in a log line. What a user typed, or is about to hear,
// is private: a line carries at most a short prefix of it and its length,
// never the whole of a long text.
//
//   TextForLog("Hello.");
//   // "Hello."
//   TextForLog("The quick brown fox jumps.");
//   // "The quick brown ...(26 bytes)"
//   TextForLog("你好，今天天气很好。");
//   // "你好，今天...(30 bytes)": whole characters only
//   TextForLog(json_params, 256);
//   // a longer prefix, for text that is not the user's
//
// Threading: a pure function; any thread.
#ifndef NUVELA_BASE_LOGGER_LOG_TEXT_H_
#define NUVELA_BASE_LOGGER_LOG_TEXT_H_

#include <stddef.h>

#include <string>
#include <string_view>

namespace nuvela {

// Bytes of a user's text that a log line may show.
inline constexpr size_t kLoggedTextPrefixBytes = 16;

// |text| itself when it has at most |max_bytes| bytes; otherwise its first
// bytes up to |max_bytes|, cut before a UTF-8 character that does not fit
// whole, then "...(" its length in bytes " bytes)".
std::string TextForLog(std::string_view text,
                       size_t max_bytes = kLoggedTextPrefixBytes);

}  // namespace nuvela

#endif  // NUVELA_BASE_LOGGER_LOG_TEXT_H_
