/*
 * Closes the one descriptor it owns on destruction or reset, and stops the process if that
 * descriptor turns out to be closed already.
 */
#include "base/files/scoped_file.h"

#include <errno.h>
#include <unistd.h>

#include "base/logging.h"

namespace base {

ScopedFile::~ScopedFile() {
  if (fd_ != -1)
    Free(fd_);
}

void ScopedFile::reset(int fd) {
  CHECK(fd == -1 || fd != fd_) << "resetting to the descriptor already held";
  int old = fd_;
  fd_ = fd;
  if (old != -1)
    Free(old);
}

int ScopedFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// static
void ScopedFile::Free(int fd) {
  if (close(fd) == 0)
    return;
  // Saved before logging, whose own calls could change errno.
  int error = errno;
  // Any other failure, EINTR included, still released the descriptor.
  if (error == EBADF)
    LOG(FATAL) << "Free: descriptor " << fd << " was already closed (errno "
               << error << ")";
}

}  // namespace base
