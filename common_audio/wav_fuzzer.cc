// Feeds arbitrary bytes to the header reader and, through a file, to the
// WAV reader: no crash, no read past the input, no allocation sized by a
// header's claim.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common_audio/wav_file.h"
#include "common_audio/wav_header.h"

namespace {

class MemoryReader : public nuvela::WavHeaderReader {
 public:
  MemoryReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(void* buffer, size_t n) override {
    size_t c = std::min(n, size_ - position_);
    memcpy(buffer, data_ + position_, c);
    position_ += c;
    return c;
  }
  bool SeekForward(uint32_t n) override {
    if (n > size_ - position_)
      return false;
    position_ += n;
    return true;
  }
  int64_t GetPosition() override { return static_cast<int64_t>(position_); }
  int64_t GetLength() override { return static_cast<int64_t>(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryReader memory(data, size);
  nuvela::WavHeaderInfo info;
  const bool read = nuvela::ReadWavHeader(&memory, &info);
  if (read && info.data_position > static_cast<int64_t>(size))
    __builtin_trap();
  // Data of unknown size ends with the input, in whole frames.
  if (read && info.open_ended &&
      (info.data_position + static_cast<int64_t>(info.samples *
                                                 info.bytes_per_sample) >
           static_cast<int64_t>(size) ||
       info.samples % info.channels != 0)) {
    __builtin_trap();
  }
  // The form that says why agrees, and says something on every refusal.
  MemoryReader again(data, size);
  std::string reason;
  if (nuvela::ReadWavHeader(&again, &info, &reason) != read ||
      reason.empty() == !read)
    __builtin_trap();

  static const std::string path =
      "/tmp/nuvela_wav_fuzzer_" + std::to_string(getpid()) + ".wav";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file)
    return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  {
    nuvela::WavReader reader(path);
    int16_t out[5000];
    while (reader.ReadSamples(5000, out) == 5000) {
    }
  }
  remove(path.c_str());
  return 0;
}
