// The demuxer and decoder behind the asset-reader stand-in: libavformat
// reads a ByteSource through its own I/O callbacks (no libavformat network
// protocol is ever opened), libavcodec decodes one audio stream, and
// libswresample turns each decoded frame into interleaved signed 16-bit PCM
// at the stream's own rate and channel count.
//
//   MediaDecodeSession session;
//   if (session.Open(OpenFileByteSource(path), "", false)) {
//     session.audio_streams();            // e.g. {0}
//     session.Start(0, 0, -1);            // stream 0 from 0 µs to its end
//     PcmChunk chunk;
//     while (session.Next(&chunk) == MediaDecodeSession::kChunk) { ... }
//   }
//
// A source that cannot seek is demuxed as a stream: nothing past the bytes
// read is looked for, so that a live stream decodes as it arrives.
//
// Samples are placed one after another from where decoding started (the
// stream's first byte, or a seek's first frame), not by each frame's
// packet time; what the container marks as an encoder's delay or padding
// is dropped, an Ogg Vorbis stream ends at its last granule position and an
// MP4 at its last real sample, where its edit list and sample table end it.
//
// Ogg Vorbis and Opus are read link by link (a chained file or stream holds
// several, each with its own headers) by OggLinks, in place of the demuxer:
// each link by its own codec's decoder, at its own rate and channel count,
// to its last granule position. A chain lasts its links summed, and a
// start lands in the link that holds it.
//
// A stream that yields no sample from its start to its end (headers only,
// no audio packet, every frame corrupt) ends in an error.
//
// Times are µs. A stream with a rate or channel count outside 1..768000 Hz
// and 1..64 channels is not offered. Bad input ends in Open returning false
// or Next returning kError, never in a crash or an endless loop.
//
// Threading: one thread at a time.
#ifndef PLATFORM_AV_FOUNDATION_INTERNAL_MEDIA_DECODE_SESSION_H_
#define PLATFORM_AV_FOUNDATION_INTERNAL_MEDIA_DECODE_SESSION_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/av_foundation/internal/byte_source.h"
#include "platform/av_foundation/internal/mp4_track_end.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace nuvela {
namespace av_standin {

class OggLinks;

struct PcmChunk {
  std::vector<uint8_t> bytes;  // interleaved s16le
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int64_t pts_us = 0;
};

class MediaDecodeSession {
 public:
  enum Result { kChunk, kEnd, kError };

  MediaDecodeSession();
  MediaDecodeSession(const MediaDecodeSession&) = delete;
  MediaDecodeSession& operator=(const MediaDecodeSession&) = delete;
  ~MediaDecodeSession();

  // Probes |source|. |format| names the libavformat demuxer the bytes must
  // turn out to be ("" accepts any). |precise| measures the duration by
  // reading every packet rather than trusting the header or the bit rate.
  bool Open(std::unique_ptr<ByteSource> source,
            const std::string& format,
            bool precise);

  // Indexes of the decodable audio streams, in file order.
  const std::vector<int>& audio_streams() const { return audio_streams_; }
  // The duration as value / timescale; timescale 0 when unknown, as for a
  // live stream (a source without a length that cannot seek), whose end
  // only its last byte tells, whatever its header claims.
  void Duration(int64_t* value, int32_t* timescale) const;
  // The demuxer's name ("mp3", "mov,mp4,m4a,3gp,3g2,mj2", ...).
  std::string FormatName() const;

  // Starts decoding |stream| at |start_us| up to |end_us| (-1: the last
  // sample the stream holds). The start is read from the first byte.
  bool Start(int stream, int64_t start_us, int64_t end_us);
  // The next chunk, the end, or an error (the error text in |error|).
  Result Next(PcmChunk* chunk);
  const std::string& error() const { return error_; }

