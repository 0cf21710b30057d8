// SafeStrerror: the system's text for an errno value, safe to call from any
// thread and leaving errno as it was.
//
//   std::string text = base::SafeStrerror(ENOENT);  // "No such file or
//   directory" char buffer[64]; base::SafeStrerror(EACCES, buffer,
//   sizeof(buffer));  // "Permission denied"
//
// The text is truncated to fit the buffer and always NUL-terminated. When
// the system cannot give a text, the result reads
// "Error <why> while retrieving error <error>".

#ifndef BASE_POSIX_SAFE_STRERROR_H_
#define BASE_POSIX_SAFE_STRERROR_H_

#include <stddef.h>

#include <string>

namespace base {

// Writes the text of |error| into |buffer| of |size| bytes. Does nothing
// when |buffer| is null or |size| is 0.
void SafeStrerror(int error, char* buffer, size_t size);
// The text of |error| (at most 255 bytes).
std::string SafeStrerror(int error);

}  // namespace base

#endif  // BASE_POSIX_SAFE_STRERROR_H_
