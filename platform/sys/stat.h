// The times of a stat record, read by the names Apple systems give them:
// st_atimespec, st_mtimespec and st_birthtimespec of struct stat.
//
//   struct stat info;
//   stat("/tmp/x", &info);
//   struct timespec modified = stat_mtimespec(&info);
//   struct timespec born = stat_birthtimespec(&info);  // {0, 0} here
//
// How the stand-in differs from Apple's record. Linux's struct stat names the
// access and modification times st_atim and st_mtim and records no birth
// time, so stat_birthtimespec is always {0, 0} here: callers must treat a
// zero birth time as "not recorded". (Linux keeps a birth time on some file
// systems, readable only through statx on a path or descriptor.) The
// accessors read the record only; any thread may call them.
#ifndef PLATFORM_SYS_STAT_H_
#define PLATFORM_SYS_STAT_H_

#include <sys/stat.h>
#include <time.h>

// Last access.
static inline struct timespec stat_atimespec(const struct stat* info) {
  return info->st_atim;
}

// Last modification of the contents.
static inline struct timespec stat_mtimespec(const struct stat* info) {
  return info->st_mtim;
}

// Creation; {0, 0} when the platform records none.
static inline struct timespec stat_birthtimespec(const struct stat* info) {
  (void)info;
  struct timespec none = {0, 0};
  return none;
}

#endif  // PLATFORM_SYS_STAT_H_
