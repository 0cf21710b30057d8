#include "platform/pthread/pthread_np.h"

#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// Linux's limit on a thread name, without the terminating null.
constexpr size_t kKernelNameLength = 15;

// Trivially destructible, so it needs no clean-up at thread exit.
thread_local char g_full_name[MAXTHREADNAMESIZE];

// The calling thread's id, 0 until first asked. Apple's call reads the port
// from the thread's own record; gettid is a system call, and the task
// runtime asks on every post that checks which thread it is on.
thread_local pid_t g_thread_id = 0;

// The thread that forks is the child's only thread, with an id of its own.
void ForgetThreadIdInChild() {
  g_thread_id = 0;
}

// Registered at load, before any thread runs: registered on first use
// behind a static's guard, a fork while another thread held that guard left
// the child waiting on it for ever at its first call.
[[maybe_unused]] const int g_forget_registered =
    pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);

}  // namespace

mach_port_t pthread_mach_thread_np(pthread_t thread) {
  if (!pthread_equal(thread, pthread_self()))
    return MACH_PORT_NULL;
  if (g_thread_id == 0)
    g_thread_id = gettid();
  return static_cast<mach_port_t>(g_thread_id);
}

size_t pthread_get_stacksize_np(pthread_t thread) {
  pthread_attr_t attributes;
  if (pthread_getattr_np(thread, &attributes) != 0)
    return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

int pthread_setname_np(const char* name) {
  const size_t length = strnlen(name, MAXTHREADNAMESIZE - 1);
  char kernel_name[kKernelNameLength + 1] = {};
  memcpy(kernel_name, name,
         length < kKernelNameLength ? length : kKernelNameLength);
  const int error = pthread_setname_np(pthread_self(), kernel_name);
  if (error)
    return error;
  memcpy(g_full_name, name, length);
  g_full_name[length] = '\0';
  return 0;
}

namespace pthread_testing {

const char* CurrentThreadName() {
  return g_full_name;
}

}  // namespace pthread_testing
