// Whether a descriptor polls readable right now (no wait): how tests watch
// the port-set descriptors that the kqueue stand-in sleeps on.
#ifndef PLATFORM_TEST_READABLE_H_
#define PLATFORM_TEST_READABLE_H_

#include <poll.h>

inline bool Readable(int fd) {
  pollfd entry = {fd, POLLIN, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

#endif  // PLATFORM_TEST_READABLE_H_
