/*
 * Streams WAV audio to and from files, with callers seeing 16-bit samples whether the file stores
 * PCM or float. Sample counts cover all channels together. The reader parses the header once on
 * construction and then reads straight on from there. The writer reserves room for a header,
 * appends samples, and fills in the real header on destruction, when the count is known. Failed
 * construction shows up later: reads return 0 and writes return false.
 */
#include "common_audio/wav_file.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "audio/common/audio_util.h"
#include "common_audio/wav_header.h"
#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

// Samples per read or write call: bounds the stack buffers.
constexpr size_t kChunkSamples = 4096;

// Adapts an open file to the interface the header parser reads through. It borrows the file, which
// must outlive it.
class FileHeaderReader : public WavHeaderReader {
 public:
  explicit FileHeaderReader(base::File* file) : file_(file) {}

  size_t Read(void* buffer, size_t n) override {
    int read = file_->ReadAtCurrentPos(static_cast<char*>(buffer),
                                       static_cast<int>(n));
    // The end of the file and a read error both become 0.
    if (read <= 0)
      return 0;
    position_ += read;
    return static_cast<size_t>(read);
  }

  bool SeekForward(uint32_t n) override {
    if (file_->Seek(SEEK_CUR, n) < 0)
      return false;
    // Counted only after the seek worked, so the position stays in step with the file.
    position_ += n;
    return true;
  }

  int64_t GetPosition() override { return position_; }

  int64_t GetLength() override {
    // A pipe's length is unknown: it cannot seek.
    if (file_->Seek(SEEK_CUR, 0) < 0)
      return -1;
    return file_->GetLength();
  }

 private:
  base::File* file_;
  int64_t position_ = 0;
};

}  // namespace

WavReader::WavReader(const std::string& path)
    : file_(base::FilePath(path), base::File::kOpenExisting | base::File::kRead) {
  if (!file_.IsValid()) {
    LogPrint(1, __FILE__, __LINE__, "Invalid file.");
    return;
  }
  FileHeaderReader source(&file_);
  WavHeaderInfo info;
  // The samples are handed out as 16-bit ones, which 8-bit PCM (unsigned
  // bytes) is not: such a file reads as empty rather than as noise.
  if (!ReadWavHeader(&source, &info) ||
      (info.format == kWavFormatPcm && info.bytes_per_sample != 2)) {
    LogPrint(1, __FILE__, __LINE__, "Read wav header failed.");
    return;
  }
  // Reached only with a usable header; ReadSamples() returns 0 while bytes_per_sample_ is 0. It
  // also does no seeking, so the file must stand at the first sample once parsing ends.
  sample_rate_ = info.sample_rate;
  channels_ = info.channels;
  format_ = info.format;
  bytes_per_sample_ = info.bytes_per_sample;
  total_samples_ = info.samples;
  unread_samples_ = info.samples;
  data_position_ = info.data_position;
  open_ended_ = info.open_ended;
}

WavReader::~WavReader() = default;

size_t WavReader::ReadSamples(size_t count, int16_t* out) {
  if (!out || !file_.IsValid() || bytes_per_sample_ == 0)
    return 0;
  size_t done = 0;
  while (done < count && unread_samples_ > 0) {
    // Asking for 10000 samples with 9000 left gives chunks of 4096, 4096 and 808.
    size_t c = std::min({count - done, kChunkSamples, unread_samples_});
    int bytes = 0;
    if (format_ == kWavFormatPcm) {
      bytes = file_.ReadAtCurrentPos(reinterpret_cast<char*>(out + done),
                                     static_cast<int>(2 * c));
    } else {
      float floats[kChunkSamples];
      bytes = file_.ReadAtCurrentPos(reinterpret_cast<char*>(floats),
                                     static_cast<int>(4 * c));
      // After a failed read of -1 the division gives 0, so nothing is converted before the error
      // check below.
      for (int i = 0; i < bytes / 4; ++i)
        out[done + i] = FloatToS16Sample(floats[i]);
    }
    if (bytes <= 0)
      break;
    size_t r = static_cast<size_t>(bytes) / bytes_per_sample_;
    if (open_ended_ && r < c) {
      // The end of a file whose header did not know it: its whole frames.
      r -= r % channels_;
      done += r;
      unread_samples_ = 0;
      break;
    }
    // c is at least 1 inside the loop, and r equals c once the first test passes, so the remainder
    // never divides by zero.
    if (r != c || static_cast<size_t>(bytes) % r != 0)
      break;
    done += r;
    unread_samples_ -= r;
  }
  return done;
}

