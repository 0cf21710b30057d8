// The file-control commands of Apple systems that Linux lacks: reserving the
// disk blocks of a file range (F_PREALLOCATE) and a flush through the
// drive's own cache (F_FULLFSYNC).
//
//   fstore_t store = {F_ALLOCATEALL, F_PEOFPOSMODE, offset, length, 0};
//   fcntl(fd, F_PREALLOCATE, &store);  // 0; store.fst_bytesalloc = length
//   fcntl(fd, F_FULLFSYNC);            // -1, EINVAL here: use fsync
//
// How the stand-in differs from Apple's calls. F_PREALLOCATE is fallocate(2)
// of [fst_offset, fst_offset + fst_length) without changing the file's size,
// for F_PEOFPOSMODE as for F_VOLPOSMODE, where Apple counts fst_offset in
// F_PEOFPOSMODE from the file's physical end; it is all or nothing, as
// F_ALLOCATEALL asks, and fails with EOPNOTSUPP where the file system cannot
// reserve blocks. F_FULLFSYNC is refused (EINVAL) by the kernel; Linux's
// fsync already asks the drive to flush its cache, so fsync is the fallback
// that callers take. Other commands go to the C library's fcntl unchanged.
// Any thread may call these; nothing is kept between calls.
#ifndef PLATFORM_SYS_FCNTL_H_
#define PLATFORM_SYS_FCNTL_H_

#include <fcntl.h>
#include <sys/types.h>

// Apple's command numbers; Linux uses neither.
#define F_PREALLOCATE 42
#define F_FULLFSYNC 51

// fst_flags: allocate contiguously, or all of the range or nothing.
#define F_ALLOCATECONTIG 0x00000002
#define F_ALLOCATEALL 0x00000004
// fst_posmode: from the physical end of file, or a volume offset.
#define F_PEOFPOSMODE 3
#define F_VOLPOSMODE 4

typedef struct fstore {
  unsigned int fst_flags;
  int fst_posmode;
  off_t fst_offset;
  off_t fst_length;
  off_t fst_bytesalloc;  // out: bytes reserved
} fstore_t;

// fcntl with a block-reservation record: F_PREALLOCATE as above; any other
// command is passed on. Returns 0 (or the command's result), or -1 with
// errno set.
int fcntl(int fd, int cmd, fstore_t* store);

#endif  // PLATFORM_SYS_FCNTL_H_
