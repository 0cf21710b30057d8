// Feeds the reader arbitrary bytes in pieces whose sizes the input chooses,
// then flushes it: no crash, no read or write out of bounds, only frames of
// the reader's output format, and the same frames and verdict as a reader
// fed the same bytes whole.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include "base/logging.h"
#include "nuvela_base/logger/logging.h"
#include "sdk/voxcore/ogg_opus_reader/ogg_opus_reader.h"

namespace {

// Stores a valid checksum in every whole page the bytes seem to hold, so
// that mutated pages reach the header and packet parsing instead of being
// skipped as noise.
void FixPageChecksums(std::string* bytes) {
  size_t at = 0;
  while ((at = bytes->find("OggS", at)) != std::string::npos) {
    if (bytes->size() - at < 27)
      return;
    unsigned char* header = reinterpret_cast<unsigned char*>(&(*bytes)[at]);
    const size_t segments = header[26];
    if (bytes->size() - at < 27 + segments)
      return;
    size_t body = 0;
    for (size_t i = 0; i < segments; ++i)
      body += header[27 + i];
    if (bytes->size() - at < 27 + segments + body)
      return;
    ogg_page page;
    page.header = header;
    page.header_len = static_cast<long>(27 + segments);
    page.body = header + 27 + segments;
    page.body_len = static_cast<long>(body);
    ogg_page_checksum_set(&page);
    at += 27 + segments + body;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nuvela::voxcore::OggOpusReader;
  // The parsers log every refusal; fuzzing needs no log.
  static bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    nuvela::SetLogLevel(nuvela::kFatal);
    return true;
  }();
  (void)quiet;
  static OggOpusReader* reader = new OggOpusReader();
  static OggOpusReader* whole_reader = new OggOpusReader();
  reader->Reset();
  whole_reader->Reset();
  OggOpusReader::FrameList frames;
  // The first byte picks the piece size (1 to 127 bytes, 0 for whole) and,
  // with its top bit, whether page checksums are made valid.
  if (size == 0)
    return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80)
    FixPageChecksums(&bytes);
  size_t piece = data[0] & 0x7f;
  data = reinterpret_cast<const uint8_t*>(bytes.data());
  size = bytes.size();
  if (piece == 0)
    piece = size;
  bool fed = true;
  size_t offset = 0;
  while (offset < size) {
    const size_t n = piece < size - offset ? piece : size - offset;
    if (!reader->Feed(data + offset, n, &frames)) {
      fed = false;
      break;
    }
    offset += n;
  }
  const bool complete = reader->Flush(&frames) && fed;
  for (const auto& frame : frames) {
    if (frame->sample_rate() != 48000 ||
        (frame->channels() != 1 && frame->channels() != 2) ||
        frame->size() == 0 || frame->size() % (2 * frame->channels()) != 0)
      abort();
  }

  // One piece may hold at most the reader's buffer.
  if (size == 0 || size > OggOpusReader::kMaxSyncBytes)
    return 0;
  OggOpusReader::FrameList whole_frames;
  const bool whole_fed = whole_reader->Feed(data, size, &whole_frames);
  const bool whole_complete = whole_reader->Flush(&whole_frames) && whole_fed;
  if (complete != whole_complete || frames.size() != whole_frames.size())
    abort();
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto& a = frames[i];
    const auto& b = whole_frames[i];
    if (a->timestamp() != b->timestamp() || a->channels() != b->channels() ||
        a->size() != b->size() || memcmp(a->data(), b->data(), a->size()) != 0)
      abort();
  }
  return 0;
}