 private:
  static int ReadPacket(void* opaque, uint8_t* buffer, int size);
  // Opens the demuxer on |io_| from where it stands and finds its streams.
  bool OpenDemuxer(const std::string& format);
  // Opens the demuxer again from the first byte.
  bool Rewind();
  static int64_t SeekTo(void* opaque, int64_t offset, int whence);
  void CloseCodec();
  // The stream has ended: kEnd, or kError when it held no audio.
  Result End();
  // Reading link by link: the next packet of the stream into |packet_|
  // (0, or the demuxer's error), noting where its link ends when it is the
  // link's last.
  int ReadLinkPacket();
  // Decodes the next link afresh; false when its decoder cannot open.
  bool NextLink();
  // Reads up to the first packet of |stream|: its time in µs from the
  // stream's start, and the samples its container marks to skip (left as
  // they are when it has none).
  void PeekFirstPacket(int stream, int64_t* pts_us, int64_t* skip);
  bool Convert(PcmChunk* chunk);
  // Where an MP4 stream ends by its track's boxes, in its time base; -1
  // when they do not say.
  int64_t Mp4StreamEnd(const AVStream& stream) const;
  // The source is read as a whole file (a length, cheap seeks).
  bool WholeSource() const;

  std::unique_ptr<ByteSource> source_;
  int64_t position_ = 0;
  AVIOContext* io_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  std::vector<int> audio_streams_;
  // Of an MP4 read from a source that seeks: its tracks' boxes, and whether
  // libavformat applies their edits itself (false) or trims only the
  // encoder's delay by them (true).
  std::vector<Mp4TrackTimes> mp4_tracks_;
  bool mp4_single_edits_ = false;
  int64_t duration_value_ = 0;
  int32_t duration_timescale_ = 0;
  int stream_ = -1;
  int64_t start_us_ = 0;
  int64_t end_us_ = -1;
  // The demuxer has read or sought since it was opened.
  bool read_since_open_ = false;
  // Where the next decoded sample lies: |position_frames_| samples at
  // |position_rate_| after |position_base_us_|; unknown after a seek until
  // the first frame's time tells.
  bool position_known_ = false;
  int64_t position_base_us_ = 0;
  int64_t position_frames_ = 0;
  int64_t position_rate_ = 0;
  // Samples of a Vorbis stream's first packet read from the stream's start
  // (0: none or not Vorbis; -1: no packet read yet).
  int64_t vorbis_first_packet_ = -1;
  // Where the stream's first sample lies on the frames' time line (µs).
  int64_t first_sample_us_ = 0;
  // Samples of the container's start skip still to drop.
  int64_t skip_left_ = 0;
  // Where the stream ends by its container, exactly (Ogg Vorbis's last
  // granule position, an MP4's edit list and sample table); -1 otherwise.
  int64_t stream_end_us_ = -1;
  // Reading link by link (Ogg from its start): the packet read
  // ahead (|ahead_result_| 0: held; 1: none read yet; else the demuxer's
  // error), the frames placed before the current link, where it ends once
  // its last packet is in (-1: not yet), and whether another link follows.
  bool links_ = false;
  AVPacket* ahead_ = nullptr;
  int ahead_result_ = 1;
  int64_t link_base_frames_ = 0;
  int64_t link_end_frames_ = -1;
  bool link_switch_ = false;
  // The decoder has given a frame since it was opened.
  bool frame_received_ = false;
  // Sample frames handed out since Start.
  int64_t delivered_frames_ = 0;
  bool draining_ = false;
  bool ended_ = false;
  int32_t swr_rate_ = 0;
  int32_t swr_channels_ = 0;
  int swr_format_ = -1;
  // Ogg Vorbis and Opus, from every source, are read by |ogg_| in place of
  // the demuxer.
  std::unique_ptr<OggLinks> ogg_;
  std::string error_;
};

}  // namespace av_standin
}  // namespace nuvela

#endif  // PLATFORM_AV_FOUNDATION_INTERNAL_MEDIA_DECODE_SESSION_H_
