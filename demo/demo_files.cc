/*
 * Turns command-line file names into absolute paths, and judges WAV files by comparing what their
 * header announces with the size the file system reports. Both resolvers go through RealPath, and
 * both WAV checks read the header through a FileSource over a stdio stream. No state is kept
 * between calls. CreateOutputFile empties its target, so it has to run before the writer, and
 * CheckWrittenWav only makes sense once the writer has finished the file.
 */
#include "demo/demo_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common_audio/wav_header.h"

namespace demo {
namespace {

constexpr char kFormats[] =
    "the demo reads WAV files of 16-bit PCM or 32-bit float samples";

// Every part of |name| must exist, or realpath fails. |*path| is assigned only after |name| was
// used, so a caller may pass the same string for both.
bool RealPath(const std::string& name, std::string* path, std::string* error) {
  char resolved[PATH_MAX];
  if (!realpath(name.c_str(), resolved)) {
    *error = name + ": " + strerror(errno);
    return false;
  }
  *path = resolved;
  return true;
}

// Lets the header parser read from a stdio stream. The stream is borrowed: whoever opened it
// closes it, after the last use of this object.
class FileSource : public nuvela::WavHeaderReader {
 public:
  explicit FileSource(FILE* file) : file_(file) {}
  size_t Read(void* buffer, size_t n) override {
    const size_t read = fread(buffer, 1, n, file_);
    position_ += static_cast<int64_t>(read);
    return read;
  }
  bool SeekForward(uint32_t n) override {
    // Seeking past the end of a regular file succeeds, so a chunk size that is too large goes
    // unnoticed here and the position can exceed the length.
    if (fseek(file_, static_cast<long>(n), SEEK_CUR) != 0)
      return false;
    position_ += n;
    return true;
  }
  int64_t GetPosition() override { return position_; }
  int64_t GetLength() override {
    // Only a regular file has a fixed length; a pipe, for instance, gives -1.
    struct stat status;
    if (fstat(fileno(file_), &status) != 0 || !S_ISREG(status.st_mode))
      return -1;
    return status.st_size;
  }

 private:
  FILE* const file_;
  int64_t position_ = 0;
};

}  // namespace

bool ResolveInputPath(const std::string& name, std::string* path,
                      std::string* error) {
  return RealPath(name, path, error);
}

bool ResolveOutputPath(const std::string& name, std::string* path,
                       std::string* error) {
  // "out.wav" splits into "." and "out.wav", "/out.wav" into "/" and "out.wav", "a/b.wav" into "a"
  // and "b.wav". "a/" leaves an empty file name, which is refused.
  const size_t slash = name.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : name.substr(0, slash);
  const std::string file =
      slash == std::string::npos ? name : name.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") {
    *error = name + ": not a file name";
    return false;
  }
  // Only the directory is resolved, since the file itself may not exist yet; a symbolic link as
  // the last part stays as it is. The root is joined separately to avoid "//out.wav".
  std::string resolved_dir;
  if (!RealPath(dir, &resolved_dir, error)) {
    *error = name + ": no such directory (" + *error + ")";
    return false;
  }
  *path = resolved_dir == "/" ? "/" + file : resolved_dir + "/" + file;
  return true;
}

bool CheckWavInput(const std::string& path, std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  struct stat status;
  const bool sized = fstat(fileno(file), &status) == 0;
  // On Linux fopen opens a directory for reading without complaint, so it is caught here to give
  // the plain reason.
  if (sized && S_ISDIR(status.st_mode)) {
    fclose(file);
    *error = path + ": " + strerror(EISDIR);
    return false;
  }
  FileSource source(file);
  nuvela::WavHeaderInfo info;
  std::string reason;
  const bool read = nuvela::ReadWavHeader(&source, &info, &reason);
  fclose(file);
  if (!read) {
    *error = path + ": " + reason;
    // What to give instead, when the format was the trouble.
    if (reason.find("does not take") != std::string::npos)
      *error += std::string("; ") + kFormats;
    return false;
  }
  // Float samples skip this test. Three bytes per sample are reported as 24-bit PCM.
  if (info.format == nuvela::kWavFormatPcm && info.bytes_per_sample != 2) {
    *error = path + ": " + std::to_string(8 * info.bytes_per_sample) +
             "-bit PCM samples; " + kFormats +
             " (sox IN.wav -b 16 OUT.wav converts one)";
    return false;
  }
  if (info.samples == 0) {
    *error = path + ": no samples";
    return false;
  }
  // Samples count all channels: 48000 stereo frames of 16 bits are 96000 samples, 192000 bytes.
  const int64_t data_bytes =
      static_cast<int64_t>(info.samples * info.bytes_per_sample);
  // Only too few bytes fail, because other chunks may follow the samples. Without a known size the
  // check is skipped.
  if (sized && status.st_size - info.data_position < data_bytes) {
    *error = path + ": cut short: its header announces " +
             std::to_string(data_bytes) + " bytes of samples, the file holds " +
             std::to_string(status.st_size - info.data_position);
    return false;
  }
  return true;
}

bool CreateOutputFile(const std::string& path, std::string* error) {
  // Read and write for everyone the umask lets through, as shell
  // redirections make files; the SDK's own files stay private.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                      0666);
  if (fd < 0) {
    *error = path + ": cannot write (" + strerror(errno) + ")";
    return false;
  }
  // The empty file stays behind; the writer opens it again by its path.
  close(fd);
  return true;
}

bool CheckWrittenWav(const std::string& path, std::optional<size_t> samples,
                     std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    *error = path + ": not written (" + strerror(errno) + ")";
    return false;
  }
  FileSource source(file);
  nuvela::WavHeaderInfo info;
  std::string reason;
  const bool read = nuvela::ReadWavHeader(&source, &info, &reason);
  // The size must be taken before fclose, while the descriptor is still open.
  struct stat status;
  const bool sized = fstat(fileno(file), &status) == 0;
  fclose(file);
  if (!read) {
    *error = path + ": not written completely (" + reason + ")";
    return false;
  }
  // Without |samples| the header's own count is the measure, so only the file size can fail the
  // test below.
  const size_t wanted = samples.value_or(info.samples);
  const int64_t bytes = static_cast<int64_t>(wanted * info.bytes_per_sample);
  // The size must match exactly, so extra bytes after the samples fail too. With 1000 samples of 2
  // bytes after a 44-byte header, 2044 bytes pass, while 1544 report "750 of 1000".
  if (info.samples != wanted || !sized ||
      status.st_size - info.data_position != bytes) {
    *error = path + ": not written completely (" +
             std::to_string(sized ? (status.st_size - info.data_position) /
                                        static_cast<int64_t>(
                                            info.bytes_per_sample)
                                  : 0) +
             " of " + std::to_string(wanted) + " samples)";
    return false;
  }
  return true;
}

}  // namespace demo