WavWriter::WavWriter(const std::string& path,
                     int32_t sample_rate,
                     size_t channels,
                     bool is_float)
    : sample_rate_(sample_rate),
      channels_(channels),
      format_(is_float ? kWavFormatIeeeFloat : kWavFormatPcm),
      // A shorter file over a longer one must not keep the old tail.
      file_(base::FilePath(path),
            base::File::kCreateOrTruncate | base::File::kWrite) {
  if (!file_.IsValid()) {
    LogPrint(1, __FILE__, __LINE__, "Invalid file. Could not create wav file.");
    error_ = base::File::ErrorToString(file_.error_details());
    return;
  }
  // The sample count is 0 because nothing has been written yet.
  if (!CheckWavParameters(channels_, sample_rate_, format_,
                          WavBytesPerSample(format_), 0)) {
    LogPrint(1, __FILE__, __LINE__, "Check wav parameters failed.");
    error_ = "invalid WAV parameters";
    // With the file closed, the destructor returns early and writes no header from the rejected
    // parameters.
    file_.Close();
    return;
  }
  // Holds the place of the header. Its size must match the one written at the end, or the samples
  // would be overwritten or start at the wrong offset.
  const uint8_t zeros[kWavFloatHeaderSize] = {};
  int size = static_cast<int>(is_float ? kWavFloatHeaderSize
                                       : kWavPcmHeaderSize);
  // Cleared so that a zero after an incomplete write means no call reported an error.
  errno = 0;
  if (file_.WriteAtCurrentPos(reinterpret_cast<const char*>(zeros), size) !=
      size) {
    Fail("write at currentPos failed.",
         errno == 0 ? "short write" : strerror(errno));
  }
}

// The stored reason is lasting: WriteSamples() refuses further data while error_ is set.
void WavWriter::Fail(const char* log, const std::string& reason) {
  LogPrint(1, __FILE__, __LINE__, "%s", log);
  error_ = reason;
}

bool WavWriter::WriteSamples(const int16_t* samples, size_t count) {
  if (!file_.IsValid() || !error_.empty())
    return false;
  if (!samples)
    return count == 0;
  // The header's 32-bit sizes bound what a file can describe.
  const size_t limit =
      (std::numeric_limits<uint32_t>::max() - 36) / WavBytesPerSample(format_);
  for (size_t i = 0; i < count;) {
    size_t c = std::min(count - i, kChunkSamples);
    // Subtracting avoids an overflow that samples_written_ + c could have; the count does not pass
    // the limit, so the difference cannot wrap. For 2-byte samples the limit is (4294967295 - 36)
    // / 2 = 2147483629.
    if (c > limit - samples_written_) {
      Fail("Write samples failed.", "the WAV format's 4 GiB limit reached");
      return false;
    }
    int expected;
    int written;
    errno = 0;
    if (format_ == kWavFormatIeeeFloat) {
      // Scaling by 1/32768 maps -32768 to -1.0 and 16384 to 0.5.
      float floats[kChunkSamples];
      for (size_t k = 0; k < c; ++k)
        floats[k] = samples[i + k] * (1.0f / 32768.0f);
      expected = static_cast<int>(4 * c);
      written = file_.WriteAtCurrentPos(reinterpret_cast<char*>(floats),
                                        expected);
    } else {
      expected = static_cast<int>(2 * c);
      written = file_.WriteAtCurrentPos(
          reinterpret_cast<const char*>(samples + i), expected);
    }
    if (written != expected) {
      // A short write stopped at the failing call, whose errno stands.
      Fail("Write samples failed.",
           errno == 0 ? "short write" : strerror(errno));
      return false;
    }
    // Only chunks written in full are counted, so the header describes no partial one.
    samples_written_ += c;
    i += c;
  }
  return true;
}

WavWriter::~WavWriter() {
  if (!file_.IsValid())
    return;
  // The header goes over the zeros at the start. This also runs after a failed write, so the
  // chunks completed before it are still described.
  if (file_.Seek(SEEK_SET, 0) != 0) {
    LogPrint(1, __FILE__, __LINE__, "Seek file failed.");
  } else {
    uint8_t header[kWavFloatHeaderSize];
    size_t size = 0;
    WriteWavHeader(channels_, sample_rate_, format_, samples_written_, header,
                   &size);
    // A size of 0 means no header was produced.
    if (size == 0 ||
        file_.WriteAtCurrentPos(reinterpret_cast<const char*>(header),
                                static_cast<int>(size)) !=
            static_cast<int>(size)) {
      LogPrint(1, __FILE__, __LINE__, "Write wav file size failed.");
    }
  }
  file_.Close();
}

}  // namespace nuvela
