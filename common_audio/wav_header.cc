#include "common_audio/wav_header.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "nuvela_base/logger/logging.h"

namespace nuvela {
namespace {

constexpr uint64_t kMaxUint32 = 4294967295u;
// The tag of the extensible layout, whose real format is its sub-format.
constexpr uint16_t kWavFormatExtensible = 0xFFFE;

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

uint16_t GetLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Skips a chunk body of |size| bytes and the pad byte that follows an odd
// one, as RIFF lays them out.
bool SkipChunkBody(WavHeaderReader* source, uint32_t size) {
  return source->SeekForward(size) && (size % 2 == 0 || source->SeekForward(1));
}

// Walks the chunk list until |id|; stores its size. False at the end of the
// source or when a skip fails.
bool FindChunk(WavHeaderReader* source, const char* id, uint32_t* size) {
  uint8_t header[8];
  while (source->Read(header, 8) == 8) {
    uint32_t chunk_size = GetLe32(header + 4);
    if (memcmp(header, id, 4) == 0) {
      *size = chunk_size;
      return true;
    }
    if (!SkipChunkBody(source, chunk_size))
      return false;
  }
  return false;
}

// The sizes a writer leaves when it cannot seek back to fill them in (its
// output is a pipe): the data then runs to the end of the file.
bool IsUnknownSize(uint32_t size) {
  return size == 0 || size == 0xFFFFFFFFu;
}

// sox's data size for a length it does not know.
constexpr uint32_t kSoxUnknownDataSize = 0x7FFFF000u;

}  // namespace

size_t WavBytesPerSample(int32_t format) {
  switch (format) {
    case kWavFormatIeeeFloat:
      return 4;
    case 4:
    case 5:
      return 2;
    case kWavFormatALaw:
    case kWavFormatMuLaw:
      return 1;
  }
  return 2;
}

bool CheckWavParameters(size_t channels,
                        int32_t sample_rate,
                        int32_t format,
                        size_t bytes_per_sample,
                        size_t samples) {
  if (channels == 0 || sample_rate <= 0 || bytes_per_sample == 0)
    return false;
  if (channels > 65535 || bytes_per_sample > 65535 / 8)
    return false;
  if (static_cast<uint64_t>(sample_rate) * channels * bytes_per_sample >
      kMaxUint32) {
    return false;
  }
  switch (format) {
    case kWavFormatPcm:
      if (bytes_per_sample != 1 && bytes_per_sample != 2)
        return false;
      break;
    case kWavFormatIeeeFloat:
      if (bytes_per_sample != 4)
        return false;
      break;
    case kWavFormatALaw:
    case kWavFormatMuLaw:
      if (bytes_per_sample != 1)
        return false;
      break;
    default:
      return false;
  }
  if (samples > (kMaxUint32 - 36) / bytes_per_sample)
    return false;
  return samples % channels == 0;
}

void WriteWavHeader(size_t channels,
                    int32_t sample_rate,
                    int32_t format,
                    size_t samples,
                    uint8_t* buffer,
                    size_t* header_size) {
  if (!buffer || !header_size) {
    LogPrint(1, __FILE__, __LINE__, "Write wav header invalid params.");
    return;
  }
  size_t bytes_per_sample = WavBytesPerSample(format);
  if (!CheckWavParameters(channels, sample_rate, format, bytes_per_sample,
                          samples)) {
    LogPrint(1, __FILE__, __LINE__, "CheckWavParameters failed.");
    return;
  }
  const bool is_float = format == kWavFormatIeeeFloat;
  const uint32_t data_bytes = static_cast<uint32_t>(samples * bytes_per_sample);
  uint8_t* p = buffer;
  memcpy(p, "RIFF", 4);
  PutLe32(p + 4, data_bytes + (is_float ? 50 : 36));
  memcpy(p + 8, "WAVE", 4);
  memcpy(p + 12, "fmt ", 4);
  PutLe32(p + 16, is_float ? 18 : 16);
  PutLe16(p + 20, is_float ? kWavFormatIeeeFloat : kWavFormatPcm);
  PutLe16(p + 22, static_cast<uint16_t>(channels));
  PutLe32(p + 24, static_cast<uint32_t>(sample_rate));
  PutLe32(p + 28, static_cast<uint32_t>(sample_rate * channels *
                                        bytes_per_sample));
  PutLe16(p + 32, static_cast<uint16_t>(channels * bytes_per_sample));
  PutLe16(p + 34, static_cast<uint16_t>(8 * bytes_per_sample));
  if (is_float) {
    PutLe16(p + 36, 0);
    memcpy(p + 38, "fact", 4);
    PutLe32(p + 42, 4);
    // The writers of these files always stored channels x samples here.
    PutLe32(p + 46, static_cast<uint32_t>(channels * samples));
    memcpy(p + 50, "data", 4);
    PutLe32(p + 54, data_bytes);
    *header_size = kWavFloatHeaderSize;
  } else {
    memcpy(p + 36, "data", 4);
    PutLe32(p + 40, data_bytes);
    *header_size = kWavPcmHeaderSize;
  }
}

namespace {

// Where reading a header stopped; the three the log names, and the rest.
enum class HeaderFault { kNone, kNoFmt, kBadFmt, kNoData, kOther };

const char* FormatName(uint16_t tag) {
  switch (tag) {
    case kWavFormatPcm:
      return "PCM";
    case kWavFormatIeeeFloat:
      return "float";
    case kWavFormatALaw:
      return "A-law";
    case kWavFormatMuLaw:
      return "mu-law";
    case kWavFormatExtensible:
      return "extensible-layout";
    default:
      return nullptr;
  }
}

// "6 channels of 24-bit PCM at 48000 Hz" from a 'fmt ' body's first 16
// bytes, with the sub-format's tag of an extensible layout.
std::string DescribeFormat(const uint8_t* fmt, uint16_t tag) {
  const unsigned channels = GetLe16(fmt + 2);
  const char* name = FormatName(tag);
  std::string text = std::to_string(channels) +
                     (channels == 1 ? " channel of " : " channels of ") +
                     std::to_string(GetLe16(fmt + 14)) + "-bit " +
                     (name ? name : "format " + std::to_string(tag)) +
                     " samples at " + std::to_string(GetLe32(fmt + 4)) + " Hz";
  return text;
}

// The sub-format GUIDs of the extensible layout: a format tag in the first
// two bytes, then these 14 (KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT).
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10,
                                        0x00, 0x80, 0x00, 0x00, 0xAA,
                                        0x00, 0x38, 0x9B, 0x71};

// Reads the rest of an extensible 'fmt ' chunk of |fmt_size| bytes (40 or
// more) after its first 16 |fmt| bytes; on success |*tag| is the sub-format's
// tag, PCM or float, and |source| stands after the chunk.
HeaderFault ReadExtensible(WavHeaderReader* source,
                           const uint8_t* fmt,
                           uint32_t fmt_size,
                           uint16_t* tag,
                           std::string* reason) {
  // Extension size, valid bits per sample, channel mask, sub-format GUID.
  uint8_t extension[24];
  if (source->Read(extension, 24) != 24) {
    *reason = "cut short in its 'fmt ' chunk";
    return HeaderFault::kBadFmt;
  }
  const uint16_t extension_size = GetLe16(extension);
  const uint16_t valid_bits = GetLe16(extension + 2);
  const uint8_t* guid = extension + 8;
  const uint16_t sub_tag = GetLe16(guid);
  if (extension_size < 22 || 18u + extension_size > fmt_size) {
    *reason = "an extensible 'fmt ' chunk of " + std::to_string(fmt_size) +
              " bytes whose extension claims " +
              std::to_string(extension_size) + " bytes";
    return HeaderFault::kBadFmt;
  }
  if (memcmp(guid + 2, kSubFormatTail, 14) != 0) {
    *reason = DescribeFormat(fmt, kWavFormatExtensible) +
              " of a sub-format the reader does not take";
    return HeaderFault::kBadFmt;
  }
  if (sub_tag != kWavFormatPcm && sub_tag != kWavFormatIeeeFloat) {
    *reason = DescribeFormat(fmt, sub_tag) +
              " in the extensible layout, which the reader does not take";
    return HeaderFault::kBadFmt;
  }
  if (valid_bits > GetLe16(fmt + 14)) {
    *reason = DescribeFormat(fmt, sub_tag) + " of which " +
              std::to_string(valid_bits) + " bits are said to be valid";
    return HeaderFault::kBadFmt;
  }
  if (fmt_size > 40 && !SkipChunkBody(source, fmt_size - 40)) {
    *reason = "cut short in its 'fmt ' chunk";
    return HeaderFault::kBadFmt;
  }
  *tag = sub_tag;
  return HeaderFault::kNone;
}

HeaderFault ParseHeader(WavHeaderReader* source,
                        WavHeaderInfo* info,
                        std::string* reason) {
  uint8_t riff[12];
  const size_t riff_read = source->Read(riff, 12);
  if (riff_read != 12 || memcmp(riff, "RIFF", 4) != 0 ||
      memcmp(riff + 8, "WAVE", 4) != 0) {
    *reason = riff_read < 12 ? "too short for a WAV file"
                             : "not a WAV file (no RIFF WAVE header)";
    return HeaderFault::kOther;
  }
  const uint32_t riff_size = GetLe32(riff + 4);

  uint32_t fmt_size = 0;
  if (!FindChunk(source, "fmt ", &fmt_size)) {
    *reason = "no 'fmt ' chunk (cut short, or not audio)";
    return HeaderFault::kNoFmt;
  }
  uint8_t fmt[16];
  if (source->Read(fmt, 16) != 16) {
    *reason = "cut short in its 'fmt ' chunk";
    return HeaderFault::kBadFmt;
  }
  uint16_t tag = GetLe16(fmt);
  if (fmt_size == 18) {
    uint8_t extension[2];
    if (source->Read(extension, 2) != 2) {
      *reason = "cut short in its 'fmt ' chunk";
      return HeaderFault::kBadFmt;
    }
    if (GetLe16(extension) != 0) {
      *reason = DescribeFormat(fmt, tag) +
                ", with a format extension the reader does not take";
      return HeaderFault::kBadFmt;
    }
  } else if (tag == kWavFormatExtensible && fmt_size >= 40) {
    HeaderFault fault = ReadExtensible(source, fmt, fmt_size, &tag, reason);
    if (fault != HeaderFault::kNone)
      return fault;
  } else if (fmt_size != 16) {
    *reason = DescribeFormat(fmt, tag) + " in a 'fmt ' chunk of " +
              std::to_string(fmt_size) + " bytes, which the reader does not " +
              "take";
    return HeaderFault::kBadFmt;
  }

  uint32_t data_size = 0;
  if (!FindChunk(source, "data", &data_size)) {
    *reason = "no 'data' chunk (cut short, or not audio)";
    return HeaderFault::kNoData;
  }

  const size_t channels = GetLe16(fmt + 2);
  const uint32_t sample_rate = GetLe32(fmt + 4);
  const uint32_t byte_rate = GetLe32(fmt + 8);
  const uint16_t block_align = GetLe16(fmt + 12);
  const uint16_t bits = GetLe16(fmt + 14);

  const int32_t format = tag == kWavFormatPcm ? kWavFormatPcm
                                              : kWavFormatIeeeFloat;
  const size_t bytes_per_sample = bits / 8;
  const std::string described = DescribeFormat(fmt, tag);
  if (bytes_per_sample == 0 || sample_rate > 2147483647u) {
    *reason = described + ", which the reader does not take";
    return HeaderFault::kOther;
  }
  // A format the reader never takes is named before the sizes are.
  if (!CheckWavParameters(channels, static_cast<int32_t>(sample_rate), format,
                          bytes_per_sample, 0)) {
    *reason = described + ", which the reader does not take";
    return HeaderFault::kOther;
  }
  const int64_t data_position = source->GetPosition();
  const int64_t length = source->GetLength();
  bool open_ended =
      data_size == 0xFFFFFFFFu || data_size == kSoxUnknownDataSize ||
      (data_size == 0 && IsUnknownSize(riff_size));
  // A file that does hold that much data means its size.
  if (open_ended && data_size != 0 && length >= 0 &&
      length - data_position >= int64_t{data_size}) {
    open_ended = false;
  }
  size_t samples = data_size / bytes_per_sample;
  if (open_ended) {
    // Whole frames up to the end of the source, within what a header could
    // describe; a source of unknown length is read until it ends.
    const uint64_t limit = (kMaxUint32 - 36) / bytes_per_sample;
    uint64_t available =
        length < 0 ? limit
                   : static_cast<uint64_t>(std::max<int64_t>(
                         0, length - data_position)) / bytes_per_sample;
    available = std::min(available, limit);
    samples = static_cast<size_t>(available - available % channels);
  }
  // Where the data starts tells the header's length: the writers' own 44 or
  // 58 bytes, or more with other chunks or an extensible 'fmt '.
  if (!open_ended && !IsUnknownSize(riff_size) &&
      uint64_t{riff_size} + 8 < uint64_t{data_size} +
                                    static_cast<uint64_t>(data_position)) {
    *reason = "its RIFF size (" + std::to_string(riff_size) +
              " bytes) cannot hold its data (" + std::to_string(data_size) +
              " bytes)";
    return HeaderFault::kOther;
  }
  if (byte_rate != uint64_t{channels} * bytes_per_sample * sample_rate ||
      block_align != bytes_per_sample * channels) {
    *reason = described + ", but a byte rate of " + std::to_string(byte_rate) +
              " and a block of " + std::to_string(block_align) +
              " bytes that do not match";
    return HeaderFault::kOther;
  }
  if (!CheckWavParameters(channels, static_cast<int32_t>(sample_rate), format,
                          bytes_per_sample, samples)) {
    *reason = described + ", but data of " + std::to_string(data_size) +
              " bytes, " +
              (samples % channels ? "not whole frames" : "too many samples");
    return HeaderFault::kOther;
  }
  info->channels = channels;
  info->sample_rate = static_cast<int32_t>(sample_rate);
  info->format = format;
  info->bytes_per_sample = bytes_per_sample;
  info->samples = samples;
  info->data_position = data_position;
  info->open_ended = open_ended;
  return HeaderFault::kNone;
}

}  // namespace

bool ReadWavHeader(WavHeaderReader* source, WavHeaderInfo* info) {
  std::string reason;
  switch (ParseHeader(source, info, &reason)) {
    case HeaderFault::kNone:
      return true;
    case HeaderFault::kNoFmt:
      LogPrint(2, __FILE__, __LINE__, "Cannot find 'fmt ' chunk.");
      return false;
    case HeaderFault::kBadFmt:
      LogPrint(2, __FILE__, __LINE__, "Cannot read 'fmt ' chunk.");
      return false;
    case HeaderFault::kNoData:
      LogPrint(2, __FILE__, __LINE__, "Cannot find 'data' chunk.");
      return false;
    case HeaderFault::kOther:
      return false;
  }
  return false;
}

bool ReadWavHeader(WavHeaderReader* source,
                   WavHeaderInfo* info,
                   std::string* reason) {
  std::string why;
  const bool read = ParseHeader(source, info, &why) == HeaderFault::kNone;
  if (reason)
    *reason = read ? std::string() : why;
  return read;
}

}  // namespace nuvela
