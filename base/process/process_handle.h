// The identity of the running process.
//
//   base::ProcessId pid = base::GetCurrentProcessId();   // as getpid()
//
// May be called on any thread.
#ifndef BASE_PROCESS_PROCESS_HANDLE_H_
#define BASE_PROCESS_PROCESS_HANDLE_H_

#include <sys/types.h>

namespace base {

// A process id as the operating system numbers it.
using ProcessId = pid_t;

// The id of the calling process. Read afresh on each call, so a forked child
// sees its own id.
ProcessId GetCurrentProcessId();

}  // namespace base

#endif  // BASE_PROCESS_PROCESS_HANDLE_H_
