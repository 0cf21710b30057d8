/*
 * Checks reservation requests before fallocate sees them and hands other commands to the C
 * library.
 */
#include "platform/sys/fcntl.h"

#include <errno.h>

int fcntl(int fd, int cmd, fstore_t* store) {
  // The void* cast selects the C library's variadic fcntl; an fstore_t* would call this overload
  // again.
  if (cmd != F_PREALLOCATE)
    return ::fcntl(fd, cmd, static_cast<void*>(store));
  if (!store || store->fst_offset < 0 || store->fst_length < 0 ||
      (store->fst_posmode != F_PEOFPOSMODE &&
       store->fst_posmode != F_VOLPOSMODE)) {
    errno = EINVAL;
    return -1;
  }
  store->fst_bytesalloc = 0;
  // fallocate rejects a zero length, so an empty range succeeds here.
  if (store->fst_length == 0)
    return 0;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, store->fst_offset,
                store->fst_length) != 0) {
    return -1;
  }
  store->fst_bytesalloc = store->fst_length;
  return 0;
}
