// RIFF WAVE headers of 16-bit PCM and 32-bit IEEE float files: parameter
// checks, writing a header, and reading one from any byte source.
//
//   uint8_t header[kWavFloatHeaderSize];
//   size_t size = 0;
//   nuvela::WriteWavHeader(2, 16000, nuvela::kWavFormatIeeeFloat, 100,
//                          header, &size);   // size 58, fact 100, data 400
//
//   nuvela::WavHeaderReader source(...);      // e.g. over a file
//   nuvela::WavHeaderInfo info;
//   if (nuvela::ReadWavHeader(&source, &info)) ...  // info.samples etc.
//
// All integers in the files are little-endian. "Samples" counts every sample
// of every channel. Reading follows the chunk list: chunks other than
// "fmt " and "data" (e.g. "LIST", "fact") are skipped, with the pad byte
// after an odd-sized one; nothing is allocated from a size the file claims.
// Where the data starts, not a fixed header length, is what the RIFF size
// must cover. Data whose size a writer to a pipe left unknown (0 or
// 0xFFFFFFFF, or sox's 0x7FFFF000, larger than the file) runs to the end
// of the file. Besides the layouts written, the reader takes the
// extensible one (tag 0xFFFE, a 'fmt ' of 40 bytes or more) that many
// tools write, with a PCM or IEEE float sub-format; its channel mask is not
// used, and samples narrower than their container are read as the
// container's.
#ifndef COMMON_AUDIO_WAV_HEADER_H_
#define COMMON_AUDIO_WAV_HEADER_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace nuvela {

enum WavFormat : int32_t {
  kWavFormatPcm = 1,
  kWavFormatIeeeFloat = 3,
  kWavFormatALaw = 6,
  kWavFormatMuLaw = 7,
};

inline constexpr size_t kWavPcmHeaderSize = 44;
inline constexpr size_t kWavFloatHeaderSize = 58;

// 4 for float, 2 for 4 and 5, 1 for A-law and mu-law, else 2.
size_t WavBytesPerSample(int32_t format);

// Whether a file of these parameters can be described by a header.
bool CheckWavParameters(size_t channels,
                        int32_t sample_rate,
                        int32_t format,
                        size_t bytes_per_sample,
                        size_t samples);

// Fills |buffer| (room for kWavFloatHeaderSize bytes) with the header of
// |format| (3 float, else PCM) and stores its size in |*header_size|. Logs
// and writes nothing when |buffer| is null or the parameters fail the check.
void WriteWavHeader(size_t channels,
                    int32_t sample_rate,
                    int32_t format,
                    size_t samples,
                    uint8_t* buffer,
                    size_t* header_size);

// The byte source a header is read from; counts its position.
class WavHeaderReader {
 public:
  virtual ~WavHeaderReader() = default;
  // Reads up to |n| bytes; returns the count read (short at the end).
  virtual size_t Read(void* buffer, size_t n) = 0;
  // Skips |n| bytes forward; false when that fails.
  virtual bool SeekForward(uint32_t n) = 0;
  // Bytes consumed so far.
  virtual int64_t GetPosition() = 0;
  // Bytes the whole source holds, or -1 when that cannot be known (a pipe).
  virtual int64_t GetLength() { return -1; }
};

struct WavHeaderInfo {
  size_t channels = 0;
  int32_t sample_rate = 0;
  int32_t format = 0;
  size_t bytes_per_sample = 0;
  size_t samples = 0;
  int64_t data_position = 0;  // of the first data byte
  // The header left its sizes unknown (0 or 0xFFFFFFFF, as a writer to a
  // pipe does): |samples| are the whole frames up to the end of the source,
  // or as many as a header could describe when its length is unknown.
  bool open_ended = false;
};

// Reads and checks a header; on success |*info| holds the stream's
// parameters and |source| stands at the first data byte.
bool ReadWavHeader(WavHeaderReader* source, WavHeaderInfo* info);

// The same, for a program that tells a person about the file: logs
// nothing, and on failure |*reason| says what the file holds instead (e.g.
// "6 channels of 24-bit PCM samples at 48000 Hz, which the reader does not
// take") or where it ends too soon.
bool ReadWavHeader(WavHeaderReader* source,
                   WavHeaderInfo* info,
                   std::string* reason);

}  // namespace nuvela

#endif  // COMMON_AUDIO_WAV_HEADER_H_
