#include "demo/demo_files.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common_audio/wav_header.h"

namespace demo {
namespace {

constexpr char kFormats[] =
    "the demo reads WAV files of 16-bit PCM or 32-bit float samples";

bool RealPath(const std::string& name, std::string* path, std::string* error) {
  char resolved[PATH_MAX];
  if (!realpath(name.c_str(), resolved)) {
    *error = name + ": " + strerror(errno);
    return false;
  }
  *path = resolved;
  return true;
}

class FileSource : public nuvela::WavHeaderReader {
 public:
  explicit FileSource(FILE* file) : file_(file) {}
  size_t Read(void* buffer, size_t n) override {
    const size_t read = fread(buffer, 1, n, file_);
    position_ += static_cast<int64_t>(read);
    return read;
  }
  bool SeekForward(uint32_t n) override {
    if (fseek(file_, static_cast<long>(n), SEEK_CUR) != 0)
      return false;
    position_ += n;
    return true;
  }
  int64_t GetPosition() override { return position_; }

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
  FileSource source(file);
  nuvela::WavHeaderInfo info;
  const bool read = nuvela::ReadWavHeader(&source, &info);
  fclose(file);
  if (!read) {
    *error = path + ": not a WAV file the demo can read; " + kFormats;
    return false;
  }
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
  return true;
}

}  // namespace demo
