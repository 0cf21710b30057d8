/*
 * Formats a Mach result code as text and number, and adds it to a log line when the message object
 * dies.
 */
#include "base/mac/mach_logging.h"

#include <stdio.h>

namespace base {

std::string MachErrorToString(mach_error_t mach_err) {
  // The longest suffix, " (-2147483648)", takes 15 bytes with its terminator.
  char code[16];
  if (mach_err < 256)
    snprintf(code, sizeof(code), " (%d)", mach_err);
  else
    snprintf(code, sizeof(code), " (0x%08x)", static_cast<unsigned>(mach_err));
  return std::string(mach_error_string(mach_err)) + code;
}

MachLogMessage::MachLogMessage(const char* file,
                               int line,
                               const char* function,
                               LogSeverity severity,
                               mach_error_t mach_err)
    : mach_err_(mach_err), log_message_(file, line, function, severity) {}

// This body runs before log_message_ is destroyed, so the error text follows everything the caller
// streamed.
MachLogMessage::~MachLogMessage() {
  log_message_.stream() << ": " << MachErrorToString(mach_err_);
}

}  // namespace base
