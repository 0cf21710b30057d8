// Log lines and checks that end with the text of a Mach result code.
//
//   kern_return_t kr = mach_port_deallocate(mach_task_self(), port);
//   MACH_LOG_IF(ERROR, kr != KERN_SUCCESS, kr) << "mach_port_deallocate";
//   //   ...]mach_port_deallocate: (os/kern) invalid name (15)
//   MACH_CHECK(kr == KERN_SUCCESS, kr) << "mach_port_construct";
//   //   fatal: Check failed: kr == KERN_SUCCESS. mach_port_construct:
//   //          (os/kern) resource shortage (6)
//
// The code prints in decimal below 256 and as 0x%08x otherwise, so that IPC
// codes such as 0x10004003 read as the kernel headers spell them. Lines go
// through base logging (base/logging.h); any thread may log.
#ifndef BASE_MAC_MACH_LOGGING_H_
#define BASE_MAC_MACH_LOGGING_H_

#include <ostream>
#include <string>

#include "base/logging.h"
#include "platform/mach/mach.h"

namespace base {

// mach_error_string() of |mach_err| followed by " (%d)" or " (0x%08x)".
std::string MachErrorToString(mach_error_t mach_err);

// A log line that ends with ": " and MachErrorToString() of a result code.
class MachLogMessage {
 public:
  MachLogMessage(const char* file,
                 int line,
                 const char* function,
                 LogSeverity severity,
                 mach_error_t mach_err);
  MachLogMessage(const MachLogMessage&) = delete;
  MachLogMessage& operator=(const MachLogMessage&) = delete;
  ~MachLogMessage();

  std::ostream& stream() { return log_message_.stream(); }

 private:
  mach_error_t mach_err_;
  LogMessage log_message_;
};

}  // namespace base

#define MACH_LOG_STREAM(severity, mach_err)                                    \
  ::base::MachLogMessage(__FILE__, __LINE__, __func__, ::base::LOG_##severity, \
                         (mach_err))                                           \
      .stream()

// MACH_LOG(severity, kr) << ...: like LOG, then ": " and the text of |kr|.
#define MACH_LOG(severity, mach_err) \
  LAZY_STREAM(MACH_LOG_STREAM(severity, mach_err), LOG_IS_ON(severity))
#define MACH_LOG_IF(severity, condition, mach_err) \
  LAZY_STREAM(MACH_LOG_STREAM(severity, mach_err), \
              LOG_IS_ON(severity) && (condition))

// MACH_CHECK(condition, kr) << ...: a fatal line in every build when
// |condition| is false, ending with the text of |kr|.
#define MACH_CHECK(condition, mach_err)                                 \
  LAZY_STREAM(MACH_LOG_STREAM(FATAL, mach_err), UNLIKELY(!(condition))) \
      << "Check failed: " #condition ". "

#endif  // BASE_MAC_MACH_LOGGING_H_
