// WavReader and WavWriter: RIFF WAVE files of 16-bit PCM or 32-bit IEEE
// float samples, always exchanged as interleaved signed 16-bit samples.
//
//   {
//     nuvela::WavWriter writer("/tmp/a.wav", 16000, 1, false);
//     writer.WriteSamples(pcm, 16000);
//   }  // a 32044-byte file: header written on destruction
//   nuvela::WavReader reader("/tmp/a.wav");
//   reader.num_samples();                    // 16000
//   reader.ReadSamples(16000, out);          // 16000
//
// Failures are logged and leave the object usable but empty: reads return
// 0 samples, writes change nothing useful; callers check num_samples,
// sample_rate and num_channels, and what WriteSamples returns (a full disk
// or a file-size limit ends a recording: error() says why). A writer
// replaces an existing file. Float samples read as v x 32768, limited to
// the 16-bit range and rounded half away from zero; written as s / 32768.
//
// Threading: an object is used by one thread at a time.
#ifndef COMMON_AUDIO_WAV_FILE_H_
#define COMMON_AUDIO_WAV_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/files/file.h"

namespace nuvela {

class WavReader {
 public:
  explicit WavReader(const std::string& path);
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  virtual ~WavReader();

  virtual int32_t sample_rate() const { return sample_rate_; }
  virtual size_t num_channels() const { return channels_; }
  virtual size_t num_samples() const { return total_samples_; }

  // Reads up to |count| samples into |out|; returns the samples read. A
  // short chunk at the end of the file is not counted (its samples may
  // already stand in |out|), except in a file whose header left its sizes
  // unknown, which is read to its last whole frame. Such a file that is
  // not a regular one (a FIFO) has num_samples() of as many as a header
  // could describe, and is read until it ends.
  size_t ReadSamples(size_t count, int16_t* out);

 private:
  int32_t sample_rate_ = 0;
  size_t channels_ = 0;
  int32_t format_ = 0;
  size_t bytes_per_sample_ = 0;
  size_t total_samples_ = 0;
  size_t unread_samples_ = 0;
  base::File file_;
  int64_t data_position_ = 0;
  bool open_ended_ = false;
};

class WavWriter {
 public:
  // |is_float| selects 32-bit float samples, else 16-bit PCM.
  WavWriter(const std::string& path,
            int32_t sample_rate,
            size_t channels,
            bool is_float);
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // Writes the header for the samples written, then closes.
  virtual ~WavWriter();

  virtual int32_t sample_rate() const { return sample_rate_; }
  virtual size_t num_channels() const { return channels_; }
  virtual size_t num_samples() const { return samples_written_; }

  // False when not every sample was written: the file could not be made,
  // or this write or an earlier one failed. After a failure nothing more is
  // written, so the file holds what came before it without a gap.
  bool WriteSamples(const int16_t* samples, size_t count);
  // Why the file could not be made or written, such as "No space left on
  // device"; empty while nothing failed.
  const std::string& error() const { return error_; }

 private:
  void Fail(const char* log, const std::string& reason);

  int32_t sample_rate_;
  size_t channels_;
  size_t samples_written_ = 0;
  int32_t format_;
  base::File file_;
  std::string error_;
};

}  // namespace nuvela

#endif  // COMMON_AUDIO_WAV_FILE_H_
