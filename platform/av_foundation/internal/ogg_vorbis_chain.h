// Ogg Vorbis read link by link through libvorbisfile. A chained file or
// stream holds several links one after the other, each with its own
// headers (set-up, rate, channel count) and granule positions counted from
// 0: each link is decoded with its own headers, at its own rate and channel
// count, to its own last granule position, and the links follow one
// another on one time line.
//
//   std::unique_ptr<OggVorbisChain> chain =
//       OggVorbisChain::Open(source.get(), source->Seekable());
//   chain->Start(0, -1);
//   PcmChunk chunk;
//   while (chain->Next(&chunk) == OggVorbisChain::kChunk) { ... }
//
// Read as seekable (a source with a length that seeks cheaply), the links
// are found up front: the duration is theirs summed, and a start lands in
// the link that holds it. Otherwise links are read as they come, as a live
// stream arrives, and a start is reached by decoding up to it.
//
// A link that cannot be read (bad headers, a lost or corrupt page) ends
// the reading in an error.
//
// Threading: one thread at a time; |source| outlives the chain.
#ifndef PLATFORM_AV_FOUNDATION_INTERNAL_OGG_VORBIS_CHAIN_H_
#define PLATFORM_AV_FOUNDATION_INTERNAL_OGG_VORBIS_CHAIN_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

namespace nuvela {
namespace av_standin {

class OggVorbisChain {
 public:
  enum Result { kChunk, kEnd, kError };

  // Null when |source| does not read as Ogg Vorbis from its first byte.
  static std::unique_ptr<OggVorbisChain> Open(ByteSource* source,
                                              bool seekable);
  ~OggVorbisChain();
  OggVorbisChain(const OggVorbisChain&) = delete;
  OggVorbisChain& operator=(const OggVorbisChain&) = delete;

  // The links found up front (seekable), else 0.
  int links() const { return static_cast<int>(link_frames_.size()); }
  // The links' lengths summed, as value / timescale (the links' rate when
  // they share one, else µs); false when not known up front.
  bool Duration(int64_t* value, int32_t* timescale) const;

  // Reads from |start_us| up to |end_us| (-1: the last link's end).
  bool Start(int64_t start_us, int64_t end_us);
  // The next chunk (interleaved s16 at its link's rate and channel count),
  // the end, or an error (its text in error()).
  Result Next(PcmChunk* chunk);
  const std::string& error() const { return error_; }

 private:
  struct File;
  OggVorbisChain(ByteSource* source, bool seekable);
  bool OpenFile();
  Result End();
  // The link read last has given all its frames, where they are known.
  bool LinkComplete() const;
  Result Lost();

  ByteSource* const source_;
  const bool seekable_;
  std::unique_ptr<File> file_;
  // The file has been read since it was opened.
  bool read_ = false;
  // Of each link (seekable only): its frames and rate.
  std::vector<int64_t> link_frames_;
  std::vector<int32_t> link_rates_;
  // The link being read, where it starts (µs), and the frames of it read
  // before the next sample.
  int link_ = -1;
  int64_t link_base_us_ = 0;
  int64_t link_position_ = 0;
  int32_t link_rate_ = 0;
  int64_t start_us_ = 0;
  int64_t end_us_ = -1;
  int64_t delivered_frames_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  // A hole was reported: an error unless the next link follows.
  bool hole_ = false;
  std::vector<uint8_t> buffer_;
  std::string error_;
};

}  // namespace av_standin
}  // namespace nuvela

#endif  // PLATFORM_AV_FOUNDATION_INTERNAL_OGG_VORBIS_CHAIN_H_
