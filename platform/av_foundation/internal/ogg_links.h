// Ogg Vorbis and Ogg Opus read link by link. A chained file or stream holds
// several links one after the other; a link begins with a page marked as a
// stream's beginning and holds its own headers (codec, set-up, rate,
// channel count, pre-skip) and granule positions counted from its own
// start. Each link is decoded by libavcodec with its own headers, by its
// own codec's decoder, to its own last granule position, and the links
// follow one another on one time line.
//
//   std::unique_ptr<OggLinks> links = OggLinks::Open(source, true);
//   links->Start(0, -1);
//   PcmChunk chunk;
//   while (links->Next(&chunk) == OggLinks::kChunk) { ... }
//
// Read as a whole source (a length, cheap seeks), every page is walked up
// front: the links are known from their pages, whatever their serial
// numbers (a file twice over shares them), the duration is theirs summed
// and a start lands in the link that holds it, on a page near it. A stream
// is read as it comes, its links as they begin, and a start is reached by
// decoding up to it.
//
// Whatever the source returns per read, pages are read until whole or the
// end. A link that cannot be decoded (another codec, bad or cut headers, a
// lost or corrupt page, a cut inside a page) ends the reading in an error
// after every sample before it; a source whose first link holds neither
// Vorbis nor Opus is not opened. Of a link's streams, its first Vorbis or
// Opus one plays; the others beside it (an Ogg Skeleton, whose page comes
// first, a second audio stream) are passed over, wherever reading begins.
//
// Threading: one thread at a time; |source| outlives the reader.
#ifndef PLATFORM_AV_FOUNDATION_INTERNAL_OGG_LINKS_H_
#define PLATFORM_AV_FOUNDATION_INTERNAL_OGG_LINKS_H_

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/media_decode_session.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace nuvela {
namespace av_standin {

class OggLinks {
 public:
  enum Result { kChunk, kEnd, kError };

  // Null when |source| does not begin with an Ogg Vorbis or Opus link.
  // |whole|: a source with a length that seeks cheaply.
  static std::unique_ptr<OggLinks> Open(ByteSource* source, bool whole);
  ~OggLinks();
  OggLinks(const OggLinks&) = delete;
  OggLinks& operator=(const OggLinks&) = delete;

  // Links found up front (a whole source), else 0.
  int links() const;
  // The links' lengths summed, as value / timescale (their rate when they
  // share one, else µs); false when not known up front.
  bool Duration(int64_t* value, int32_t* timescale) const;

  // Reads from |start_us| up to |end_us| (-1: the last link's end).
  bool Start(int64_t start_us, int64_t end_us);
  // The next chunk (interleaved s16 at its link's rate and channel count),
  // the end, or an error (its text in error()).
  Result Next(PcmChunk* chunk);
  const std::string& error() const { return error_; }

  struct Link;
  struct Page;
  class PageReader;

 private:
  struct Decoder;
  OggLinks(ByteSource* source, bool whole);
  // Walks every page of a whole source into |index_|.
  void Scan();
  // Reading from |offset|, a page of link |link| (-1: read the link that
  // begins there from its headers), the samples before |target| dropped.
  bool Restart(int link, int64_t offset);
  // Takes the next page in; false once reading is over (the end, an error).
  bool Step();
  bool TakePage(const Page& page);
  // Takes the next packet of the page read last: 1, 0 when there is none,
  // -1 when reading is over (an error, the end, a restart).
  int PullPacket();
  // Reads the link again from its start.
  bool RestartLink();
  // Opens the link's decoder once its headers are in.
  bool OpenDecoder();
  bool Decode(const uint8_t* data, long bytes, int64_t granule, bool eos);
  // Hands on |frames| decoded samples whose first lies at |abs| in the
  // link's granule positions, cut to the range read.
  void Emit(const int16_t* pcm, int64_t frames, int64_t abs);
  // The link read is over: its length moves the time line on.
  void CloseLink();
  Result Fail(const char* why);

  ByteSource* const source_;
  const bool whole_;
  std::vector<Link> index_;
  std::unique_ptr<PageReader> reader_;
  std::unique_ptr<Decoder> decoder_;
  // The link being read (its index entry for a whole source, else its own
  // record), where it starts on the time line (µs), and its count.
  std::unique_ptr<Link> link_;
  int link_number_ = -1;
  int64_t link_base_us_ = 0;
  // Where the next decoded sample lies in the link's granule positions;
  // unknown from a restart until a packet that ends a page tells.
  bool position_known_ = false;
  int64_t next_abs_ = 0;
  std::vector<int16_t> pending_;
  // The link's first sample played, in its granule positions (-1: not yet
  // known), and the first one this run hands on.
  int64_t zero_ = -1;
  // This run began inside the link, aiming at |target_abs_|: should its
  // first sample lie past it, the link is read again from its start.
  bool from_link_start_ = true;
  int64_t target_abs_ = 0;
  bool restart_from_link_start_ = false;
  // Reading a link's first pages, which begin its streams.
  bool group_ = false;
  int64_t start_us_ = 0;
  int64_t end_us_ = -1;
  int64_t delivered_frames_ = 0;
  std::deque<PcmChunk> ready_;
  bool ended_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace av_standin
}  // namespace nuvela

#endif  // PLATFORM_AV_FOUNDATION_INTERNAL_OGG_LINKS_H_
