// HANDLE_EINTR: repeats a system call for as long as it fails with EINTR.
//
//   ssize_t n = HANDLE_EINTR(read(fd, buffer, size));
//
// A signal that arrives while a call blocks makes the call fail with EINTR
// even though nothing went wrong; the wrapper hides that. The expression must
// return -1 on failure and set errno, as POSIX calls do. Do not wrap close():
// a close that fails with EINTR has already released the descriptor, and
// retrying it could close a descriptor another thread just opened.

#ifndef BASE_POSIX_EINTR_WRAPPER_H_
#define BASE_POSIX_EINTR_WRAPPER_H_

#include <errno.h>

#define HANDLE_EINTR(x)                                     \
  ({                                                        \
    decltype(x) eintr_wrapper_result;                       \
    do {                                                    \
      eintr_wrapper_result = (x);                           \
    } while (eintr_wrapper_result == -1 && errno == EINTR); \
    eintr_wrapper_result;                                   \
  })

#endif  // BASE_POSIX_EINTR_WRAPPER_H_
