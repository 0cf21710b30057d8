// ScopedFile: owns one POSIX file descriptor and closes it exactly once.
//
//   base::ScopedFile fd(open("/tmp/x", O_RDONLY));
//   if (fd.is_valid())
//     read(fd.get(), buffer, sizeof(buffer));
//   // closed when |fd| goes out of scope
//
// -1 stands for "no descriptor". Closing a descriptor that is already closed
// (EBADF) means two owners believed they held it; that stops the process
// rather than risk closing a descriptor someone else has since opened.
// A ScopedFile belongs to one thread at a time.

#ifndef BASE_FILES_SCOPED_FILE_H_
#define BASE_FILES_SCOPED_FILE_H_

namespace base {

class ScopedFile {
 public:
  ScopedFile() = default;
  // Takes ownership of |fd| (-1 for none).
  explicit ScopedFile(int fd) : fd_(fd) {}
  ScopedFile(const ScopedFile&) = delete;
  ScopedFile& operator=(const ScopedFile&) = delete;
  virtual ~ScopedFile();

  // Closes the descriptor held, when valid, and takes |fd|. Passing the
  // descriptor already held is a programming error and stops the process.
  void reset(int fd = -1);
  // Gives up ownership without closing; holds -1 afterwards.
  int release();
  // The descriptor held, -1 when none.
  int get() const { return fd_; }
  bool is_valid() const { return fd_ != -1; }

  // Closes |fd|. EINTR counts as closed (the descriptor is gone either way);
  // EBADF is fatal: the descriptor was closed before.
  static void Free(int fd);

 private:
  int fd_ = -1;
};

}  // namespace base

#endif  // BASE_FILES_SCOPED_FILE_H_
