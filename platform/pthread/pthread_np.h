// The non-portable POSIX thread calls of Apple systems that the base library
// makes: the Mach port of a thread, and naming the calling thread.
//
//   mach_port_t port = pthread_mach_thread_np(pthread_self());  // e.g. 4711
//   pthread_setname_np("NuvelaBase_LoggingThread");              // 0
//   pthread_testing::CurrentThreadName();  // "NuvelaBase_LoggingThread"
//
// How the stand-in differs from Apple's calls. A thread's Mach port is its
// Linux thread id: unique among live threads, reused after a thread ends, and
// not a name of the port name space of platform/mach/mach.h (never hand it to
// mach_port_* calls). Only the calling thread's own handle maps to a port;
// another thread's handle gives MACH_PORT_NULL. Linux keeps 15 bytes of a
// thread name where Apple keeps 63: the kernel gets the first 15 bytes, and
// the stand-in keeps the first 63 for the calling thread until it ends.
// pthread_getname_np is the C library's own and reads the kernel's 15 bytes.
// Every call may be made on any thread and takes no lock.
#ifndef PLATFORM_PTHREAD_PTHREAD_NP_H_
#define PLATFORM_PTHREAD_PTHREAD_NP_H_

#include <pthread.h>
#include <stddef.h>

#include "platform/mach/mach.h"

// The longest thread name Apple keeps, with its terminating null.
#define MAXTHREADNAMESIZE 64

// The Mach thread port of |thread|, or MACH_PORT_NULL for a thread other
// than the caller.
// The calling thread's answer is read once and then kept, as Apple keeps it
// in the thread's record (a forked child reads its own again).
mach_port_t pthread_mach_thread_np(pthread_t thread);

// The size in bytes of the stack of |thread|, or 0 when it cannot be read.
size_t pthread_get_stacksize_np(pthread_t thread);

// Names the calling thread; a longer name keeps its first
// MAXTHREADNAMESIZE - 1 bytes. Returns 0, or an errno value.
int pthread_setname_np(const char* name);

namespace pthread_testing {

// The name the calling thread last gave itself through pthread_setname_np,
// as Apple would report it (up to 63 bytes); empty before any.
const char* CurrentThreadName();

}  // namespace pthread_testing

#endif  // PLATFORM_PTHREAD_PTHREAD_NP_H_
